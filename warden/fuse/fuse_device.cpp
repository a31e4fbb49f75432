#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "warden/fuse/fuse_device.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "zel_platform/secret_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "warden/fuse/detach_mount.h"
#include "warden/fuse/process_lineage.h"

namespace encryption::warden {
namespace {

constexpr fuse_ino_t rootInode = FUSE_ROOT_ID;
constexpr fuse_ino_t deviceInode = 2;
constexpr const char* deviceName = "device";
constexpr double attributeTimeout = 1.0;
// The largest request libfuse reads (FUSE_MAX_MAX_PAGES pages); the kernel
// lowers it to what it allows.
constexpr unsigned largestRequest = 1024 * 1024;
// Read-ahead and write-back requests the kernel may have in flight at once.
constexpr unsigned backgroundRequests = 64;

// The read-ahead of the device's mount: what the disk under the container
// reads ahead, at least readAheadFloor. The kernel gives a FUSE mount only
// 128 KiB, so a sequential read would wait for one small request after
// another. Only root may change it; elsewhere the kernel's value stays.
constexpr unsigned long readAheadFloorKiB = 1024;
constexpr unsigned long readAheadDefaultKiB = 4096;

std::string ReadAheadPath(dev_t device) {
    return "/sys/class/bdi/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/read_ahead_kb";
}

void SetReadAhead(dev_t mountDevice, const std::string& source) {
    unsigned long kibibytes = readAheadDefaultKiB;
    struct stat container {};
    if (::stat(source.c_str(), &container) == 0) {
        std::ifstream backing(ReadAheadPath(container.st_dev));
        if (unsigned long value = 0; backing >> value) kibibytes = std::max(value, readAheadFloorKiB);
    }
    std::ofstream(ReadAheadPath(mountDevice)) << kibibytes;
}

unsigned ServerThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// A FUSE option value with the option parser's separators escaped.
std::string OptionValue(const std::string& text) {
    std::string escaped;
    for (const char character : text) {
        if (character == ',' || character == '\\') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

// A full host file system stays "no space" for the writer of the device, so
// that a formatter can tell it from a failing disk.
int ErrnoOf(zel::result_t status) {
    if (status == zel::eInvalidSize || status == zel::eOutOfSpace) return ENOSPC;
    return EIO;
}

// The plain bytes of a read, one buffer per server thread, grown to the
// largest request and never zero-filled per request; zeroed when its thread ends.
class ReadBuffer final {
public:
    ~ReadBuffer() {
        if (bytes_) zel::platform::SecureZero(bytes_.get(), capacity_);
    }
    std::span<unsigned char> Take(std::size_t size) {
        if (size > capacity_) {
            if (bytes_) zel::platform::SecureZero(bytes_.get(), capacity_);
            bytes_ = std::make_unique_for_overwrite<unsigned char[]>(size);
            capacity_ = size;
        }
        return {bytes_.get(), size};
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t capacity_ = 0;
};

thread_local ReadBuffer readBuffer;

}  // namespace

struct FuseDevice::Requests {
    static FuseDevice& Device(fuse_req_t request) { return *static_cast<FuseDevice*>(fuse_req_userdata(request)); }

    static struct stat Attributes(const FuseDevice& device, fuse_ino_t inode) {
        struct stat attributes {};
        attributes.st_ino = inode;
        attributes.st_uid = ::geteuid();
        attributes.st_gid = ::getegid();
        if (inode == rootInode) {
            attributes.st_mode = S_IFDIR | 0700;
            attributes.st_nlink = 2;
        } else {
            attributes.st_mode = S_IFREG | 0600;
            attributes.st_nlink = 1;
            attributes.st_size = static_cast<off_t>(device.volume_->Size());
            attributes.st_blksize = 4096;
            attributes.st_blocks = attributes.st_size / 512;
        }
        return attributes;
    }

    static void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
        if (parent != rootInode || std::strcmp(name, deviceName) != 0) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = deviceInode;
        entry.attr = Attributes(Device(request), deviceInode);
        entry.attr_timeout = attributeTimeout;
        entry.entry_timeout = attributeTimeout;
        fuse_reply_entry(request, &entry);
    }

    static void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
        if (inode != rootInode && inode != deviceInode) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        const struct stat attributes = Attributes(Device(request), inode);
        fuse_reply_attr(request, &attributes, attributeTimeout);
    }

    // A block device keeps its size, mode and owner; times are not kept.
    static void SetAttributes(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int fields, fuse_file_info*) {
        const struct stat attributes = Attributes(Device(request), inode);
        const bool resizes = (fields & FUSE_SET_ATTR_SIZE) && wanted->st_size != attributes.st_size;
        if (inode != deviceInode || resizes ||
            (fields & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
            fuse_reply_err(request, EPERM);
            return;
        }
        fuse_reply_attr(request, &attributes, attributeTimeout);
    }

    static void ReadDirectory(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
        if (inode != rootInode) {
            fuse_reply_err(request, ENOTDIR);
            return;
        }
        std::vector<char> buffer;
        const std::pair<const char*, fuse_ino_t> entries[] = {
            {".", rootInode}, {"..", rootInode}, {deviceName, deviceInode}};
        for (const auto& [name, entryInode] : entries) {
            struct stat attributes {};
            attributes.st_ino = entryInode;
            attributes.st_mode = entryInode == rootInode ? S_IFDIR : S_IFREG;
            const std::size_t used = buffer.size();
            const std::size_t needed = fuse_add_direntry(request, nullptr, 0, name, nullptr, 0);
            buffer.resize(used + needed);
            fuse_add_direntry(request, buffer.data() + used, needed, name, &attributes,
                              static_cast<off_t>(used + needed));
        }
        if (offset < 0 || static_cast<std::size_t>(offset) >= buffer.size()) {
            fuse_reply_buf(request, nullptr, 0);
            return;
        }
        fuse_reply_buf(request, buffer.data() + offset,
                       std::min(size, buffer.size() - static_cast<std::size_t>(offset)));
    }

    static void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
        if (inode != deviceInode) {
            fuse_reply_err(request, inode == rootInode ? EISDIR : ENOENT);
            return;
        }
        if (!IsThisProcessOrItsChild(fuse_req_ctx(request)->pid)) {
            fuse_reply_err(request, EACCES);
            return;
        }
        // Through the page cache; what it holds stays valid across opens,
        // since every other view of the volume keeps in step with it.
        file->direct_io = 0;
        file->keep_cache = 1;
        FuseDevice& device = Device(request);
        ++device.openCount_;
        if (fuse_reply_open(request, file) != 0) --device.openCount_;
    }

    static void Release(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
        --Device(request).openCount_;
        fuse_reply_err(request, 0);
    }

    static void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
        Volume& volume = *Device(request).volume_;
        const std::uint64_t start = static_cast<std::uint64_t>(offset);
        const std::size_t length = start >= volume.Size() ? 0 : std::min<std::uint64_t>(size, volume.Size() - start);
        const std::span<unsigned char> buffer = readBuffer.Take(length);
        if (const zel::result_t status = volume.Read(start, buffer); zel::Failed(status)) {
            fuse_reply_err(request, ErrnoOf(status));
            return;
        }
        fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), buffer.size());
    }

    // With write-back caching the kernel lets a file grow in its cache, so a
    // write may pass the end of the volume: what is inside is written, and
    // the write fails with ENOSPC, which the writer's fsync reports.
    static void Write(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info*) {
        FuseDevice& device = Device(request);
        Volume& volume = *device.volume_;
        const std::uint64_t start = static_cast<std::uint64_t>(offset);
        const std::size_t length = start >= volume.Size() ? 0 : std::min<std::uint64_t>(size, volume.Size() - start);
        const auto bytes = reinterpret_cast<const unsigned char*>(data);
        zel::result_t status = volume.Write(start, {bytes, length});
        if (zel::Succeeded(status) && length < size) status = zel::eInvalidSize;
        if (zel::Failed(status)) {
            device.RecordWriteError(status);
            fuse_reply_err(request, ErrnoOf(status));
            return;
        }
        fuse_reply_write(request, length);
    }

    static void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
        const zel::result_t status = Device(request).volume_->Flush();
        fuse_reply_err(request, zel::Failed(status) ? ErrnoOf(status) : 0);
    }

    static void Synchronize(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) {
        const zel::result_t status = Device(request).volume_->Flush();
        fuse_reply_err(request, zel::Failed(status) ? ErrnoOf(status) : 0);
    }

    static void Initialize(void*, fuse_conn_info* connection) {
        if (connection->capable & FUSE_CAP_WRITEBACK_CACHE) connection->want |= FUSE_CAP_WRITEBACK_CACHE;
        connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
        connection->max_write = largestRequest;
        connection->max_background = backgroundRequests;
        connection->congestion_threshold = backgroundRequests * 3 / 4;
    }

    static fuse_lowlevel_ops Operations() {
        fuse_lowlevel_ops operations{};
        operations.init = Initialize;
        operations.lookup = Lookup;
        operations.getattr = GetAttributes;
        operations.setattr = SetAttributes;
        operations.readdir = ReadDirectory;
        operations.open = Open;
        operations.release = Release;
        operations.read = Read;
        operations.write = Write;
        operations.flush = Flush;
        operations.fsync = Synchronize;
        return operations;
    }
};

