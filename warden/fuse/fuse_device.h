// One volume served as a file through FUSE: a FUSE file system mounted on a
// directory of the warden's, holding nothing but the file "device", whose
// contents are the volume's. Reads and writes go straight to the volume (no
// page cache, so every view of the volume agrees); flush and fsync flush the
// volume to its container. Only the process's own user may open the mount
// (no allow_other), and the file's size is fixed.
//
// Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "warden/volume/volume.h"
#include "zel/result.h"

struct fuse_session;

namespace encryption::warden {

class FuseDevice final {
public:
    // Mounts on `directory` (empty, the warden's own), with `source` (the
    // container's path) as the mount's source. eNotSupported, with the reason
    // in *why, when FUSE cannot be used here.
    static zel::result_t Start(const std::string& directory, const std::string& source,
                               std::shared_ptr<Volume> volume, std::unique_ptr<FuseDevice>* device, std::string* why);
    ~FuseDevice();
    FuseDevice(const FuseDevice&) = delete;
    FuseDevice& operator=(const FuseDevice&) = delete;

    std::string Path() const { return directory_ + "/device"; }
    // How many open files of the device the kernel has announced and not yet released.
    int OpenCount() const { return openCount_.load(); }
    // Unmounts (lazily) and ends the server, also while the file is open:
    // then the connection is cut and its users' requests fail. Idempotent.
    void Stop();

    // The server's side of the requests (called by the FUSE loop).
    struct Requests;

private:
    FuseDevice(std::string directory, std::shared_ptr<Volume> volume)
        : directory_(std::move(directory)), volume_(std::move(volume)) {}
    void Serve();
    bool WaitForServerEnd(std::chrono::milliseconds timeout);

    const std::string directory_;
    const std::shared_ptr<Volume> volume_;
    fuse_session* session_ = nullptr;
    int wake_ = -1;
    std::atomic<int> openCount_{0};
    std::thread server_;
    std::mutex stateLock_;
    std::condition_variable serverEnded_;
    bool serving_ = false;
    bool stopped_ = false;
};

}  // namespace encryption::warden
