#include "warden/fuse/runtime_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "warden/file/errno_result.h"
#include "warden/fuse/detach_mount.h"
#include "warden/fuse/mount_info.h"

namespace encryption::warden {
namespace {

bool IsSafeBase(const std::string& base) {
    if (base.size() < 2 || base.front() != '/' || base.back() == '/') return false;
    if (base.find("/../") != base.npos || base.ends_with("/..") || base.find("//") != base.npos) return false;
    return base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") == base.npos;
}

zel::result_t MakeDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return ResultFromErrno(errno, path);
    // The umask must not narrow what others may do in the shared directories.
    if (::chmod(path.c_str(), mode) != 0) return ResultFromErrno(errno, path);
    return zel::sOk;
}

zel::result_t CheckOwnDirectory(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return ResultFromErrno(errno, path);
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
        return zel::eAccessDenied;
    return zel::sOk;
}

zel::result_t PrepareBase(const std::string& base) {
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return ResultFromErrno(errno, base);
    if (const zel::result_t status = CheckOwnDirectory(base); zel::Failed(status)) return status;
    // An earlier version left it open for others to pass through.
    ::chmod(base.c_str(), 0700);
    return zel::sOk;
}

// An exclusive lock on `path`; none when another process holds it.
zel::platform::UniqueFd LockFile(const std::string& path, int flags) {
    zel::platform::UniqueFd lock(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.Valid() && ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) lock.Reset();
    return lock;
}

void Log(const WardenLog& log, std::uint32_t level, const std::string& text) {
    if (log) log(level, text);
}

// The process of an instance "<pid>-<n>" has been killed and yet still
// holds the lock: a thread of it waits for an answer from a FUSE device of
// its own that nobody serves any more, which happens when a warden is killed
// in the middle of a request to its own device (a format opens and checks
// it). It cannot end until that connection is cut. A killed process shows
// SIGKILL pending in every thread that has not ended, or a main thread that
// has ended already (a zombie).
bool IsStuckInExit(const std::string& instanceName) {
    const std::size_t dash = instanceName.find('-');
    if (dash == 0 || dash == std::string::npos || instanceName.find_first_not_of("0123456789") != dash)
        return false;
    std::ifstream status("/proc/" + instanceName.substr(0, dash) + "/status");
    constexpr unsigned long long killBit = 1ULL << (SIGKILL - 1);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            if (std::strtoull(line.c_str() + 7, nullptr, 16) & killBit) return true;
        }
    }
    return false;
}

// Cuts the connections of an instance's own devices and of the file systems
// on them, and waits a moment for its process to end, which lets its lock go.
zel::platform::UniqueFd FreeStuckInstance(const std::string& path) {
    const MountInfo mounts = MountInfo::Read();
    for (const std::string& mountPoint : mounts.MountPointsOfSourcesBelow(path)) AbortFuseMount(mountPoint);
    for (const std::string& mountPoint : mounts.MountPointsBelow(path + "/devices")) AbortFuseMount(mountPoint);
    for (int attempt = 0; attempt < 250; ++attempt) {
        if (zel::platform::UniqueFd lock = LockFile(path + "/lock", O_RDONLY); lock.Valid()) return lock;
        ::usleep(20 * 1000);
    }
    return {};
}

// Removes files and empty directories only; a directory that still holds a
// mounted file system stays.
void RemoveShallow(const std::filesystem::path& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
    std::filesystem::remove(directory, error);
}

std::atomic<unsigned> instanceCounter{0};

}  // namespace

std::string RuntimeDirectory::DefaultBase() { return DefaultBaseFor(::geteuid(), std::getenv("XDG_RUNTIME_DIR")); }

// An empty or relative runtime directory is no runtime directory: it must not
// put the warden's directories at the root or below the working directory.
std::string RuntimeDirectory::DefaultBaseFor(uid_t user, const char* runtimeDirectory) {
    if (user == 0) return "/run/zel-warden";
    if (runtimeDirectory && *runtimeDirectory && IsSafeBase(std::string(runtimeDirectory) + "/zel-warden"))
        return std::string(runtimeDirectory) + "/zel-warden";
    return "/tmp/zel-warden-" + std::to_string(user);
}

