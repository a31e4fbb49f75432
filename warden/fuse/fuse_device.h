// One volume served as a file through FUSE: a FUSE file system mounted on a
// directory of the warden's, holding nothing but the file "device", whose
// contents are the volume's. The file goes through the kernel's page cache
// with write-back caching, large requests and read-ahead, served by several
// threads; flush and fsync write the cache back and then sync the volume to
// its container. Readers and writers that reach the volume without the file
// keep in step through the device's VolumeCache side. Only the process's own
// user may open the mount (no allow_other), and the file's size is fixed.
//
// A write the volume refuses is answered with its error; with write-back
// caching that error reaches the writer at fsync or close, and the device
// keeps it for TakeWriteError, so that an unmount reports it too.
//
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "warden/volume/volume.h"
#include "warden/volume/volume_cache.h"
#include "zel/result.h"
#include "zel_platform/unique_fd.h"

struct fuse_session;

namespace encryption::warden {

class FuseDevice final : public VolumeCache {
public:
    // Called once, on a thread of the device, when the server ends without
    // Stop (the kernel cut the connection, a request it could not read):
    // the mount is detached by then and the connection cut, `reason` says why.
    using FailureHandler = std::function<void(const std::string& reason)>;

    // Mounts on `directory` (empty, the warden's own), with `source` (the
    // container's path) as the mount's source. eNotSupported, with the reason
    // in *why, when FUSE cannot be used here.
    static zel::result_t Start(const std::string& directory, const std::string& source,
                               std::shared_ptr<Volume> volume, std::shared_ptr<FuseDevice>* device, std::string* why);
    ~FuseDevice() override;

    std::string Path() const { return directory_ + "/device"; }
    // How many open files of the device the kernel has announced and not yet released.
    int OpenCount() const { return openCount_.load(); }
    // Writes every cached change back to the volume, then flushes the volume
    // (fdatasync of its container). The first failure, also of a write the
    // kernel sent earlier and was refused (TakeWriteError), is returned.
    zel::result_t Synchronize();
    // The error of the first write refused since the last call, sOk if none.
    zel::result_t TakeWriteError();
    // Whether the server ended without Stop.
    bool Failed() const;
    // `handler` is called when the server fails, at once when it has failed
    // already; an empty one cancels. Stop waits for a call in flight.
    void OnFailure(FailureHandler handler);
    // Unmounts (lazily) and ends the server, also while the file is open:
    // then the connection is cut and its users' requests fail. Idempotent.
    void Stop();

    // eNotReady once the server has failed, so the volume's other views fail too.
    zel::result_t WriteBackAndDrop(std::uint64_t offset, std::uint64_t length) override;

    // The server's side of the requests (called by the FUSE loop).
    struct Requests;

private:
    FuseDevice(std::string directory, std::shared_ptr<Volume> volume)
        : directory_(std::move(directory)), volume_(std::move(volume)) {}
    void Serve();
    void ServerEnded(const std::string& reason);
    void RecordWriteError(zel::result_t status);
    bool Stopping() const;
    bool WaitForServerEnd(std::chrono::milliseconds timeout);

    const std::string directory_;
    const std::shared_ptr<Volume> volume_;
    fuse_session* session_ = nullptr;
    zel::platform::UniqueFd wake_;
    std::atomic<int> openCount_{0};
    std::vector<std::thread> servers_;
    // Held shared while the kernel is notified, exclusively to end that.
    std::shared_mutex sessionLock_;
    mutable std::mutex stateLock_;
    std::condition_variable serverEnded_;
    std::size_t serving_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
    std::string failure_;
    bool failureHandled_ = false;
    FailureHandler onFailure_;
    zel::result_t writeError_ = zel::sOk;
};

}  // namespace encryption::warden
