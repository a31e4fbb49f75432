// CryptoDiskRegistry: the manager's map from container path to disk object.
//
// Entries are kept in code-unit order of their stored keys. A lookup names a
// path in its normal form and finds the first entry, in that order, whose
// stored key has the same normal form. The normal form of every stored key is
// computed once, when the key is inserted, and indexed, so that a lookup costs
// one hash probe instead of a walk that normalises every key.
//
// Not synchronised: the manager guards it with its registry lock.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>

#include "encryption/crypto_disk/crypto_disk_file.h"
#include "zel/ref.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskRegistry {
public:
    using Entries = std::map<zel::string16_t, zel::Ref<ICryptoDiskFile>>;

    // The file of the first entry whose stored key normalises to `normalKey`; null if none.
    ICryptoDiskFile* Find(const zel::string16_t& normalKey) const;
    // Inserts `key` if no entry has exactly this key, then makes `file` its file.
    void Set(const zel::string16_t& key, zel::Ref<ICryptoDiskFile> file);
    // Erases the entry that Find(normalKey) names; false if there is none.
    bool Erase(const zel::string16_t& normalKey);
    // Every entry in key order.
    const Entries& All() const noexcept { return entries_; }
    std::size_t Size() const noexcept { return entries_.size(); }

private:
    Entries entries_;
    // Normal form -> the stored keys with that form, in key order.
    std::unordered_map<zel::string16_t, std::set<zel::string16_t>> keysByNormalForm_;
};

}  // namespace encryption::file_encryption::crypto_disk
