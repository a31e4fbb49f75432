#include "warden/volume/encrypted_volume.h"

#include <algorithm>
#include <array>
#include <new>

#include <openssl/crypto.h>

namespace encryption::warden {

zel::result_t EncryptedVolume::Create(std::shared_ptr<ContainerFile> container, const ContainerKeys& keys,
                                      std::unique_ptr<EncryptedVolume>* volume) {
    std::unique_ptr<XtsSectorCipher> cipher;
    if (const zel::result_t status = XtsSectorCipher::Create(keys.XtsKey(), &cipher); zel::Failed(status))
        return status;
    volume->reset(new EncryptedVolume(std::move(container), std::move(cipher)));
    return zel::sOk;
}

bool EncryptedVolume::InRange(std::uint64_t offset, std::size_t length) const {
    return offset <= Size() && length <= Size() - offset;
}

zel::result_t EncryptedVolume::Read(std::uint64_t offset, std::span<unsigned char> buffer) {
    if (!InRange(offset, buffer.size())) return zel::eInvalidSize;
    std::lock_guard sectorGuard(container_->SectorLock());
    std::lock_guard cipherGuard(cipherLock_);
    std::array<unsigned char, sectorSize> sector{};
    while (!buffer.empty()) {
        const std::uint64_t number = offset / sectorSize;
        const std::size_t skip = offset % sectorSize;
        if (skip == 0 && buffer.size() >= sectorSize) {
            const std::size_t whole = std::min(buffer.size() / sectorSize * sectorSize, chunkSize);
            if (const zel::result_t status = ReadSectors(number, buffer.first(whole)); zel::Failed(status))
                return status;
            buffer = buffer.subspan(whole);
            offset += whole;
            continue;
        }
        if (const zel::result_t status = ReadSectors(number, sector); zel::Failed(status)) return status;
        const std::size_t take = std::min(sectorSize - skip, buffer.size());
        std::copy_n(sector.begin() + skip, take, buffer.begin());
        buffer = buffer.subspan(take);
        offset += take;
    }
    return zel::sOk;
}

zel::result_t EncryptedVolume::Write(std::uint64_t offset, std::span<const unsigned char> data) {
    if (!InRange(offset, data.size())) return zel::eInvalidSize;
    // Other views of the same file may patch the same edge sectors.
    std::lock_guard sectorGuard(container_->SectorLock());
    std::lock_guard cipherGuard(cipherLock_);
    while (!data.empty()) {
        const std::uint64_t number = offset / sectorSize;
        const std::size_t skip = offset % sectorSize;
        std::size_t take = 0;
        zel::result_t status = zel::sOk;
        if (skip == 0 && data.size() >= sectorSize) {
            take = std::min(data.size() / sectorSize * sectorSize, chunkSize);
            status = WriteSectors(number, data.first(take));
        } else {
            take = std::min(sectorSize - skip, data.size());
            status = PatchSector(number, skip, data.first(take));
        }
        if (zel::Failed(status)) return status;
        data = data.subspan(take);
        offset += take;
    }
    return zel::sOk;
}

zel::result_t EncryptedVolume::Deallocate(const FileRange& range) {
    if (!InRange(range.offset, range.length)) return zel::eInvalidSize;
    std::lock_guard sectorGuard(container_->SectorLock());
    return container_->DeallocateVolume(range);
}

zel::result_t EncryptedVolume::ReadSectors(std::uint64_t firstSector, std::span<unsigned char> sectors) {
    if (const zel::result_t status = container_->ReadVolume(firstSector * sectorSize, sectors); zel::Failed(status))
        return status;
    return cipher_->Decrypt(firstSector, sectors, sectors);
}

zel::result_t EncryptedVolume::WriteSectors(std::uint64_t firstSector, std::span<const unsigned char> sectors) {
    const std::span<unsigned char> encrypted(chunk_.get(), sectors.size());
    if (const zel::result_t status = cipher_->Encrypt(firstSector, sectors, encrypted); zel::Failed(status))
        return status;
    return container_->WriteVolume(firstSector * sectorSize, encrypted);
}

zel::result_t EncryptedVolume::PatchSector(std::uint64_t sector, std::size_t offsetInSector,
                                           std::span<const unsigned char> data) {
    std::array<unsigned char, sectorSize> plain{};
    if (const zel::result_t status = ReadSectors(sector, plain); zel::Failed(status)) return status;
    std::copy(data.begin(), data.end(), plain.begin() + offsetInSector);
    const zel::result_t status = WriteSectors(sector, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return status;
}

}  // namespace encryption::warden
