/*
 * Ties a conversion's entry to the lifetime of a Registration and answers lookups with a copy
 * taken under the lock.
 */
#include "conversion_ledger.h"

#include <sys/stat.h>

namespace cryptodisk {

ConversionLedger::Registration::Registration(ConversionLedger& ledger, const std::string& path, uid_t owner)
    : ledger_(ledger) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    const VolumeContainer file{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
    std::scoped_lock guard(ledger_.lock_);
    // try_emplace leaves an existing entry alone, and file_ is set only after a real insert. A
    // second registration of the same file therefore cannot erase the first one's entry when it is
    // destroyed.
    if (ledger_.entries_.try_emplace(KeyOf(file), Entry{owner, path}).second) file_ = file;
}

ConversionLedger::Registration::~Registration() {
    if (!file_) return;
    std::scoped_lock guard(ledger_.lock_);
    ledger_.entries_.erase(KeyOf(*file_));
}

std::optional<ConversionLedger::Entry> ConversionLedger::Find(const VolumeContainer& file) const {
    std::scoped_lock guard(lock_);
    const auto found = entries_.find(KeyOf(file));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

}  // namespace cryptodisk
