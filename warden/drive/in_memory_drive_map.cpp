/*
 * Keeps the bindings in a map behind one mutex, which each query and change holds until it
 * returns. Query returns a copy, so its result stays valid after the letter is removed.
 */
#include "warden/drive/in_memory_drive_map.h"

namespace encryption::warden {

InMemoryDriveMap::InMemoryDriveMap() { bindings_.emplace(u'Z', DriveBinding{"/", "/"}); }

// The letter is looked up as given, so u'z' does not find u'Z'.
std::optional<DriveBinding> InMemoryDriveMap::Query(char16_t letter) const {
    std::lock_guard mapGuard(lock_);
    const auto found = bindings_.find(letter);
    if (found == bindings_.end()) return std::nullopt;
    return found->second;
}

zel::result_t InMemoryDriveMap::Define(char16_t letter, const DriveBinding& binding) {
    std::lock_guard mapGuard(lock_);
    // emplace leaves an existing entry as it is, so a refused Define changes nothing.
    return bindings_.emplace(letter, binding).second ? zel::sOk : zel::eAlreadyExists;
}

zel::result_t InMemoryDriveMap::Remove(char16_t letter) {
    std::lock_guard mapGuard(lock_);
    return bindings_.erase(letter) != 0 ? zel::sOk : zel::eNotFound;
}

}  // namespace encryption::warden
