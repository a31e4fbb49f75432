/*
 * Finds the files of a disk's conversions by their names: the constructor derives the stem, and
 * IsTemporary and IsSetAside look for it with a tag behind it. All lists the matches in the disk's
 * directory, Unheld drops those that IsHeld reports as locked, and Advice words the rest according
 * to what ProbeDisk sees at the disk's path. Nothing here changes a file, and the directory is
 * read anew for each listing.
 */
#include "conversion_leftovers.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <string_view>

#include "disk_kind.h"
#include "zel_platform/unique_fd.h"

namespace cryptodisk {
namespace {

namespace fs = std::filesystem;

// The name without its extension, as the conversion names its files.
std::string Stem(const std::string& name) {
    // "old.disk.img" gives "old.disk"; a name whose only dot comes first, such as ".disk", stays
    // whole.
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool IsTag(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    // With the opening brace at 0, the groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14,
    // 19 and 24.
    for (std::size_t index = 1; index + 1 < text.size(); ++index) {
        const bool dash = index == 9 || index == 14 || index == 19 || index == 24;
        if (dash ? text[index] != '-' : !std::isxdigit(static_cast<unsigned char>(text[index]))) return false;
    }
    return true;
}

// The tag must be all that follows the prefix: for the stem "disk", "disk_legacy_{TAG}" is no
// temporary container, because "legacy_{TAG}" is not a tag.
bool HasTagAfter(const std::string& name, const std::string& prefix) {
    return name.rfind(prefix, 0) == 0 && IsTag(name.substr(prefix.size()));
}

// Held with an exclusive open-file-description lock by some process: a
// running conversion's container. A file this user cannot read counts as held.
bool IsHeld(const std::string& path) {
    const zel::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) return true;
    struct flock whole {};
    // A read lock conflicts only with an exclusive one, and the zeroed start and length cover the
    // whole file.
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    // The kernel writes F_UNLCK when no lock conflicts; a query that fails counts as held, so
    // Advice does not suggest removing the file.
    return ::fcntl(file.Get(), F_OFD_GETLK, &whole) != 0 || whole.l_type != F_UNLCK;
}

}  // namespace

ConversionLeftovers::ConversionLeftovers(std::string diskPath)
    : diskPath_(std::move(diskPath)), stem_(Stem(fs::path(diskPath_).filename().string())) {}

bool ConversionLeftovers::IsSetAside(const std::string& name) const { return HasTagAfter(name, stem_ + "_legacy_"); }

// Also ".STEM_{TAG}.creating": one whose creation was cut short.
bool ConversionLeftovers::IsTemporary(const std::string& name) const {
    constexpr std::string_view creating = ".creating";
    // ".disk_{TAG}.creating" loses its leading dot and the 9 characters of its ending, which
    // leaves "disk_{TAG}".
    if (name.size() > 1 + creating.size() && name.front() == '.' && name.ends_with(creating))
        return HasTagAfter(name.substr(1, name.size() - 1 - creating.size()), stem_ + "_");
    return HasTagAfter(name, stem_ + "_");
}

std::set<std::string> ConversionLeftovers::All() const {
    std::set<std::string> found;
    std::error_code error;
    const fs::path directory = fs::path(diskPath_).parent_path();
    // A bare file name has no parent path, so the current directory is listed; a directory that
    // cannot be opened yields an empty set.
    for (const fs::directory_entry& entry :
         fs::directory_iterator(directory.empty() ? fs::path(".") : directory, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        if (IsTemporary(name) || IsSetAside(name)) found.insert(entry.path().string());
    }
    return found;
}

std::vector<std::string> ConversionLeftovers::Unheld() const {
    std::vector<std::string> unheld;
    for (const std::string& file : All())
        if (!IsHeld(file)) unheld.push_back(file);
    return unheld;
}

std::vector<std::string> ConversionLeftovers::Advice() const {
    std::vector<std::string> advice;
    const DiskKind disk = ProbeDisk(diskPath_);
    for (const std::string& file : Unheld()) {
        if (!IsSetAside(fs::path(file).filename().string())) {
            advice.push_back(file + " is the unfinished container of a conversion of " + diskPath_ +
                             " that was stopped; " +
                             (disk == DiskKind::OlderFormat ? "the next 'cryptodisk convert " + diskPath_ +
                                                                  "' removes it, or remove it yourself"
                                                            : "nothing needs it, remove it"));
        } else if (disk == DiskKind::Missing) {
            // With nothing at the disk's path, this file may be the only copy of the data, so the
            // advice is to move it back and not to remove it.
            advice.push_back(diskPath_ + " is missing, and " + file +
                             " is its older disk, set aside by a conversion that was stopped; move it back with "
                             "'mv " + file + " " + diskPath_ + "'");
        } else {
            advice.push_back(file + " is the older disk that a conversion of " + diskPath_ +
                             " set aside before it was stopped; the converted disk is " + diskPath_ +
                             ", so remove " + file + " once that opens");
        }
    }
    return advice;
}

}  // namespace cryptodisk