zel::result_t FuseDevice::Start(const std::string& directory, const std::string& source, std::shared_ptr<Volume> volume,
                                std::shared_ptr<FuseDevice>* device, std::string* why) {
    std::shared_ptr<FuseDevice> made(new FuseDevice(directory, std::move(volume)));
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return zel::eNotSupported;
    }
    made->wake_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!made->wake_.Valid()) {
        *why = "no event descriptor for the FUSE server";
        return zel::eNotSupported;
    }
    std::string options = "fsname=" + OptionValue(source) + ",subtype=cryptodisk";
    const char* arguments[] = {"zel-warden", "-o", options.c_str()};
    fuse_args fuseArguments = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    static const fuse_lowlevel_ops operations = Requests::Operations();
    made->session_ = fuse_session_new(&fuseArguments, &operations, sizeof operations, made.get());
    fuse_opt_free_args(&fuseArguments);
    if (!made->session_) {
        *why = "the FUSE session cannot be created";
        return zel::eNotSupported;
    }
    if (fuse_session_mount(made->session_, directory.c_str()) != 0) {
        fuse_session_destroy(made->session_);
        made->session_ = nullptr;
        *why = "mounting FUSE on \"" + directory + "\" is not permitted here";
        return zel::eNotSupported;
    }
    // Several threads poll the one descriptor; the one that loses the race
    // for a request must go back to polling, not block in read.
    const int descriptor = fuse_session_fd(made->session_);
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    const unsigned threads = ServerThreadCount();
    made->serving_ = threads;
    for (unsigned index = 0; index < threads; ++index)
        made->servers_.emplace_back([device = made.get()] { device->Serve(); });
    // The device's own descriptor, through which the other views of the
    // volume write the page cache back (not counted as an open by others).
    // The first request waits for the kernel's handshake with the servers;
    // after it the device is ready, for the kernel and for notifications.
    struct stat attributes {};
    if (::stat(made->Path().c_str(), &attributes) != 0) {
        *why = "the FUSE device file does not answer: " + std::string(std::strerror(errno));
        made->Stop();
        return zel::eNotSupported;
    }
    SetReadAhead(attributes.st_dev, source);
    *device = std::move(made);
    return zel::sOk;
}

