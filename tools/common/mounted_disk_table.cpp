#include "mounted_disk_table.h"

#include <libmount/libmount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace cryptodisk {
namespace {

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IteratorDeleter {
    void operator()(libmnt_iter* iterator) const { mnt_free_iter(iterator); }
};
using Table = std::unique_ptr<libmnt_table, TableDeleter>;

std::string Field(const char* text) { return text ? text : ""; }

// Mounts that the kernel records as made by root.
bool MadeByRoot(libmnt_fs* fs) {
    char* value = nullptr;
    size_t size = 0;
    return mnt_optstr_get_option(mnt_fs_get_fs_options(fs), "user_id", &value, &size) == 0 &&
           std::string(value, size) == "0";
}

// ".../<pid>-<n>/devices/<letter>-<uid>" into its parts.
bool ParseDeviceMount(const std::filesystem::path& target, MountedDisk& disk) {
    const std::string volume = target.filename().string();
    const std::string instance = target.parent_path().parent_path().filename().string();
    if (target.parent_path().filename() != "devices" || volume.size() < 3 || volume[1] != '-') return false;
    if (volume[0] < 'A' || volume[0] > 'Z') return false;
    try {
        std::size_t used = 0;
        disk.owner = static_cast<uid_t>(std::stoul(volume.substr(2), &used));
        if (used != volume.size() - 2) return false;
        disk.server = static_cast<pid_t>(std::stol(instance, &used));
        if (used == 0 || instance[used] != '-') return false;
    } catch (const std::exception&) {
        return false;
    }
    disk.letter = static_cast<char16_t>(volume[0]);
    return disk.server > 0;
}

void FromTable(libmnt_table* table, bool (*isDaemon)(pid_t), std::vector<MountedDisk>& disks) {
    std::unique_ptr<libmnt_iter, IteratorDeleter> iterator(mnt_new_iter(MNT_ITER_FORWARD));
    std::vector<std::pair<std::string, std::string>> fileSystems;  // source, target
    libmnt_fs* fs = nullptr;
    while (iterator && mnt_table_next_fs(table, iterator.get(), &fs) == 0) {
        if (!MadeByRoot(fs)) continue;
        const std::string target = Field(mnt_fs_get_target(fs));
        MountedDisk disk;
        if (Field(mnt_fs_get_fstype(fs)) == "fuse.cryptodisk" && ParseDeviceMount(target, disk)) {
            disk.container = Field(mnt_fs_get_source(fs));
            disk.device = target + "/device";
            disk.servedByDaemon = isDaemon && isDaemon(disk.server);
            disks.push_back(std::move(disk));
        } else {
            fileSystems.emplace_back(Field(mnt_fs_get_source(fs)), target);
        }
    }
    for (MountedDisk& disk : disks)
        for (const auto& [source, target] : fileSystems)
            if (source == disk.device) disk.mountPoint = target;
}

std::string Resolved(const std::string& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    return error ? std::filesystem::path(path).lexically_normal().string() : canonical.string();
}

}  // namespace

bool IsDaemonProcess(pid_t pid) {
    std::ifstream name("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    return std::getline(name, command) && command == "cryptodiskd";
}

MountedDiskTable MountedDiskTable::Read() {
    MountedDiskTable result;
    Table table(mnt_new_table());
    if (table && mnt_table_parse_file(table.get(), "/proc/self/mountinfo") == 0)
        FromTable(table.get(), IsDaemonProcess, result.disks_);
    return result;
}

MountedDiskTable MountedDiskTable::Parse(const std::string& mountinfo, bool (*isDaemon)(pid_t)) {
    MountedDiskTable result;
    Table table(mnt_new_table());
    FILE* stream = ::fmemopen(const_cast<char*>(mountinfo.data()), mountinfo.size(), "r");
    if (table && stream && mnt_table_parse_stream(table.get(), stream, "mountinfo") == 0)
        FromTable(table.get(), isDaemon, result.disks_);
    if (stream) std::fclose(stream);
    return result;
}

std::optional<MountedDisk> MountedDiskTable::Find(const std::string& path) const {
    const std::string wanted = Resolved(path);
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
