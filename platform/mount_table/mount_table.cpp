/*
 * Turns libmount's tables into plain MountEntry values. One reader takes the live table of this
 * process, the other takes mountinfo text; both hand a filled table to Entries, which copies the
 * strings out because libmount owns them and frees them with the table. Option lookup works
 * separately, on an option string such as those entries carry.
 */
#include "zel_platform/mount_table.h"

#include <libmount/libmount.h>

#include <cstdio>
#include <memory>

namespace zel::platform {
namespace {

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IteratorDeleter {
    void operator()(libmnt_iter* iterator) const { mnt_free_iter(iterator); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using Table = std::unique_ptr<libmnt_table, TableDeleter>;

// libmount returns null for a field that is not set, and std::string must not be built from null.
std::string Text(const char* text) { return text ? text : ""; }

std::vector<MountEntry> Entries(libmnt_table* table) {
    std::vector<MountEntry> entries;
    const std::unique_ptr<libmnt_iter, IteratorDeleter> iterator(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iterator) return entries;
    libmnt_fs* fileSystem = nullptr;
    // The call gives 0 for an entry, 1 at the end and a negative value on error, so both of the
    // latter end the list.
    while (mnt_table_next_fs(table, iterator.get(), &fileSystem) == 0) {
        entries.push_back(MountEntry{Text(mnt_fs_get_source(fileSystem)), Text(mnt_fs_get_target(fileSystem)),
                                     Text(mnt_fs_get_fstype(fileSystem)), Text(mnt_fs_get_options(fileSystem)),
                                     mnt_fs_get_devno(fileSystem)});
    }
    return entries;
}

}  // namespace

std::optional<std::string> FindMountOption(const std::string& options, const std::string& name) {
    char* value = nullptr;
    std::size_t size = 0;
    if (mnt_optstr_get_option(options.c_str(), name.c_str(), &value, &size) != 0) return std::nullopt;
    // The value points into the option string and is not terminated, hence the size. In
    // "ro,size=64k", size gives "64k" and ro gives an empty string, not nullopt.
    return value ? std::string(value, size) : std::string();
}

std::vector<MountEntry> ReadMountTable() {
    const Table table(mnt_new_table());
    if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return {};
    return Entries(table.get());
}

std::vector<MountEntry> ParseMountTable(const std::string& mountinfo) {
    const Table table(mnt_new_table());
    // fmemopen takes a writable buffer and reads from it directly, so the copy is declared before
    // the stream and outlives it.
    std::string text = mountinfo;
    const std::unique_ptr<FILE, FileCloser> stream(fmemopen(text.data(), text.size(), "r"));
    if (!table || !stream) return {};
    // A line it cannot read is skipped, not the table.
    mnt_table_set_parser_errcb(table.get(), [](libmnt_table*, const char*, int) { return 1; });
    mnt_table_parse_stream(table.get(), stream.get(), "mountinfo");
    return Entries(table.get());
}

}  // namespace zel::platform
