/*
 * Checks the caller's range and writes it through the volume; an empty range is valid and arrives
 * there as zero bytes.
 */
#include "warden/service/direct_writer_impl.h"

#include "warden/service/byte_range.h"

namespace encryption::warden {

zel::result_t DirectWriterImpl::Write(std::uint64_t offset, zel::ConstByteRange data) {
    return GuardedCall([&] {
        const auto bytes = SpanOf(data);
        if (!bytes) return zel::eInvalidArgument;
        return volume_->Write(offset, *bytes);
    });
}

}  // namespace encryption::warden
