/*
 * Forwards size, read, write and flush to the volume behind the lease. Offsets and lengths are not
 * compared with the volume's size here; the result of the volume's own call is returned.
 */
#include "warden/service/volume_impl.h"

#include "warden/service/byte_range.h"

namespace encryption::warden {

zel::result_t VolumeImpl::GetSize(std::uint64_t* size) {
    return GuardedCall([&] {
        if (!size) return zel::eInvalidArgument;
        *size = lease_->Get().Size();
        return zel::sOk;
    });
}

zel::result_t VolumeImpl::Read(std::uint64_t offset, unsigned char* buffer, std::size_t length) {
    return GuardedCall([&] {
        // A null buffer is accepted with length 0, the counterpart of the empty range that Write
        // accepts.
        if (!buffer && length != 0) return zel::eInvalidArgument;
        return lease_->Get().Read(offset, std::span<unsigned char>(buffer, length));
    });
}

zel::result_t VolumeImpl::Write(std::uint64_t offset, zel::ConstByteRange data) {
    return GuardedCall([&] {
        const auto bytes = SpanOf(data);
        if (!bytes) return zel::eInvalidArgument;
        return lease_->Get().Write(offset, *bytes);
    });
}

zel::result_t VolumeImpl::Flush() {
    return GuardedCall([&] { return lease_->Get().Flush(); });
}

}  // namespace encryption::warden
