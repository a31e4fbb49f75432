#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "warden/fuse/fuse_device.h"

#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "warden/fuse/detach_mount.h"
#include "warden/fuse/process_lineage.h"

namespace encryption::warden {
namespace {

constexpr fuse_ino_t rootInode = FUSE_ROOT_ID;
constexpr fuse_ino_t deviceInode = 2;
constexpr const char* deviceName = "device";
constexpr double attributeTimeout = 1.0;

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
    static void SetAttributes(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int fields,
                              fuse_file_info*) {
        const struct stat attributes = Attributes(Device(request), inode);
        const bool resizes = (fields & FUSE_SET_ATTR_SIZE) && wanted->st_size != attributes.st_size;
        if (inode != deviceInode || resizes || (fields & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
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
        const std::pair<const char*, fuse_ino_t> entries[] = {{".", rootInode}, {"..", rootInode}, {deviceName, deviceInode}};
        for (const auto& [name, entryInode] : entries) {
            struct stat attributes {};
            attributes.st_ino = entryInode;
            attributes.st_mode = entryInode == rootInode ? S_IFDIR : S_IFREG;
            const std::size_t used = buffer.size();
            const std::size_t needed = fuse_add_direntry(request, nullptr, 0, name, nullptr, 0);
            buffer.resize(used + needed);
            fuse_add_direntry(request, buffer.data() + used, needed, name, &attributes, static_cast<off_t>(used + needed));
        }
        if (offset < 0 || static_cast<std::size_t>(offset) >= buffer.size()) {
            fuse_reply_buf(request, nullptr, 0);
            return;
        }
        fuse_reply_buf(request, buffer.data() + offset, std::min(size, buffer.size() - static_cast<std::size_t>(offset)));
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
        file->direct_io = 1;
        file->keep_cache = 0;
        ++Device(request).openCount_;
        if (fuse_reply_open(request, file) != 0) --Device(request).openCount_;
    }

    static void Release(fuse_req_t request, fuse_ino_t, fuse_file_info*) {
        --Device(request).openCount_;
        fuse_reply_err(request, 0);
    }

    static void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
        Volume& volume = *Device(request).volume_;
        const std::uint64_t start = static_cast<std::uint64_t>(offset);
        const std::size_t length = start >= volume.Size() ? 0 : std::min<std::uint64_t>(size, volume.Size() - start);
        std::vector<unsigned char> buffer(length);
        if (const zel::result_t status = volume.Read(start, buffer); zel::Failed(status)) {
            fuse_reply_err(request, ErrnoOf(status));
            return;
        }
        fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), buffer.size());
    }

    static void Write(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info*) {
        Volume& volume = *Device(request).volume_;
        const std::uint64_t start = static_cast<std::uint64_t>(offset);
        if (start >= volume.Size() && size > 0) {
            fuse_reply_err(request, ENOSPC);
            return;
        }
        const std::size_t length = std::min<std::uint64_t>(size, volume.Size() - start);
        const auto bytes = reinterpret_cast<const unsigned char*>(data);
        if (const zel::result_t status = volume.Write(start, {bytes, length}); zel::Failed(status)) {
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

    static fuse_lowlevel_ops Operations() {
        fuse_lowlevel_ops operations{};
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

zel::result_t FuseDevice::Start(const std::string& directory, const std::string& source,
                                std::shared_ptr<Volume> volume, std::unique_ptr<FuseDevice>* device,
                                std::string* why) {
    std::unique_ptr<FuseDevice> made(new FuseDevice(directory, std::move(volume)));
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return zel::eNotSupported;
    }
    made->wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (made->wake_ < 0) {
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
    made->serving_ = true;
    made->server_ = std::thread([device = made.get()] { device->Serve(); });
    *device = std::move(made);
    return zel::sOk;
}

FuseDevice::~FuseDevice() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
}

void FuseDevice::Serve() {
    fuse_buf buffer{};
    while (!fuse_session_exited(session_)) {
        pollfd events[2] = {{fuse_session_fd(session_), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(events, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (events[1].revents != 0 || (events[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        const int received = fuse_session_receive_buf(session_, &buffer);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) break;
        fuse_session_process_buf(session_, &buffer);
    }
    std::free(buffer.mem);
    std::lock_guard stateGuard(stateLock_);
    serving_ = false;
    serverEnded_.notify_all();
}

bool FuseDevice::WaitForServerEnd(std::chrono::milliseconds timeout) {
    std::unique_lock stateGuard(stateLock_);
    return serverEnded_.wait_for(stateGuard, timeout, [&] { return !serving_; });
}

void FuseDevice::Stop() {
    {
        std::lock_guard stateGuard(stateLock_);
        if (stopped_ || !session_) return;
        stopped_ = true;
    }
    fuse_session_exit(session_);
    // Nobody holding the file: the kernel ends the connection with the
    // unmount. Else the server stops, and closing its descriptor below cuts
    // the connection, so the holders' requests fail.
    if (::umount2(directory_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) DetachMount(directory_);
    if (!WaitForServerEnd(std::chrono::milliseconds(OpenCount() > 0 ? 0 : 2000))) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }
    if (server_.joinable()) server_.join();
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
}

}  // namespace encryption::warden
