/*
 * Builds a warden service over a fresh temporary directory and reaches its volumes by three
 * routes: the device file, the in-process volume directory, and the FormatEx function of
 * fmifs.dll. Warden() makes the service on first use, so fileSystem_ has to be set before that,
 * and CreateDisk and OpenDisk count as first use too. ReadInProcess and WriteInProcess take
 * warden_ as it stands, so the service must exist by then. Log lines arrive through a callback
 * into log_, which LogContains searches under the same lock.
 */
#include "warden_fuse_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "warden/service/crypto_disk_manager_impl.h"
#include "win32/drive_map.h"
#include "win32/fmifs.h"
#include "win32/library.h"

namespace encryption::warden::test {
namespace {

// The query's result decides: zero, meaning no answer for the letter, becomes an empty string,
// otherwise the text up to the first NUL is taken.
template <class Query>
std::string QueryDrive(Query query, char16_t letter) {
    char buffer[4096] = {};
    return query(letter, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// File-wide because the format callback has no parameter for a test's own pointer, so the process
// can run one format at a time through this fixture. Atomic, so the callback may come on another
// thread.
std::atomic<bool> formatSucceeded{false};
std::atomic<bool> cancelFormat{false};

// Returning 0 asks the formatter to stop and 1 to go on, and 0 is given only to progress reports.
// The argument is read for the done report alone, where it points to a one-byte success flag.
BYTE RecordFormat(DWORD command, DWORD, void* argument) {
    if (command == FormatCommandDone) formatSucceeded = *static_cast<BYTE*>(argument) != 0;
    return command == FormatCommandProgress && cancelFormat ? 0 : 1;
}

}  // namespace

// Close-on-exec keeps the device from staying open in programs the test starts, such as the shell
// of RunAs. A failed open leaves -1, with which Read and Write fail and which the destructor
// skips.
DeviceFile::DeviceFile(const std::string& path) : descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}

DeviceFile::~DeviceFile() {
    if (descriptor >= 0) ::close(descriptor);
}

bool DeviceFile::Write(std::uint64_t offset, const std::vector<unsigned char>& data) const {
    // A short write counts as failure, just like -1.
    return ::pwrite(descriptor, data.data(), data.size(), static_cast<off_t>(offset)) == ssize_t(data.size());
}

std::vector<unsigned char> DeviceFile::Read(std::uint64_t offset, std::size_t length) const {
    std::vector<unsigned char> data(length);
    if (::pread(descriptor, data.data(), length, static_cast<off_t>(offset)) != ssize_t(length)) return {};
    return data;
}

std::string FuseUnavailableReason() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not accessible on this machine";
    // Root can mount by itself; another user needs the fusermount3 helper, which is looked for in
    // two places.
    if (::geteuid() != 0 && ::access("/bin/fusermount3", X_OK) != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0)
        return "FUSE mounts need root or fusermount3";
    return {};
}

std::string NtfsUnavailableReason() {
    // NTFS tests need both programs: mkntfs to format and ntfs-3g to mount. The first mkntfs found
    // settles the answer, since the search for ntfs-3g does not depend on where mkntfs lies.
    for (const char* program : {"/usr/sbin/mkntfs", "/sbin/mkntfs"}) {
        if (::access(program, X_OK) == 0) {
            if (::access("/usr/bin/ntfs-3g", X_OK) == 0 || ::access("/bin/ntfs-3g", X_OK) == 0) return {};
            return "ntfs-3g is not installed";
        }
    }
    return "mkntfs is not installed";
}

WardenFuseTest::WardenFuseTest() : key_(64) {
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "warden-fuse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    runtimeBase_ = directory_ + "/run";
    mediaDirectory_ = directory_ + "/media";
    // The bytes run 1, 8, 15 up to 253 at index 36, then wrap to 4 at index 37. No two of the 64
    // are equal, because 7 is odd.
    for (std::size_t index = 0; index < key_.size(); ++index) key_[index] = static_cast<unsigned char>(index * 7 + 1);
}

WardenFuseTest::~WardenFuseTest() {
    // Released here rather than by member destruction: log_ and logLock_ are declared after
    // warden_ and would be destroyed before it, while the log callback still uses them. It also
    // has to precede the mount check below.
    warden_ = nullptr;
    // Never descend into a volume that a failed test left mounted.
    if (!MountsBelow(directory_).empty()) return;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
}

driver::ICryptoDiskManager& WardenFuseTest::Warden() {
    if (!warden_) {
        auto log = [this](std::uint32_t, std::string_view text) {
            // The service may log from a thread of its own while the test searches the lines.
            std::lock_guard logGuard(logLock_);
            log_.emplace_back(text);
        };
        WardenEnvironment environment = WardenEnvironment::Default(log, runtimeBase_, mediaDirectory_);
        if (fileSystem_) environment.fileSystem = fileSystem_;
        warden_ = CreateCryptoDiskManager(std::move(environment));
    }
    return *warden_;
}

zel::Ref<driver::ICryptoDisk> WardenFuseTest::CreateDisk(const std::string& name) {
    const std::vector<unsigned char> meta(40, 3);
    const std::u16string path = DrivePath(directory_ + "/" + name);
    zel::Ref<driver::ICryptoDisk> disk;
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure
    // the test goes on with whatever the disk reference holds. The size asked for is 8192 +
    // 67108864 = 67117056 bytes.
    EXPECT_EQ(Warden().CreateContainer(path.c_str(), 8192 + volumeSize, meta, disk.Receive()), zel::sOk);
    return disk;
}

zel::Ref<driver::ICryptoDisk> WardenFuseTest::OpenDisk(const std::string& name) {
    const std::u16string path = DrivePath(directory_ + "/" + name);
    zel::Ref<driver::ICryptoDisk> disk;
    EXPECT_EQ(Warden().Create(path.c_str(), disk.Receive()), zel::sOk);
    return disk;
}

zel::result_t WardenFuseTest::Mount(driver::ICryptoDisk& disk, char16_t letter) {
    // For the letter V this is "V:\" with its terminating zero.
    const char16_t root[] = {letter, u':', u'\\', 0};
    return disk.Mount(root, key_);
}

std::string WardenFuseTest::DevicePath(char16_t letter) const { return QueryDrive(ZelQueryDriveDevice, letter); }
std::string WardenFuseTest::RootDirectory(char16_t letter) const { return QueryDrive(ZelQueryDriveRoot, letter); }

std::vector<unsigned char> WardenFuseTest::ReadInProcess(char16_t letter, std::uint64_t offset, std::size_t length) {
    zel::Ref<driver::IVolumeDirectory> directory;
    zel::Ref<driver::IVolume> volume;
    std::vector<unsigned char> data(length);
    // The checks run left to right and stop at the first failure, so the volume is not touched
    // unless it was opened. A failure and a read of length 0 both give an empty vector.
    if (zel::Failed(warden_.QueryInto(directory)) || zel::Failed(directory->OpenVolume(letter, volume.Receive())) ||
        zel::Failed(volume->Read(offset, data.data(), data.size())))
        return {};
    return data;
}

zel::result_t WardenFuseTest::WriteInProcess(char16_t letter, std::uint64_t offset,
                                             const std::vector<unsigned char>& data) {
    zel::Ref<driver::IVolumeDirectory> directory;
    zel::Ref<driver::IVolume> volume;
    if (const zel::result_t status = warden_.QueryInto(directory); zel::Failed(status)) return status;
    if (const zel::result_t status = directory->OpenVolume(letter, volume.Receive()); zel::Failed(status))
        return status;
    return volume->Write(offset, data);
}

bool WardenFuseTest::FormatThroughFmifs(char16_t letter, FormatKind kind) {
    HMODULE library = LoadLibraryW(u"fmifs.dll");
    if (!library) return false;
    const auto formatEx = reinterpret_cast<FormatExFunction>(GetProcAddress(library, "FormatEx"));
    const char16_t drive[] = {letter, u':', u'\\', 0};
    // Both flags are set before the call, so a result left by an earlier format cannot pass for
    // this one.
    formatSucceeded = false;
    cancelFormat = kind == FormatKind::FullCancelled;
    const BOOL quick = kind == FormatKind::Quick ? TRUE : FALSE;
    const bool called = formatEx && formatEx(drive, FormatMediaFixedDisk, u"NTFS", u"vault", quick, 4096, RecordFormat);
    FreeLibrary(library);
    // The call returning is not enough: the done report must also have carried success. A
    // cancelled format therefore gives false.
    return called && formatSucceeded;
}

std::vector<std::string> WardenFuseTest::MountsBelow(const std::string& directory) const {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<std::string> mounts;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string field;
        // The fifth field of a mountinfo line is the mount point: "41 28 0:52 / /tmp/w/run/a rw"
        // leaves "/tmp/w/run/a" in field.
        for (int index = 0; index < 5 && fields >> field; ++index) {
        }
        // The added slash keeps "/tmp/w/run2" from counting as below "/tmp/w/run"; the directory
        // itself does not count either.
        if (field.starts_with(directory + "/")) mounts.push_back(field);
    }
    return mounts;
}

// The child replaces itself with setpriv, which switches the ids, drops the groups and then starts
// the shell. If that exec fails, the child leaves with 127 through _exit, which skips the exit
// handlers and stream flushes inherited from the test process.
int RunAs(uid_t user, const std::string& command) {
    const std::string identity = std::to_string(user);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + identity).c_str(), ("--regid=" + identity).c_str(),
                "--clear-groups", "/bin/sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool WardenFuseTest::LogContains(const std::string& text) const {
    std::lock_guard logGuard(logLock_);
    // Lines are searched one by one, so a text that spans two log lines is not found.
    for (const std::string& line : log_) {
        if (line.find(text) != line.npos) return true;
    }
    return false;
}

}  // namespace encryption::warden::test