zel::result_t RuntimeDirectory::Create(const std::string& base, const WardenLog& log,
                                       std::unique_ptr<RuntimeDirectory>* directory) {
    if (!IsSafeBase(base)) return zel::eInvalidPathName;
    if (const zel::result_t status = PrepareBase(base); zel::Failed(status)) return status;
    CleanStale(base, log);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            base + "/" + std::to_string(::getpid()) + "-" + std::to_string(instanceCounter.fetch_add(1));
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return ResultFromErrno(errno, path);
        }
        zel::platform::UniqueFd lock = LockFile(path + "/lock", O_RDWR | O_CREAT | O_EXCL);
        if (!lock.Valid()) return zel::eAccessDenied;
        directory->reset(new RuntimeDirectory(path, std::move(lock)));
        zel::result_t status = MakeDirectory(path + "/devices", 0700);
        if (zel::Succeeded(status)) status = MakeDirectory(path + "/roots", 0700);
        if (zel::Failed(status)) directory->reset();
        return status;
    }
    return zel::eAlreadyExists;
}

RuntimeDirectory::~RuntimeDirectory() {
    RemoveInstance(path_, {});
}

void RuntimeDirectory::CleanStale(const std::string& base, const WardenLog& log) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
        if (!entry.is_directory(error) || entry.is_symlink(error)) continue;
        const std::string path = entry.path().string();
        zel::platform::UniqueFd lock = LockFile(path + "/lock", O_RDONLY);
        if (!lock.Valid() && IsStuckInExit(entry.path().filename().string())) {
            Log(log, wardenLogCourse, "Cutting the devices of a killed warden that cannot end, in \"" + path + "\".");
            lock = FreeStuckInstance(path);
        }
        if (!lock.Valid() && std::filesystem::exists(path + "/lock", error)) continue;
        Log(log, wardenLogCourse, "Cleaning up the leftovers of an earlier warden in \"" + path + "\".");
        RemoveInstance(path, log);
    }
}

void RuntimeDirectory::RemoveInstance(const std::string& path, const WardenLog& log) {
    // The file systems on its block devices are mounted elsewhere.
    for (const std::string& mountPoint : MountInfo::Read().MountPointsOfSourcesBelow(path)) {
        if (!DetachMount(mountPoint))
            Log(log, wardenLogFailure, "Cannot unmount \"" + mountPoint + "\"; it stays.");
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.path().extension() != ".made" || entry.is_symlink(error)) continue;
        std::ifstream record(entry.path());
        std::string mountPoint;
        if (std::getline(record, mountPoint) && !mountPoint.empty() && !MountInfo::Read().IsMountPoint(mountPoint))
            ::rmdir(mountPoint.c_str());
    }
    for (const std::string& mountPoint : MountInfo::Read().MountPointsBelow(path)) {
        if (!DetachMount(mountPoint))
            Log(log, wardenLogFailure, "Cannot unmount \"" + mountPoint + "\"; it stays.");
    }
    RemoveShallow(path + "/devices");
    RemoveShallow(path + "/roots");
    RemoveShallow(path);
}

zel::result_t RuntimeDirectory::MakeVolumeDirectories(char letter, uid_t owner) {
    RemoveVolumeDirectories(letter, owner);
    if (const zel::result_t status = MakeDirectory(DeviceDirectory(letter, owner), 0700); zel::Failed(status))
        return status;
    return MakeDirectory(RootDirectory(letter), 0700);
}

void RuntimeDirectory::RemoveVolumeDirectories(char letter, uid_t owner) {
    ::rmdir(DeviceDirectory(letter, owner).c_str());
    ::rmdir(RootDirectory(letter).c_str());
    ::unlink(LogPath(letter).c_str());
    ::unlink(MadeMountPointRecord(letter).c_str());
}

std::string RuntimeDirectory::DeviceDirectory(char letter, uid_t owner) const {
    return path_ + "/devices/" + letter + "-" + std::to_string(owner);
}
std::string RuntimeDirectory::RootDirectory(char letter) const { return path_ + "/roots/" + letter; }
std::string RuntimeDirectory::LogPath(char letter) const { return path_ + "/" + letter + ".log"; }
std::string RuntimeDirectory::MadeMountPointRecord(char letter) const { return path_ + "/" + letter + ".made"; }

void RuntimeDirectory::RecordMadeMountPoint(char letter, const std::string& mountPoint) {
    const zel::platform::UniqueFd record(::open(MadeMountPointRecord(letter).c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string line = mountPoint + "\n";
    if (record.Valid()) [[maybe_unused]] const auto written = ::write(record.Get(), line.data(), line.size());
}

}  // namespace encryption::warden
