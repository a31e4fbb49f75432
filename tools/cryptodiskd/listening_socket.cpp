/*
 * Opens the socket in a fixed order: the address and the directory are checked, a stale socket is
 * cleared away, the file is bound under a temporary umask, its device and inode are noted, and
 * only then does listening begin. The destructor compares the noted numbers with the file now at
 * the path before it unlinks. An inherited socket keeps inode_ at 0, which turns that removal off.
 */
#include "listening_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "unix_socket.h"

namespace cryptodisk {
namespace {

std::runtime_error Refusal(const std::string& text) { return std::runtime_error(text); }

std::string Reason() { return std::strerror(errno); }

}  // namespace

ListeningSocket::ListeningSocket(const std::string& path, mode_t mode) : path_(path) {
    const std::optional<sockaddr_un> address = UnixAddress(path_);
    if (!address || path_.front() != '/')
        throw Refusal("The socket path " + path_ + " must be absolute and shorter than 108 bytes");
    CheckDirectory();
    RemoveStaleSocket();
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_.Valid()) throw Refusal("Cannot create a socket: " + Reason());
    // bind creates the file with 0777 less the umask: mode 0660 gives the umask 0117, and 0777
    // without 0117 is 0660 again. The umask belongs to the whole process, so files that other
    // threads create before it is restored would get it too.
    const mode_t previous = ::umask(~mode & 0777);
    const int bound = ::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    // Kept aside so that the message below reports bind's error whatever runs in between.
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        errno = bindError;
        throw Refusal("Cannot listen at " + path_ + ": " + Reason());
    }
    struct stat created {};
    if (::lstat(path_.c_str(), &created) == 0) {
        device_ = created.st_dev;
        inode_ = created.st_ino;
    }
    if (::listen(socket_.Get(), SOMAXCONN) != 0) throw Refusal("Cannot listen at " + path_ + ": " + Reason());
}

ListeningSocket::ListeningSocket(UniqueFd inherited) : socket_(std::move(inherited)) {}

ListeningSocket::~ListeningSocket() {
    struct stat current {};
    if (inode_ != 0 && ::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_)
        ::unlink(path_.c_str());
}

void ListeningSocket::CheckDirectory() const {
    const std::string directory = std::filesystem::path(path_).parent_path().string();
    struct stat status {};
    // lstat looks at the last component itself, so a symbolic link shows up as one in the next
    // test; stat would follow it.
    if (::lstat(directory.c_str(), &status) != 0)
        throw Refusal("Cannot use the directory " + directory + ": " + Reason());
    if (S_ISLNK(status.st_mode))
        throw Refusal("The directory of the socket, " + directory + ", is a symbolic link; name the real directory");
    if (!S_ISDIR(status.st_mode)) throw Refusal(directory + " is not a directory");
    // Mode 0777 is refused and 01777 passes, because in a sticky directory ordinary users cannot
    // remove or rename files that others own.
    if ((status.st_mode & S_IWOTH) && !(status.st_mode & S_ISVTX))
        throw Refusal("Any user may replace files in " + directory + "; put the socket in a safer directory");
}

void ListeningSocket::RemoveStaleSocket() const {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        throw Refusal("Cannot examine " + path_ + ": " + Reason());
    }
    if (!S_ISSOCK(status.st_mode)) throw Refusal(path_ + " exists and is not a socket; it is left alone");
    if (status.st_uid != ::geteuid())
        throw Refusal("The socket " + path_ + " belongs to another user; it is left alone");
    if (ConnectUnixSocket(path_).Valid()) throw Refusal("Another daemon already serves " + path_);
    // Reads the errno that the failed connection attempt left, so nothing may come between the two
    // lines. Only a refused connection counts as proof that nobody listens; every other error
    // keeps the file and ends the start.
    if (errno != ECONNREFUSED) throw Refusal("Cannot tell whether " + path_ + " is served: " + Reason());
    if (::unlink(path_.c_str()) != 0) throw Refusal("Cannot remove the stale socket " + path_ + ": " + Reason());
}

UniqueFd ListeningSocket::Accept() { return UniqueFd(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

}  // namespace cryptodisk
