// ICryptoDiskManagerEvents (interface id 0x59CD7725): the outcomes and the
// progress of asynchronous disk operations.
//
// Disk objects call these operations on the host's events broadcaster (the
// locator's service for this id), which delivers each call to every listener
// subscribed for this id. A record lives on the publisher's stack for the one
// call; a listener that keeps a value copies it. Calls come on the
// publisher's thread with none of the publisher's locks held. The publishers
// do not use the results.
#pragma once

#include <cstdint>

#include "encryption/crypto_disk/crypto_disk_types.h"
#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct CryptoDiskOperationResult {
    operation_type operation;
    zel::string16_t path;  // the container's path
    zel::result_t result;  // zel::sOk when finished, else the failure
};

struct CryptoDiskOperationCancellation {
    operation_type operation;
    zel::string16_t path;
};

struct CryptoDiskOperationProgress {
    operation_type operation;  // Format or ConvertLegacyCryptoDisk
    zel::string16_t path;
    std::uint32_t percent;
};

struct ICryptoDiskManagerEvents : zel::IEvents {
    static constexpr zel::iid_t iid = 0x59CD7725;

    // The operation ended with record->result (never 0x80000051: a cancelled
    // operation arrives as OnCryptoDiskOperationCancelled).
    virtual zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) = 0;
    // The operation ended successfully; record->result is zel::sOk.
    virtual zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult* record) = 0;
    virtual zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation* record) = 0;
    // Any number of times before the outcome of a format or a conversion.
    virtual zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress* record) = 0;

protected:
    ~ICryptoDiskManagerEvents() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
