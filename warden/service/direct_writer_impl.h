// IDirectWriter: writes plain data into a container's volume under the key
// the writer was opened with.
#pragma once

#include <memory>

#include "encryption/driver/direct_writer.h"
#include "warden/container/container_hold.h"
#include "warden/service/object_base.h"
#include "warden/volume/volume.h"

namespace encryption::warden {

class DirectWriterImpl final : public ObjectBase<driver::IDirectWriter> {
public:
    // The writer keeps the container held (ContainerHold) while it lives.
    DirectWriterImpl(std::unique_ptr<ContainerHold> hold, std::unique_ptr<Volume> volume)
        : hold_(std::move(hold)), volume_(std::move(volume)) {}

    zel::result_t Write(std::uint64_t offset, zel::ConstByteRange data) override;

private:
    const std::unique_ptr<ContainerHold> hold_;
    const std::unique_ptr<Volume> volume_;
};

}  // namespace encryption::warden