FuseDevice::~FuseDevice() { Stop(); }

// Each thread waits on an epoll set of its own: the session's descriptor
// wakes one waiting thread per request (EPOLLEXCLUSIVE), the wake event every
// thread.
void FuseDevice::Serve() {
    fuse_buf buffer{};
    std::string failure;
    const zel::platform::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event request{};
    request.events = EPOLLIN | EPOLLEXCLUSIVE;
    request.data.u32 = 0;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = 1;
    if (!events.Valid() || ::epoll_ctl(events.Get(), EPOLL_CTL_ADD, fuse_session_fd(session_), &request) != 0 ||
        ::epoll_ctl(events.Get(), EPOLL_CTL_ADD, wake_.Get(), &wake) != 0)
        failure = std::string("no event set for the FUSE server: ") + std::strerror(errno);
    while (failure.empty() && !fuse_session_exited(session_)) {
        epoll_event ready[2];
        const int count = ::epoll_wait(events.Get(), ready, 2, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            failure = std::string("waiting for FUSE requests failed: ") + std::strerror(errno);
            break;
        }
        const bool woken =
            std::any_of(ready, ready + count, [](const epoll_event& event) { return event.data.u32 == 1; });
        if (woken) break;
        if (count > 0 && (ready[0].events & (EPOLLERR | EPOLLHUP)) != 0) {
            failure = "the kernel ended the FUSE connection";
            break;
        }
        const int received = fuse_session_receive_buf(session_, &buffer);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received == 0) {
            failure = "the kernel ended the FUSE connection";
            break;
        }
        if (received < 0) {
            failure = std::string("a FUSE request could not be read: ") + std::strerror(-received);
            break;
        }
        fuse_session_process_buf(session_, &buffer);
    }
    if (failure.empty() && fuse_session_exited(session_)) failure = "the FUSE library ended the session";
    std::free(buffer.mem);
    ServerEnded(failure);
}

