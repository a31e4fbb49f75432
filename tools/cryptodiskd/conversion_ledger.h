// ConversionLedger: the conversions that the daemon's callers are running,
// each with the user who asked for it, so that only that user (or root) may
// cancel it. A conversion is known by the older-format file that its request
// named, as the caller reached it when the request came (device and inode),
// and keeps the path it was started with: a cancel goes to that path, never to
// one that the cancel request names. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "encryption/driver/volume.h"

namespace cryptodisk {

using encryption::driver::VolumeContainer;

class ConversionLedger final {
public:
    struct Entry {
        uid_t owner = 0;
        std::string path;  // as the conversion's request gave it
    };

    // Holds the entry of one running conversion request for its lifetime;
    // none when the file could not be reached or another request of the same
    // file holds one (that conversion is refused by the file's lock).
    class Registration final {
    public:
        Registration(ConversionLedger& ledger, const std::string& path, uid_t owner);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        ConversionLedger& ledger_;
        std::optional<VolumeContainer> file_;
    };

    std::optional<Entry> Find(const VolumeContainer& file) const;

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    static Key KeyOf(const VolumeContainer& file) { return {file.device, file.inode}; }

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
};

}  // namespace cryptodisk
