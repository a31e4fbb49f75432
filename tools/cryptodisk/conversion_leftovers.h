// ConversionLeftovers: the files that conversions of one disk name beside it
// (in its directory; STEM is the disk's file name without its extension):
// temporary containers "STEM_{TAG}" (".STEM_{TAG}.creating" while the
// warden creates one) and older disks set aside
// "STEM_legacy_{TAG}", TAG being a GUID in braces. A conversion that is
// killed may leave them; a running one holds its temporary container with
// the warden's exclusive lock, which tells the two apart.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace cryptodisk {

class ConversionLeftovers final {
public:
    explicit ConversionLeftovers(std::string diskPath);

    // Every such file beside the disk, held or not.
    std::set<std::string> All() const;
    // Whether `name` (a file name) is a set-aside older disk of this disk.
    bool IsSetAside(const std::string& name) const;
    // Whether `name` is a temporary container of a conversion of this disk.
    bool IsTemporary(const std::string& name) const;
    // A sentence for each file that no process holds: what it is and what
    // to do with it.
    std::vector<std::string> Advice() const;
    // The paths of those files.
    std::vector<std::string> Unheld() const;

private:
    std::string diskPath_;
    std::string stem_;
};

}  // namespace cryptodisk