// The server's end, unless Stop asked for it, fails the device: the other
// threads are told to end, and the last one detaches the mount and cuts the
// connection, so that nobody (the warden included) hangs on a mount that no
// server answers any more.
void FuseDevice::ServerEnded(const std::string& failure) {
    bool last = false;
    {
        std::lock_guard stateGuard(stateLock_);
        if (!stopped_ && !failed_) {
            failed_ = true;
            failure_ = failure.empty() ? "the FUSE server ended" : failure;
            // What the kernel still held for the device is lost: the next unmount reports it.
            if (zel::Succeeded(writeError_)) writeError_ = zel::eNotReady;
        }
        last = --serving_ == 0;
        serverEnded_.notify_all();
    }
    // The kernel wakes one thread for the end of the connection; this one
    // wakes the others.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
    {
        std::lock_guard stateGuard(stateLock_);
        if (!failed_ || stopped_) return;
    }
    fuse_session_exit(session_);
    if (!last) return;
    if (::umount2(directory_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) DetachMount(directory_);
    // The connection ends with the device's last descriptor; the session's
    // number now names /dev/null until the session is destroyed.
    if (const zel::platform::UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC)); nothing.Valid())
        ::dup3(nothing.Get(), fuse_session_fd(session_), O_CLOEXEC);
    FailureHandler handler;
    {
        std::lock_guard stateGuard(stateLock_);
        failureHandled_ = true;
        handler = onFailure_;
    }
    if (handler) handler(failure_);
}

void FuseDevice::OnFailure(FailureHandler handler) {
    std::string failure;
    {
        std::lock_guard stateGuard(stateLock_);
        onFailure_ = handler;
        if (!failureHandled_ || !handler) return;
        failure = failure_;
    }
    handler(failure);
}

bool FuseDevice::Stopping() const {
    std::lock_guard stateGuard(stateLock_);
    return stopped_;
}

bool FuseDevice::Failed() const {
    std::lock_guard stateGuard(stateLock_);
    return failed_;
}

void FuseDevice::RecordWriteError(zel::result_t status) {
    std::lock_guard stateGuard(stateLock_);
    if (zel::Succeeded(writeError_)) writeError_ = status;
}

zel::result_t FuseDevice::TakeWriteError() {
    std::lock_guard stateGuard(stateLock_);
    return std::exchange(writeError_, zel::sOk);
}

zel::result_t FuseDevice::WriteBackAndDrop(std::uint64_t offset, std::uint64_t length) {
    // Nothing of a failed device's volume can be trusted to be current.
    if (Failed()) return zel::eNotReady;
    std::shared_lock sessionGuard(sessionLock_);
    if (!session_ || Stopping()) return zel::sOk;
    // The kernel writes the range's changed pages back (through this
    // device's servers) and waits for them before it drops the range. No
    // descriptor of the device is held for it: a process killed while it
    // holds its own FUSE file open would wait for ever in that file's flush.
    const int status =
        fuse_lowlevel_notify_inval_inode(session_, deviceInode, static_cast<off_t>(offset), static_cast<off_t>(length));
    // ENOENT: the kernel has not looked the file up, so it caches nothing.
    return status == 0 || status == -ENOENT ? zel::sOk : zel::eNotReady;
}

zel::result_t FuseDevice::Synchronize() {
    // A failed device has no cache left to write back, and its volume is revoked.
    if (Failed()) return TakeWriteError();
    const zel::result_t writtenBack = WriteBackAndDrop(0, 0);
    const zel::result_t flushed = volume_->Flush();
    const zel::result_t refused = TakeWriteError();
    if (zel::Failed(refused)) return refused;
    return zel::Failed(writtenBack) ? writtenBack : flushed;
}

bool FuseDevice::WaitForServerEnd(std::chrono::milliseconds timeout) {
    std::unique_lock stateGuard(stateLock_);
    return serverEnded_.wait_for(stateGuard, timeout, [&] { return serving_ == 0; });
}

void FuseDevice::Stop() {
    {
        std::lock_guard stateGuard(stateLock_);
        if (stopped_ || !session_) return;
        stopped_ = true;
    }
    // Waits for write-backs in flight, which the servers still answer.
    { std::unique_lock sessionGuard(sessionLock_); }
    fuse_session_exit(session_);
    // Nobody holding the file: the kernel ends the connection with the
    // unmount. Else the servers stop, and closing the descriptor below cuts
    // the connection, so the holders' requests fail.
    if (::umount2(directory_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) DetachMount(directory_);
    if (!WaitForServerEnd(std::chrono::milliseconds(OpenCount() > 0 ? 0 : 2000))) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_.Get(), &one, sizeof one);
    }
    for (std::thread& server : servers_) {
        if (server.joinable()) server.join();
    }
    std::unique_lock sessionGuard(sessionLock_);
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
}

}  // namespace encryption::warden
