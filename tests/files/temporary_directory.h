// A fresh directory below the system's temporary directory, removed with
// everything in it when the test ends; its paths in both forms.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "win32/drive_map.h"

namespace files_test {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zel-files-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, hence the writable buffer.
        posix_ = mkdtemp(pattern.data());
        // Needs a drive letter whose root covers the temporary directory.
        windows_ = *zel::platform::PosixPathToWindows(posix_.string());
    }
    // A copy would be a second owner, and the first one destroyed would delete the directory under
    // the other.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code error;
        // A test may have taken away the owner's rights to the directory, without which its
        // entries cannot be removed. The error_code overloads keep failures from throwing out of
        // the destructor.
        std::filesystem::permissions(posix_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        std::filesystem::remove_all(posix_, error);
    }

    const std::filesystem::path& Posix() const { return posix_; }
    std::filesystem::path Posix(const std::string& relative) const { return posix_ / relative; }
    // "Z:\tmp\zel-files-...\relative" ('/' in `relative` becomes '\').
    std::u16string Windows(const std::u16string& relative = u"") const {
        std::u16string path = windows_;
        if (!relative.empty()) path += u'\\';
        for (char16_t unit : relative) path += unit == u'/' ? u'\\' : unit;
        return path;
    }

    void WriteFile(const std::string& relative, const std::string& content = "content") const {
        // The unnamed stream is closed at the end of the statement, so the content is in the file
        // on return. Parent directories are not created.
        std::ofstream(Posix(relative)) << content;
    }

private:
    std::filesystem::path posix_;
    std::u16string windows_;
};

}  // namespace files_test
