/*
 * Ties one counted hold to an object's lifetime; the shared pointer keeps the container alive
 * until the destructor has given the hold back.
 */
#include "warden/container/container_hold.h"

#include "warden/container/container_file.h"

namespace encryption::warden {

zel::result_t ContainerHold::Take(std::shared_ptr<ContainerFile> file, std::unique_ptr<ContainerHold>* hold) {
    if (const zel::result_t status = file->AcquireHold(); zel::Failed(status)) return status;
    hold->reset(new ContainerHold(std::move(file)));
    return zel::sOk;
}

ContainerHold::~ContainerHold() { file_->ReleaseHold(); }

}  // namespace encryption::warden
