/*
 * Turns a failed command's result code into a sentence and an exit code. Describe first tries
 * Sharpened, a chain of checks in which the first that fits fills the message and ends the search;
 * SharpenedByKind and SharpenedFormat are links of that chain. When none fits, the general
 * sentence of DescribeFailure applies. The order of the checks matters, since several can fit one
 * failure. They look at the file system after the failure, so they tell what lies there now.
 */
#include "failure_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "disk_kind.h"
#include "encryption/crypto_disk/result_codes.h"
#include "mounted_disk_table.h"
#include "mount_point_check.h"
#include "volume_size.h"

namespace cryptodisk {
namespace {

namespace crypto_disk = encryption::file_encryption::crypto_disk;
namespace fs = std::filesystem;

// The failures that say something about the caller or the disk's contents,
// not about what kind of file lies at the path.
bool KindDoesNotMatter(zel::result_t result) {
    return result == crypto_disk::eWrongPassword || result == crypto_disk::eDiskLocked ||
           result == zel::eAccessDenied || result == zel::eOperationCancelled || result == zel::eOutOfSpace;
}

// Whether the caller may create a file at `path`: the module answers a path
// it may not even examine as one that exists.
bool MayCreate(const std::string& path) {
    // Making a directory entry needs both write and search permission on the directory.
    const std::string directory = fs::path(path).parent_path().string();
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

FailureMessage Message(std::string sentence, zel::result_t result, int exitCode) {
    return {std::move(sentence), ResultDetail(result), exitCode};
}

}  // namespace

std::string LetterText(char16_t letter) { return std::string(1, char(letter)) + ":"; }

// Climbs to the nearest ancestor that exists, then further while the parent is on the same device.
// With a file system mounted at /mnt/data, the absent /mnt/data/new/a.img climbs to /mnt/data and
// stops there, because /mnt has another device number.
std::string FileSystemOf(const std::string& path) {
    fs::path place = fs::path(path);
    struct stat status {};
    while (::stat(place.c_str(), &status) != 0 && place.has_relative_path()) place = place.parent_path();
    const dev_t device = status.st_dev;
    while (place.has_relative_path()) {
        struct stat parent {};
        if (::stat(place.parent_path().c_str(), &parent) != 0 || parent.st_dev != device) break;
        place = place.parent_path();
    }
    return place.string();
}

FailureReport::FailureReport(bool embedded, LetterOwner letterOwner)
    : embedded_(embedded), letterOwner_(std::move(letterOwner)) {}

FailureMessage FailureReport::Describe(zel::result_t result, const Request& request) const {
    FailureMessage message;
    if (Sharpened(result, request, message)) return message;
    std::string subject = request.path;
    // A volume query names a letter instead of a path, and a rename that meets an existing file is
    // about the new name.
    if (request.command == Command::VolumeInfo) subject = LetterText(request.letter);
    if (request.command == Command::Rename && result == zel::eAlreadyExists) subject = request.newPath;
    return DescribeFailure(result, request.command, subject);
}

bool FailureReport::Sharpened(zel::result_t result, const Request& request, FailureMessage& message) const {
    const std::string& path = request.path;
    const bool creates = request.command == Command::Create || request.command == Command::Rename;
    const std::string& created = request.command == Command::Rename ? request.newPath : path;
    std::error_code ignored;
    // The exists call answers false both for a free name and for one it may not examine; together
    // with an unwritable directory, this shows that the refusal was about permission and not about
    // a file in the way.
    if (creates && result == zel::eAlreadyExists && !fs::exists(created, ignored) && !MayCreate(created)) {
        message = Message("Permission denied: you may not create " + created, result, exitAccessDenied);
        return true;
    }
    // Applies to every command: for all but a rename, `created` is the disk's own path, so the
    // sentence names the file system that holds the container.
    if (result == zel::eOutOfSpace) {
        message = Message(
            "The file system at " + FileSystemOf(created) + ", which holds " + created + ", has not enough free space",
            result, exitNoSpace);
        return true;
    }
    if (request.command == Command::Mount && result == zel::eAlreadyExists) {
        // Without a lookup function, or when it knows no owner, the sentence leaves the owner out.
        const std::string owner = letterOwner_ ? letterOwner_(request.letter) : std::string();
        message = Message("Drive letter " + LetterText(request.letter) + " is in use" +
                              (owner.empty() ? "" : " by " + owner) + "; choose another with --letter",
                          result, exitInUse);
        return true;
    }
    if (request.command == Command::Mount && result == zel::eInsufficientResources) {
        message = Message("No drive letter from D: to Y: is free; name one with --letter", result, exitInUse);
        return true;
    }
    // Looked at before the disk, so a bad mount point is reported first even if the path has a
    // problem too.
    if (request.command == Command::Mount && !request.mountPoint.empty()) {
        if (const auto problem = MountPointProblem(request.mountPoint)) {
            message = Message(*problem, result, exitMountPoint);
            return true;
        }
    }
    // Comes before the format and rename checks: a rename whose source is missing is told so,
    // instead of being blamed on the target's directory.
    if (SharpenedByKind(result, request, message)) return true;
    if (request.command == Command::Format && SharpenedFormat(result, request, message)) return true;
    if (request.command == Command::Rename && result == zel::ePathNotFound) {
        message = Message("The directory of " + request.newPath + " does not exist", result, exitNotFound);
        return true;
    }
    // Comes after the kind check, so a path that holds no crypto disk is called that and not
    // merely unmounted.
    if (embedded_ && result == crypto_disk::eNotMounted) {
        message = Message(path +
                              " is not mounted by this command (without --socket, only the 'mount' process "
                              "that mounted a volume knows it)",
                          result, exitState);
        return true;
    }
    return false;
}

// mkntfs reports neither a volume too small nor a full file system in words
// of its own.
bool FailureReport::SharpenedFormat(zel::result_t result, const Request& request, FailureMessage& message) const {
    // These results name their own reason; a small disk or a full file system would not explain
    // them.
    if (result == crypto_disk::eNotMounted || result == crypto_disk::eNotIdle || result == zel::eOperationCancelled)
        return false;
    const std::string& path = request.path;
    // An unknown size skips this check and does not count as too small.
    const std::optional<std::uint64_t> size = DiskSizeOf(path);
    if (size && *size < minimumFormattableSize) {
        message = Message(path + " (" + SizeInWords(*size) +
                              ") is too small for NTFS; the smallest disk that can be "
                              "formatted is " +
                              SizeInWords(minimumFormattableSize),
                          result, exitUsage);
        return true;
    }
    if (FileSystemFull(path)) {
        message = Message("The file system at " + FileSystemOf(path) + ", which holds " + path +
                              ", is full; the volume cannot be formatted",
                          result, exitNoSpace);
        return true;
    }
    // The format library refuses a volume while a file of its file system is
    // in use, and tells the module no more than that the format failed.
    const std::optional<MountedDisk> mounted = result == zel::eUnspecified ? MountedDiskTable::Read().Find(path)
                                                                           : std::nullopt;
    // The table is read only for eUnspecified; an entry without a mount point gives no place to
    // name, so the general sentence stays.
    if (mounted && !mounted->mountPoint.empty()) {
        message = Message("The volume of " + path + " is in use: its file system is mounted at " +
                              mounted->mountPoint + "; close the files open there and format it again",
                          result, exitInUse);
        return true;
    }
    return false;
}

bool FailureReport::SharpenedByKind(zel::result_t result, const Request& request, FailureMessage& message) const {
    // Create makes the file at its path and VolumeInfo is about a letter, so what lies at the path
    // is not examined for either.
    if (request.command == Command::Create || request.command == Command::VolumeInfo || KindDoesNotMatter(result))
        return false;
    const std::string& path = request.path;
    switch (ProbeDisk(path)) {
        case DiskKind::Missing:
            message = Message(path + " does not exist", result, exitNotFound);
            return true;
        case DiskKind::MissingDirectory:
            message = Message("The directory of " + path + " does not exist", result, exitNotFound);
            return true;
        case DiskKind::Directory:
            message = Message(path + " is a directory, not a crypto disk", result, exitNotFound);
            return true;
        case DiskKind::OtherFile:
            message = Message(path + (request.command == Command::Convert ? " is not a crypto disk of the older format"
                                                                          : " is not a crypto disk"),
                              result, exitNotFound);
            return true;
        case DiskKind::OlderFormat:
            // This is the right kind for a conversion, so the cause lies elsewhere; CryptoDisk
            // below is the mirror image, wrong for Convert alone.
            if (request.command == Command::Convert) return false;
            message = Message(
                path + " is a crypto disk of the older format; convert it with `cryptodisk convert " + path + "`",
                result, exitOlderFormat);
            return true;
        case DiskKind::CryptoDisk:
            if (request.command != Command::Convert) return false;
            message = Message(path + " is not a crypto disk of the older format (it has the current format already)",
                              result, exitNotFound);
            return true;
        // Nothing is known about the contents, so the later checks or the general sentence have to
        // explain the failure.
        case DiskKind::Unreadable:
            return false;
    }
    return false;
}

}  // namespace cryptodisk
