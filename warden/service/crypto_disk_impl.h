// ICryptoDisk: one disk object over a container the service has open.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "encryption/driver/crypto_disk.h"
#include "encryption/driver/crypto_disk_move_over.h"
#include "warden/service/object_base.h"
#include "warden/service/warden_service.h"

namespace encryption::warden {

// One container may have several of these objects, each with its own list of snapshots.
// ICryptoDisk comes first in the base list, so a query for id 0 returns that base;
// ICryptoDiskMoveOver is reached through QueryInterface on the same object and shares its
// reference count.
class CryptoDiskImpl final : public ObjectBase<driver::ICryptoDisk, driver::ICryptoDiskMoveOver> {
public:
    CryptoDiskImpl(std::shared_ptr<WardenService> service, std::shared_ptr<OpenContainer> container)
        : service_(std::move(service)), container_(std::move(container)) {}

    zel::result_t GetPath(zel::string16_t* path) override;
    zel::result_t GetMetaInfo(zel::ConstByteRange* meta) override;
    zel::result_t SetMetaInfo(zel::ConstByteRange meta) override;
    zel::result_t GetStatus(driver::CryptoDiskStatus* status) override;
    zel::result_t Mount(const char16_t* mountRoot, zel::ConstByteRange key) override;
    zel::result_t Unmount(bool force) override;
    zel::result_t MoveTo(const char16_t* newPath) override;
    zel::result_t OpenDirectWriter(zel::ConstByteRange key, zel::IObject** writer) override;
    zel::result_t MoveOver(const char16_t* targetPath) override;

private:
    const std::shared_ptr<WardenService> service_;
    // The pointer is fixed for the object's life and can be read without a lock. The fields behind
    // it other than `file` need the service's lock, so GetPath and GetStatus ask the service for
    // them.
    const std::shared_ptr<OpenContainer> container_;
    // Guards handedOut_ only; calls into the container's file are made before it is taken.
    std::mutex snapshotLock_;
    // Every blob handed out by GetMetaInfo stays alive until SetMetaInfo.
    std::vector<ContainerFile::MetaSnapshot> handedOut_;
};

}  // namespace encryption::warden
