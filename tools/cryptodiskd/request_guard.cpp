#include "request_guard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "encryption/crypto_disk/result_codes.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {
namespace {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

zel::result_t ResultOfErrno(int error) {
    if (error == ENOENT) return zel::eFileNotFound;
    if (error == ENOTDIR) return zel::ePathNotFound;
    return zel::eAccessDenied;
}

// The container as the caller opens it (never blocking on a FIFO, never
// becoming a terminal's controller), or the failure to open it.
zel::result_t OpenAsCaller(const std::string& path, int access, VolumeContainer* container = nullptr) {
    const zel::platform::UniqueFd file(::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) return ResultOfErrno(errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return zel::eAccessDenied;
    if (container) *container = {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    return zel::sOk;
}

}  // namespace

zel::result_t RequestGuard::Admit(const Request& request, const PeerIdentity& identity) {
    if (identity.userId == 0) return zel::sOk;
    switch (request.command) {
        case Command::Unmount:
        case Command::Format:
        case Command::CancelFormat:
            return CheckMountOwner(request.path, identity.userId);
        case Command::Info:
        case Command::GetSettings:
            return OpenAsCaller(request.path, O_RDONLY);
        case Command::SetSettings:
            return OpenAsCaller(request.path, O_RDWR);
        default:
            return zel::sOk;
    }
}

// The file is examined with the caller's rights; the cancel goes to the path
// that the conversion was started with, so a link swapped after this check
// does not carry the cancel to another file.
zel::result_t RequestGuard::AdmitCancel(const Request& request, const PeerIdentity& identity,
                                        std::string& conversionPath) {
    conversionPath = request.path;
    struct stat status {};
    if (::stat(request.path.c_str(), &status) != 0)
        return identity.userId == 0 ? zel::sOk : ResultOfErrno(errno);
    const std::optional<ConversionLedger::Entry> entry =
        conversions_.Find({std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)});
    if (!entry) return identity.userId == 0 ? zel::sOk : crypto_disk::eNotConverting;
    if (identity.userId != 0 && entry->owner != identity.userId) return zel::eAccessDenied;
    conversionPath = entry->path;
    return zel::sOk;
}

Reply RequestGuard::Screen(const Request& request, Reply reply, const PeerIdentity& identity) {
    if (request.command != Command::VolumeInfo || zel::Failed(reply.result) || identity.userId == 0) return reply;
    const std::optional<VolumeContainer> mounted = session_.MountedContainer(request.letter);
    if (mounted && ledger_.Owner(*mounted) == identity.userId) return reply;
    VolumeContainer opened;
    if (mounted && zel::Succeeded(OpenAsCaller(reply.path, O_RDONLY, &opened)) && opened == *mounted) return reply;
    return ReplyWith(zel::eAccessDenied);
}

// The path is examined with the caller's rights, so it names what the caller
// itself can reach; the owner comes from the ledger's record of the opened
// container.
zel::result_t RequestGuard::CheckMountOwner(const std::string& path, uid_t caller) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return ResultOfErrno(errno);
    const VolumeContainer container{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    if (const std::optional<uid_t> owner = ledger_.Owner(container))
        return *owner == caller ? zel::sOk : zel::eAccessDenied;
    return IsMounted(container) ? zel::eAccessDenied : zel::sOk;
}

bool RequestGuard::IsMounted(const VolumeContainer& container) {
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (session_.MountedContainer(letter) == container) return true;
    return false;
}

}  // namespace cryptodisk
