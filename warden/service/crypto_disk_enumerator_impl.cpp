/*
 * Walks a list of containers taken beforehand and wraps each one in a new disk object; one lock
 * covers both list and position.
 */
#include "warden/service/crypto_disk_enumerator_impl.h"

#include "warden/service/crypto_disk_impl.h"

namespace encryption::warden {

zel::result_t CryptoDiskEnumeratorImpl::Next(driver::ICryptoDisk** disk) {
    return GuardedCall([&] {
        if (!disk) return zel::eInvalidArgument;
        *disk = nullptr;
        std::lock_guard walkGuard(lock_);
        if (position_ == containers_.size()) return zel::sFalse;
        *disk = MakeObject<CryptoDiskImpl>(service_, containers_[position_]).Detach();
        // Moves on only once the object exists: if creating it throws, the next call tries the
        // same container again.
        ++position_;
        return zel::sOk;
    });
}

zel::result_t CryptoDiskEnumeratorImpl::Reset() {
    return GuardedCall([&] {
        // Fetched before the lock is taken and the list replaced, so an exception here leaves the
        // old walk as it was.
        auto mounted = service_->MountedContainers();
        std::lock_guard walkGuard(lock_);
        containers_ = std::move(mounted);
        position_ = 0;
        return zel::sOk;
    });
}

}  // namespace encryption::warden
