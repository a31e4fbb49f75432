// In-process access to the plain contents of a mounted volume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/object.h"
#include "zel/string.h"

namespace encryption::driver {

// A mounted volume. Safe for concurrent use. After a forced unmount every
// operation fails with eNotReady.
struct IVolume : zel::IObject {
    static constexpr zel::iid_t iid = 0x51D2A7E8;

    // *size receives the volume's size in bytes.
    virtual zel::result_t GetSize(std::uint64_t* size) = 0;
    // Reads `length` plain bytes at `offset` into `buffer`. eInvalidSize past
    // the end of the volume.
    virtual zel::result_t Read(std::uint64_t offset, unsigned char* buffer, std::size_t length) = 0;
    // Writes plain bytes at `offset`. eInvalidSize past the end of the volume.
    virtual zel::result_t Write(std::uint64_t offset, zel::ConstByteRange data) = 0;
    // Makes the written data durable in the container file.
    virtual zel::result_t Flush() = 0;

protected:
    ~IVolume() = default;
};

// The container file of a mounted volume, as the service opened it.
struct VolumeContainer {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const VolumeContainer&) const = default;
};

// Answered by the driver-side ICryptoDiskManager object: opens mounted volumes
// by drive letter, as "\\.\X:" would.
struct IVolumeDirectory : zel::IObject {
    static constexpr zel::iid_t iid = 0x0C94E61B;

    // *volume receives the volume mounted at `letter` (either case).
    // eNotFound when no volume of this service is mounted there. While the
    // volume object lives, the volume counts as in use.
    virtual zel::result_t OpenVolume(char16_t letter, IVolume** volume) = 0;
    // *container receives the device and inode of the container file behind
    // the volume mounted at `letter` (either case), from the descriptor the
    // service opened, whatever its path names now. eNotFound when no volume
    // of this service is mounted there.
    virtual zel::result_t GetVolumeContainer(char16_t letter, VolumeContainer* container) = 0;

protected:
    ~IVolumeDirectory() = default;
};

}  // namespace encryption::driver
