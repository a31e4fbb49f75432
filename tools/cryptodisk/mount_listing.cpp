/*
 * Reads the mount table once, sorts it by drive letter and walks it twice: the first pass builds
 * the JSON entries and measures the widest container and mount point, the second lays out the text
 * rows with those widths. Both forms go to the printer, which shows one of them.
 */
#include "mount_listing.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "failure_report.h"
#include "mounted_disk_table.h"

namespace cryptodisk {
namespace {

// The entry's strings live in `buffer`, so the name is copied into the result before the buffer
// goes. An id without an account gives success with a null `found`; it is shown as its number,
// 1000 as "1000".
std::string UserName(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(user);
}

std::string Server(const MountedDisk& disk) {
    return (disk.servedByDaemon ? "the daemon, process " : "embedded, process ") + std::to_string(disk.server);
}

std::string Column(const std::string& text, std::size_t width) {
    // Pads to `width` and adds a gap of two: "ab" in a column of 9 becomes 11 characters. The
    // comparison comes first because width - size is unsigned and would wrap for a longer text,
    // which gets the gap alone.
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

}  // namespace

int ListMountedDisks(OutcomePrinter& printer) {
    std::vector<MountedDisk> disks = MountedDiskTable::Read().Disks();
    std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
    nlohmann::json entries = nlohmann::json::array();
    // The lengths of the headings CONTAINER and MOUNT POINT, so a column is never narrower than
    // its title.
    std::size_t containerWidth = 9;
    std::size_t mountPointWidth = 11;
    for (const MountedDisk& disk : disks) {
        containerWidth = std::max(containerWidth, disk.container.size());
        mountPointWidth = std::max(mountPointWidth, disk.mountPoint.size());
        // A disk without a mount point has null here and "-" in the text table.
        entries.push_back({{"container", disk.container},
                           {"letter", LetterText(disk.letter)},
                           {"mount_point", disk.mountPoint.empty() ? nlohmann::json() : nlohmann::json(disk.mountPoint)},
                           {"owner", UserName(disk.owner)},
                           {"owner_uid", disk.owner},
                           {"served_by", disk.servedByDaemon ? "daemon" : "embedded"},
                           {"server_pid", disk.server}});
    }
    // The JSON form still carries "disks", as an empty array, so a script can read the key without
    // testing for it.
    if (disks.empty()) return printer.Succeed("No crypto disk is mounted on this machine.", {}, {{"disks", entries}});
    // The fixed parts match the rows below: LETTER and its gap take 8 characters, as Column(...,
    // 6) does, and OWNER is padded to the 10 of Column(..., 8).
    std::vector<std::string> lines = {"  LETTER  " + Column("CONTAINER", containerWidth) +
                                      Column("MOUNT POINT", mountPointWidth) + "OWNER     SERVED BY"};
    for (const MountedDisk& disk : disks)
        lines.push_back("  " + Column(LetterText(disk.letter), 6) + Column(disk.container, containerWidth) +
                        Column(disk.mountPoint.empty() ? "-" : disk.mountPoint, mountPointWidth) +
                        Column(UserName(disk.owner), 8) + Server(disk));
    const std::string count = disks.size() == 1 ? "1 crypto disk is" : std::to_string(disks.size()) + " crypto disks are";
    return printer.Succeed(count + " mounted on this machine:", lines, {{"disks", entries}});
}

}  // namespace cryptodisk
