// ICryptoDiskEnumerator: the containers mounted when the walk (re)starts.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "encryption/driver/crypto_disk_enumerator.h"
#include "warden/service/object_base.h"
#include "warden/service/warden_service.h"

namespace encryption::warden {

// The list shares ownership of its containers, so one that is unmounted during the walk is still a
// live object when Next reaches it.
class CryptoDiskEnumeratorImpl final : public ObjectBase<driver::ICryptoDiskEnumerator> {
public:
    // Reads the list through service_ because the parameter has been moved from by then; service_
    // must therefore stay declared before containers_.
    explicit CryptoDiskEnumeratorImpl(std::shared_ptr<WardenService> service)
        : service_(std::move(service)), containers_(service_->MountedContainers()) {}

    zel::result_t Next(driver::ICryptoDisk** disk) override;
    zel::result_t Reset() override;

private:
    const std::shared_ptr<WardenService> service_;
    std::mutex lock_;
    std::vector<std::shared_ptr<OpenContainer>> containers_;
    std::size_t position_ = 0;
};

}  // namespace encryption::warden
