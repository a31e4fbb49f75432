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

zel::result_t RequestGuard::Admit(const Request& request, const PeerIdentity& identity, Admission& admission) {
    switch (request.command) {
        case Command::Unmount:
        case Command::Format:
        case Command::CancelFormat:
            return AdmitVolumeChange(request, identity, admission);
        case Command::CancelConvert:
            return AdmitCancel(request, identity, admission);
        default:
            break;
    }
    if (identity.userId == 0) return zel::sOk;
    switch (request.command) {
        case Command::Info:
        case Command::GetSettings:
            return OpenAsCaller(request.path, O_RDONLY);
        case Command::SetSettings:
            return OpenAsCaller(request.path, O_RDWR);
        default:
            return zel::sOk;
    }
}

// The file is examined with the caller's rights through its pinned
// directory, and the cancel goes to the pinned path, so that neither a link
// nor a directory swapped after this check carries it to another file.
zel::result_t RequestGuard::AdmitCancel(const Request& request, const PeerIdentity& identity, Admission& admission) {
    const bool root = identity.userId == 0;
    Request& cancel = admission.admitted.emplace();
    cancel.command = Command::CancelConvert;
    cancel.path = request.path;
    PinnedPath pinned;
    VolumeContainer file;
    if (const zel::result_t reached = PinAndIdentify(request.path, pinned, file); zel::Failed(reached))
        return root ? zel::sOk : reached;
    const std::optional<ConversionLedger::Entry> entry = conversions_.Find(file);
    if (!entry) return root ? zel::sOk : crypto_disk::eNotConverting;
    if (!root && entry->owner != identity.userId) return zel::eAccessDenied;
    cancel.path = pinned.Path();
    admission.pinned = std::move(pinned);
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
// itself can reach, and it stays pinned for the request, so that the module
// reaches the same directory; the owner comes from the ledger's record of the
// opened container. Root's request goes ahead also where nothing can be pinned.
zel::result_t RequestGuard::AdmitVolumeChange(const Request& request, const PeerIdentity& identity,
                                              Admission& admission) {
    const bool root = identity.userId == 0;
    Request& admitted = admission.admitted.emplace(request);
    admitted.letter = 0;
    PinnedPath pinned;
    VolumeContainer container;
    if (const zel::result_t reached = PinAndIdentify(request.path, pinned, container); zel::Failed(reached))
        return root ? zel::sOk : reached;
    if (!root)
        if (const zel::result_t refused = CheckMountOwner(container, identity.userId); zel::Failed(refused))
            return refused;
    if (request.command == Command::Format) admitted.letter = MountedLetter(container);
    admitted.path = pinned.Path();
    admission.pinned = std::move(pinned);
    return zel::sOk;
}

zel::result_t RequestGuard::PinAndIdentify(const std::string& path, PinnedPath& pinned, VolumeContainer& file) {
    if (const zel::result_t status = PinnedPath::Pin(path, &pinned); zel::Failed(status)) return status;
    struct stat status {};
    if (::fstatat(pinned.Directory(), pinned.Name().c_str(), &status, 0) != 0) return ResultOfErrno(errno);
    file = {std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    return zel::sOk;
}

zel::result_t RequestGuard::CheckMountOwner(const VolumeContainer& container, uid_t caller) {
    if (const std::optional<uid_t> owner = ledger_.Owner(container))
        return *owner == caller ? zel::sOk : zel::eAccessDenied;
    return MountedLetter(container) ? zel::eAccessDenied : zel::sOk;
}

char16_t RequestGuard::MountedLetter(const VolumeContainer& container) {
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if (session_.MountedContainer(letter) == container) return letter;
    return 0;
}

}  // namespace cryptodisk
