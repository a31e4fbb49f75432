/*
 * Keeps two maps in step: each key in entries_ also stands in the set of its normal form, and an
 * emptied set is removed at once. Find and Erase can therefore take a set's first key unchecked.
 * Both expect a normalised key, whereas Set normalises for itself.
 */
#include "impl/crypto_disk_registry.h"

#include <utility>

#include "system/file/path.h"

namespace encryption::file_encryption::crypto_disk {

ICryptoDiskFile* CryptoDiskRegistry::Find(const zel::string16_t& normalKey) const {
    const auto keys = keysByNormalForm_.find(normalKey);
    if (keys == keysByNormalForm_.end()) return nullptr;
    return entries_.at(*keys->second.begin()).Get();
}

void CryptoDiskRegistry::Set(const zel::string16_t& key, zel::Ref<ICryptoDiskFile> file) {
    const auto [entry, inserted] = entries_.try_emplace(key);
    entry->second = std::move(file);
    if (inserted) keysByNormalForm_[zel::NormalizePath(key)].insert(key);
}

bool CryptoDiskRegistry::Erase(const zel::string16_t& normalKey) {
    const auto keys = keysByNormalForm_.find(normalKey);
    if (keys == keysByNormalForm_.end()) return false;
    const auto first = keys->second.begin();
    // Must come before the set's erase, which destroys the string that `first` points to.
    entries_.erase(*first);
    keys->second.erase(first);
    if (keys->second.empty()) keysByNormalForm_.erase(keys);
    return true;
}

}  // namespace encryption::file_encryption::crypto_disk
