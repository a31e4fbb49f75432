/*
 * Opens, mounts, moves and unmounts encrypted container files, keeping one shared object per open
 * file. Paths are translated through the drive map, made canonical and looked up in
 * openContainers_, which holds weak references and accepts an entry only while the file identity
 * still matches. Mounting unlocks the file with the key, hands an encrypted volume to a backend,
 * binds the drive letter and stores the result in the container. From then until the unmount,
 * mountedContainers_ holds a strong reference. Helpers ending in Unlocked take no service lock
 * themselves: their callers must hold lock_.
 */
#include "warden/service/warden_service.h"

#include "warden/container/container_layout.h"
#include "warden/drive/platform_drive_map.h"
#include "warden/drive/path_translation.h"
#include "warden/file/posix_file_system.h"
#include "warden/fuse/fuse_volume_backend.h"
#include "warden/volume/encrypted_volume.h"

namespace encryption::warden {

namespace {

zel::string16_t MountRootOf(char16_t letter) { return zel::string16_t{letter, u':', u'\\'}; }

// Changes only a to z, so u'q' becomes u'Q' while digits and non-ASCII units pass through as they
// are.
char16_t UpperLetter(char16_t letter) {
    return letter >= u'a' && letter <= u'z' ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
}

}  // namespace

WardenEnvironment WardenEnvironment::Default(WardenLog log, const std::string& runtimeBase,
                                             const std::string& mediaDirectory) {
    // One in-process backend serves both roles: the FUSE backend receives it here, and OpenVolume
    // later asks the same object for leases. It is therefore copied into the FUSE backend and
    // moved only in the return statement.
    auto inProcess = std::make_shared<InProcessVolumeBackend>();
    auto fuse = std::make_shared<FuseVolumeBackend>(
        inProcess, runtimeBase.empty() ? RuntimeDirectory::DefaultBase() : runtimeBase,
        mediaDirectory.empty() ? FuseVolumeBackend::DefaultMediaDirectory() : mediaDirectory, std::move(log));
    return {std::make_shared<PosixFileSystem>(), std::make_shared<PlatformDriveMap>(), std::move(inProcess),
            std::move(fuse)};
}

// Takes no lock, so no other call may still be running on the service. The steps ignore failures,
// since nobody is left to report them to, and the letter is read before the reset that destroys
// it.
WardenService::~WardenService() {
    for (const auto& [key, container] : mountedContainers_) {
        container->file->Sync();
        container->mount->exposure->Withdraw();
        environment_.driveMap->Remove(container->mount->letter);
        container->mount.reset();
    }
}

zel::result_t WardenService::CreateContainer(std::u16string_view path, std::uint64_t fileSize,
                                             std::span<const unsigned char> meta,
                                             std::shared_ptr<OpenContainer>* container) {
    // A file of exactly headerSize would have an empty volume. The check also keeps the unsigned
    // subtraction below from wrapping round to a huge volume size.
    if (fileSize <= headerSize) return zel::eInvalidSize;
    std::string translated;
    if (const zel::result_t status = TranslatePath(*environment_.driveMap, path, &translated); zel::Failed(status))
        return status;
    std::unique_ptr<ContainerFile> file;
    if (const zel::result_t status =
            ContainerFile::Create(*environment_.fileSystem, translated, fileSize - headerSize, meta, &file);
        zel::Failed(status))
        return status;
    return Register(std::move(file), path, translated, container);
}

// Looks for an open container first and opens the file only when there is none. The path alone
// does not decide: a file deleted and recreated under the same name has another identity and is
// opened afresh.
zel::result_t WardenService::OpenExisting(std::u16string_view path, std::shared_ptr<OpenContainer>* container) {
    std::string translated;
    if (const zel::result_t status = TranslatePath(*environment_.driveMap, path, &translated); zel::Failed(status))
        return status;
    std::string canonical;
    if (const zel::result_t status = environment_.fileSystem->Canonical(translated, &canonical); zel::Failed(status))
        return status;
    FileIdentity identity;
    if (const zel::result_t status = environment_.fileSystem->GetIdentity(canonical, &identity); zel::Failed(status))
        return status;
    {
        // The lock covers the lookup only, not the opening of the file. Two callers can therefore
        // both miss here, and Register settles which object they share.
        std::lock_guard serviceGuard(lock_);
        if (auto open = FindOpenUnlocked(canonical); open && open->identity == identity) {
            *container = std::move(open);
            return zel::sOk;
        }
    }
    std::unique_ptr<ContainerFile> file;
    if (const zel::result_t status = ContainerFile::Open(*environment_.fileSystem, translated, &file);
        zel::Failed(status))
        return status;
    return Register(std::move(file), path, translated, container);
}

// Gives null both for an unknown path and for an entry whose container has been released. Such an
// expired entry stays in the map until a later container is stored under the same path.
std::shared_ptr<OpenContainer> WardenService::FindOpenUnlocked(const std::string& canonicalPath) const {
    const auto found = openContainers_.find(canonicalPath);
    return found == openContainers_.end() ? nullptr : found->second.lock();
}

zel::result_t WardenService::Register(std::unique_ptr<ContainerFile> file, std::u16string_view path,
                                      const std::string& translated, std::shared_ptr<OpenContainer>* container) {
    std::string canonical;
    if (const zel::result_t status = environment_.fileSystem->Canonical(translated, &canonical); zel::Failed(status))
        return status;
    FileIdentity identity;
    // The identity comes from the opened file and not from its path, so it describes the file
    // really held even if the name has come to point elsewhere since.
    if (const zel::result_t status = file->GetIdentity(&identity); zel::Failed(status)) return status;
    std::lock_guard serviceGuard(lock_);
    // Another caller may have opened the same file meanwhile: one object per
    // file. An entry for a file that was removed or replaced since gives way.
    if (auto open = FindOpenUnlocked(canonical); open && open->identity == identity) {
        *container = std::move(open);
        // The caller gets the earlier object, and the file just opened is closed with the
        // unique_ptr that owns it.
        return zel::sOk;
    }
    auto opened = std::make_shared<OpenContainer>();
    opened->file = std::move(file);
    opened->path = zel::string16_t(path);
    opened->canonicalPath = canonical;
    opened->identity = identity;
    // Stored as a weak reference, so the map does not keep a container open. An entry of another
    // identity is overwritten, but those who hold that container keep a working object.
    openContainers_[canonical] = opened;
    *container = std::move(opened);
    return zel::sOk;
}

// Fails with eLocked if the container is already mounted and with eAlreadyExists if the letter is
// taken. The lock stays held from these checks to the binding, so two mounts through this service
// cannot both find the same letter free.
zel::result_t WardenService::Mount(const std::shared_ptr<OpenContainer>& container, std::u16string_view mountRoot,
                                   std::span<const unsigned char> key) {
    const auto letter = ParseMountRoot(mountRoot);
    if (!letter) return zel::eInvalidPathName;
    std::lock_guard serviceGuard(lock_);
    if (container->mount) return zel::eLocked;
    if (environment_.driveMap->Query(*letter)) return zel::eAlreadyExists;
    if (const zel::result_t status = ExposeUnlocked(*container, *letter, key); zel::Failed(status)) return status;
    // Recorded only after success. The strong reference also keeps the address used as the key
    // from being reused by another container.
    mountedContainers_[container.get()] = container;
    return zel::sOk;
}

// Builds the mount from local owners and assigns container.mount last, so an early return leaves
// the container unmounted. The locals then go in reverse order: the exposure first, the hold on
// the file last.
zel::result_t WardenService::ExposeUnlocked(OpenContainer& container, char16_t letter,
                                            std::span<const unsigned char> key) {
    std::unique_ptr<ContainerHold> hold;
    if (const zel::result_t status = ContainerHold::Take(container.file, &hold); zel::Failed(status)) return status;
    ContainerKeys keys;
    if (const zel::result_t status = container.file->Unlock(key, &keys); zel::Failed(status)) return status;
    std::unique_ptr<EncryptedVolume> volume;
    if (const zel::result_t status = EncryptedVolume::Create(container.file, keys, &volume); zel::Failed(status))
        return status;
    VolumeBackend& backend = environment_.mountBackend ? *environment_.mountBackend : *environment_.volumeBackend;
    std::unique_ptr<VolumeExposure> exposure;
    if (const zel::result_t status = backend.Expose(letter, container.canonicalPath, std::move(volume), &exposure);
        zel::Failed(status))
        return status;
    // The drive map needs the device path and root directory, which exist only once the volume is
    // exposed, so Expose must come before Define.
    const DriveBinding binding{exposure->DevicePath(), exposure->RootDirectory()};
    if (const zel::result_t status = environment_.driveMap->Define(letter, binding); zel::Failed(status))
        return status;
    // Told only after Define has succeeded; a failed Define destroys the exposure without this
    // call.
    exposure->Bound();
    // The cache has to be fetched before the next line moves the exposure away.
    container.file->CacheSlot().Set(exposure->Cache());
    container.mount = MountedVolume{std::move(hold), letter, std::move(exposure)};
    return zel::sOk;
}

// Returns sFalse when nothing is mounted. Without force, use of the volume, a failed preparation
// or a failed sync each stop the unmount with the letter still bound; with force the first two are
// not even asked and a sync error is ignored.
zel::result_t WardenService::Unmount(const std::shared_ptr<OpenContainer>& container, bool force) {
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
    // released before this reference goes.
    std::shared_ptr<OpenContainer> keepAlive;
    std::lock_guard serviceGuard(lock_);
    if (!container->mount) return zel::sFalse;
    if (!force && container->mount->exposure->InUse()) return zel::eSharingViolation;
    if (!force) {
        if (const zel::result_t status = container->mount->exposure->PrepareUnmount(); zel::Failed(status))
            return status;
    }
    const zel::result_t synced = container->file->Sync();
    if (!force && zel::Failed(synced)) return synced;
    // From here on nothing can fail. The exposure is withdrawn before the letter is removed, and
    // the mount, which holds both the exposure and the letter, is reset last.
    container->mount->exposure->Withdraw();
    // Empties the slot that ExposeUnlocked filled, so the file no longer names the cache of a
    // withdrawn exposure.
    container->file->CacheSlot().Set({});
    environment_.driveMap->Remove(container->mount->letter);
    container->mount.reset();
    // The last reference may be this one; it goes after the lock.
    keepAlive = std::move(mountedContainers_[container.get()]);
    mountedContainers_.erase(container.get());
    return zel::sOk;
}

zel::result_t WardenService::MoveTo(const std::shared_ptr<OpenContainer>& container, std::u16string_view newPath) {
    return Relocate(container, newPath, false);
}

zel::result_t WardenService::MoveOver(const std::shared_ptr<OpenContainer>& container,
                                      std::u16string_view targetPath) {
    return Relocate(container, targetPath, true);
}

// Renames the file and then brings the map and the container's paths into line with it. Each check
// and the sync come before the rename, so a failure up to that point leaves the names and the map
// as they were.
zel::result_t WardenService::Relocate(const std::shared_ptr<OpenContainer>& container, std::u16string_view newPath,
                                      bool replace) {
    std::string translated;
    if (const zel::result_t status = TranslatePath(*environment_.driveMap, newPath, &translated); zel::Failed(status))
        return status;
    std::lock_guard serviceGuard(lock_);
    std::unique_ptr<ContainerHold> hold;
    if (const zel::result_t status = ContainerHold::Take(container->file, &hold); zel::Failed(status)) return status;
    // Never rename a file that has taken the container's place meanwhile.
    FileIdentity atPath;
    if (zel::Failed(environment_.fileSystem->GetIdentity(container->canonicalPath, &atPath)) ||
        atPath != container->identity)
        return zel::eFileNotFound;
    if (replace) {
        if (const zel::result_t status = CheckReplaceableUnlocked(*container, translated); zel::Failed(status))
            return status;
    }
    // What was written before the move is durable under the new name, before
    // a caller removes what the container replaces.
    if (const zel::result_t status = container->file->Sync(); zel::Failed(status)) return status;
    FileSystem& files = *environment_.fileSystem;
    if (const zel::result_t status =
            replace ? files.Replace(container->canonicalPath, translated) : files.Rename(container->canonicalPath, translated);
        zel::Failed(status))
        return status;
    std::string canonical;
    // The file has already moved, so an error here must not be reported as a failed move. The
    // translated path serves as the key instead.
    if (zel::Failed(files.Canonical(translated, &canonical))) canonical = translated;
    // Erasing comes before storing because both paths may be equal, and the reverse order would
    // then drop the new entry. An entry that belongs to another container is left alone.
    if (FindOpenUnlocked(container->canonicalPath) == container) openContainers_.erase(container->canonicalPath);
    openContainers_[canonical] = container;
    // The next mount and the next move both start from this path, so it must follow the file.
    container->canonicalPath = canonical;
    container->path = zel::string16_t(newPath);
    return zel::sOk;
}

// The file a container replaces is neither the container itself nor a
// container this service has open.
zel::result_t WardenService::CheckReplaceableUnlocked(const OpenContainer& container, const std::string& target) const {
    std::string canonical;
    FileIdentity identity;
    if (zel::Failed(environment_.fileSystem->Canonical(target, &canonical)) ||
        zel::Failed(environment_.fileSystem->GetIdentity(canonical, &identity)))
        return zel::eFileNotFound;
    // Comparing identities instead of paths recognises the container under another name too.
    if (identity == container.identity) return zel::eInvalidArgument;
    if (const auto open = FindOpenUnlocked(canonical); open && open->identity == identity) return zel::eSharingViolation;
    return zel::sOk;
}

driver::CryptoDiskStatus WardenService::Status(const OpenContainer& container) const {
    std::lock_guard serviceGuard(lock_);
    if (!container.mount) return {};
    return {true, MountRootOf(container.mount->letter)};
}

// Returns a copy made under the lock, because a move may assign the path at the same time.
zel::string16_t WardenService::Path(const OpenContainer& container) const {
    std::lock_guard serviceGuard(lock_);
    return container.path;
}

// The copied references let the caller unmount containers while walking the list. The order
// follows object addresses, not the time of mounting.
std::vector<std::shared_ptr<OpenContainer>> WardenService::MountedContainers() const {
    std::lock_guard serviceGuard(lock_);
    std::vector<std::shared_ptr<OpenContainer>> mounted;
    for (const auto& [key, container] : mountedContainers_) mounted.push_back(container);
    return mounted;
}

// Asks the in-process backend even when another backend exposes the mounts, and does so without
// the service lock.
zel::result_t WardenService::OpenVolume(char16_t letter, std::unique_ptr<VolumeLease>* lease) {
    return environment_.volumeBackend->Open(UpperLetter(letter), lease);
}

std::optional<FileIdentity> WardenService::MountedIdentity(char16_t letter) const {
    letter = UpperLetter(letter);
    std::lock_guard serviceGuard(lock_);
    for (const auto& [key, container] : mountedContainers_)
        if (container->mount && container->mount->letter == letter) return container->identity;
    // Also the answer for a letter bound by something other than this service, as only its own
    // mounts are searched.
    return std::nullopt;
}

}  // namespace encryption::warden
