// The queries of a disk object and the change of its settings.
#include "impl/crypto_disk_file_impl.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {

// Answers queries for a disk's settings and mount status, and writes changed settings to its
// container. Each method runs inside OperationFrame and opens the container on demand without
// asking for the password to be proved. Changing settings requires the Created state, while the
// queries do not insist on one.
zel::result_t CryptoDiskFileImpl::GetSettings(CryptoDiskSettings* settings) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        ZEL_CHECK(settings, "Invalid parameter settings.");
        // A disk being created has no container to read yet: the settings
        // are those it is being created with.
        if (GetState() != crypto_disk_state::Creating) EnsureDiskObjectsInitializedUnsafe(false);
        *settings = meta_.settings;
        return zel::sOk;
    });
}

zel::result_t CryptoDiskFileImpl::SetSettings(const CryptoDiskSettings& settings) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        if (GetState() != crypto_disk_state::Created) ZEL_THROW_RESULT(eNotIdle);
        EnsureDiskObjectsInitializedUnsafe(false);
        // Starting from a copy of the current metadata carries the salt and the wrapped key over
        // unchanged; only the settings differ in what is written.
        CryptoDiskMeta meta = meta_;
        meta.settings = settings;
        UpdateOndiskMetaUnsafe(meta);
        return zel::sOk;
    });
}

zel::result_t CryptoDiskFileImpl::GetStatus(driver::CryptoDiskStatus* status) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        ZEL_CHECK(status, "Invalid parameter status.");
        // Answered without opening a container. Only isMounted is written, so the caller's other
        // status fields keep their values.
        if (legacy_ || GetState() == crypto_disk_state::Creating) {
            status->isMounted = false;
            return zel::sOk;
        }
        EnsureDiskObjectsInitializedUnsafe(false);
        const zel::result_t result = m_cryptoDisk->GetStatus(status);
        // A driver failure here is traced and reported as "not mounted" with sOk, so callers
        // cannot tell the two apart by the result.
        if (zel::Failed(result)) {
            ZEL_TRACE(Tracer(), zel::traceLevelFailure)
                << ZEL_FUNCTION << " ICryptoDisk::GetStatus() failed: " << zel::trace::Result{result};
            status->isMounted = false;
        }
        return zel::sOk;
    });
}

}  // namespace encryption::file_encryption::crypto_disk
