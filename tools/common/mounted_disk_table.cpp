/*
 * Rebuilds the list of mounted crypto disks from mount table entries alone, keeping no state
 * beyond the resulting snapshot. DisksOf does the work for both Read and Parse: a first pass picks
 * out the device mounts and decodes their paths, a second joins each to the mount made from its
 * device. Lookups then scan the snapshot, so a caller needs a new table to see later mounts.
 */
#include "mounted_disk_table.h"

#include <filesystem>
#include <fstream>

#include "zel_platform/mount_table.h"

namespace cryptodisk {
namespace {

using zel::platform::MountEntry;

// Mounts that the kernel records as made by root.
bool MadeByRoot(const MountEntry& entry) {
    // An entry without a user_id option yields nullopt, which differs from "0", so it does not
    // count as made by root.
    return zel::platform::FindMountOption(entry.options, "user_id") == std::optional<std::string>("0");
}

// ".../<pid>-<n>/devices/<letter>-<uid>" into its parts.
bool ParseDeviceMount(const std::filesystem::path& target, MountedDisk& disk) {
    // For example, "/run/x/812-3/devices/E-1000" gives volume "E-1000" and instance "812-3", hence
    // letter 'E', owner 1000 and server 812.
    const std::string volume = target.filename().string();
    const std::string instance = target.parent_path().parent_path().filename().string();
    // Three characters are the least that hold a letter, the dash and one digit; the length test
    // also guards the index after it.
    if (target.parent_path().filename() != "devices" || volume.size() < 3 || volume[1] != '-') return false;
    if (volume[0] < 'A' || volume[0] > 'Z') return false;
    try {
        std::size_t used = 0;
        disk.owner = static_cast<uid_t>(std::stoul(volume.substr(2), &used));
        // The whole rest of the name must be the number, so "E-10x" is refused.
        if (used != volume.size() - 2) return false;
        disk.server = static_cast<pid_t>(std::stol(instance, &used));
        // When the instance is digits only, used equals its size and the index reads the
        // terminating null, so "812" without a dash is refused.
        if (used == 0 || instance[used] != '-') return false;
    } catch (const std::exception&) {
        // std::stoul and std::stol throw when there are no digits or the value is out of range.
        return false;
    }
    disk.letter = static_cast<char16_t>(volume[0]);
    // std::stol accepts a sign, so "-5-1" parses as -5 and is turned away here.
    return disk.server > 0;
}

std::vector<MountedDisk> DisksOf(const std::vector<MountEntry>& entries, bool (*isDaemon)(pid_t)) {
    std::vector<MountedDisk> disks;
    for (const MountEntry& entry : entries) {
        MountedDisk disk;
        if (!MadeByRoot(entry) || entry.fileSystemType != "fuse.cryptodisk" || !ParseDeviceMount(entry.target, disk))
            continue;
        disk.container = entry.source;
        disk.device = entry.target + "/device";
        disk.servedByDaemon = isDaemon && isDaemon(disk.server);
        disks.push_back(std::move(disk));
    }
    // The file system is a separate entry whose source is the device path, so it can be joined
    // only once the devices are known. If several entries match, the last one wins.
    for (MountedDisk& disk : disks)
        for (const MountEntry& entry : entries)
            if (MadeByRoot(entry) && entry.source == disk.device) disk.mountPoint = entry.target;
    return disks;
}

// canonical fails for a path that does not exist; such a path is only normalized by its text,
// without following links.
std::string Resolved(const std::string& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
}

}  // namespace

bool IsDaemonProcess(pid_t pid) {
    // If the process is gone or the file cannot be read, getline fails and the answer is false.
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    return std::getline(name, command) && command == "cryptodiskd";
}

MountedDiskTable MountedDiskTable::Read() {
    MountedDiskTable result;
    result.disks_ = DisksOf(zel::platform::ReadMountTable(), IsDaemonProcess);
    return result;
}

MountedDiskTable MountedDiskTable::Parse(const std::string& mountinfo, bool (*isDaemon)(pid_t)) {
    MountedDiskTable result;
    result.disks_ = DisksOf(zel::platform::ParseMountTable(mountinfo), isDaemon);
    return result;
}

std::optional<MountedDisk> MountedDiskTable::Find(const std::string& path) const {
    const std::string wanted = Resolved(path);
    // An empty path resolves to an empty string, so without the emptiness test it would match a
    // disk that has no mount point.
    for (const MountedDisk& disk : disks_)
        if (disk.container == wanted || (!disk.mountPoint.empty() && disk.mountPoint == wanted)) return disk;
    return std::nullopt;
}

std::optional<MountedDisk> MountedDiskTable::AtLetter(char16_t letter) const {
    for (const MountedDisk& disk : disks_)
        if (disk.letter == letter) return disk;
    return std::nullopt;
}

}  // namespace cryptodisk
