// The state of one driver-side crypto disk service: the containers it has
// open (one OpenContainer per file), the mounted ones, and the seams it works
// through (file system, drive map, volume backend).
//
// Safe for concurrent use. Lock order: the service lock, then a container
// file's own locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_status.h"
#include "warden/drive/drive_map.h"
#include "warden/file/file_system.h"
#include "warden/util/warden_log.h"
#include "warden/service/open_container.h"
#include "warden/volume/in_process_volume_backend.h"

namespace encryption::warden {

struct WardenEnvironment {
    std::shared_ptr<FileSystem> fileSystem;
    std::shared_ptr<DriveMap> driveMap;
    // Serves IVolumeDirectory::OpenVolume.
    std::shared_ptr<InProcessVolumeBackend> volumeBackend;
    // Exposes the mounted volumes; `volumeBackend` alone when null.
    std::shared_ptr<VolumeBackend> mountBackend = nullptr;

    // The machine's file system, the platform's drive map, volumes in process
    // and through FUSE (FuseVolumeBackend, private directories below
    // `runtimeBase`, RuntimeDirectory::DefaultBase() when empty; file systems
    // below `mediaDirectory`, FuseVolumeBackend::DefaultMediaDirectory() when
    // empty).
    static WardenEnvironment Default(WardenLog log = {}, const std::string& runtimeBase = {},
                                     const std::string& mediaDirectory = {});
};

class WardenService {
public:
    explicit WardenService(WardenEnvironment environment) : environment_(std::move(environment)) {}
    // Unmounts what is still mounted (as a forced unmount), so that no letter
    // stays bound to a volume that is gone.
    ~WardenService();

    // `fileSize` counts the header. The errors of ContainerFile::Create and of
    // TranslatePath.
    zel::result_t CreateContainer(std::u16string_view path, std::uint64_t fileSize,
                                  std::span<const unsigned char> meta, std::shared_ptr<OpenContainer>* container);
    // The already open container of that file, or the file opened now.
    zel::result_t OpenExisting(std::u16string_view path, std::shared_ptr<OpenContainer>* container);

    zel::result_t Mount(const std::shared_ptr<OpenContainer>& container, std::u16string_view mountRoot,
                        std::span<const unsigned char> key);
    zel::result_t Unmount(const std::shared_ptr<OpenContainer>& container, bool force);
    zel::result_t MoveTo(const std::shared_ptr<OpenContainer>& container, std::u16string_view newPath);
    // The container renamed over the file at `targetPath` in one step
    // (ICryptoDiskMoveOver).
    zel::result_t MoveOver(const std::shared_ptr<OpenContainer>& container, std::u16string_view targetPath);
    driver::CryptoDiskStatus Status(const OpenContainer& container) const;
    zel::string16_t Path(const OpenContainer& container) const;

    std::vector<std::shared_ptr<OpenContainer>> MountedContainers() const;
    zel::result_t OpenVolume(char16_t letter, std::unique_ptr<VolumeLease>* lease);
    // The file identity of the container mounted at `letter` (either case).
    std::optional<FileIdentity> MountedIdentity(char16_t letter) const;

private:
    std::shared_ptr<OpenContainer> FindOpenUnlocked(const std::string& canonicalPath) const;
    zel::result_t Register(std::unique_ptr<ContainerFile> file, std::u16string_view path,
                           const std::string& translated, std::shared_ptr<OpenContainer>* container);
    zel::result_t Relocate(const std::shared_ptr<OpenContainer>& container, std::u16string_view newPath,
                           bool replace);
    zel::result_t CheckReplaceableUnlocked(const OpenContainer& container, const std::string& target) const;
    zel::result_t ExposeUnlocked(OpenContainer& container, char16_t letter, std::span<const unsigned char> key);

    const WardenEnvironment environment_;
    mutable std::mutex lock_;
    std::map<std::string, std::weak_ptr<OpenContainer>> openContainers_;
    // Mounted containers stay open while no disk object holds them.
    std::map<const OpenContainer*, std::shared_ptr<OpenContainer>> mountedContainers_;
};

}  // namespace encryption::warden
