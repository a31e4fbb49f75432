// Publishing the outcome and the progress of disk operations through the
// events broadcaster of ICryptoDiskManagerEvents. The broadcaster's answers
// are not examined; nothing is thrown. Called with no lock of the disk object
// held, so listeners may call back into it.
#pragma once

#include <cstdint>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "frame/crypto_disk_state.h"
#include "zel/string.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::crypto_disk {

void EventComplete(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                   const operation_type& operation) noexcept;
// 0x80000051 (operation cancelled) is published as a cancellation.
void EventFailed(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                 const operation_type& operation, zel::result_t result) noexcept;
void EventCancelled(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                    const operation_type& operation) noexcept;
void EventProgress(zel::ITracer* tracer, ICryptoDiskManagerEvents* broadcaster, const zel::string16_t& path,
                   std::uint32_t percent, const operation_type& operation) noexcept;

}  // namespace encryption::file_encryption::crypto_disk
