// The two programs where another user can run them. CI clones into a
// directory that only root may enter, and a test that switches identities
// would then fail for that reason instead of the daemon's: the programs and
// every shared object they load are linked (or copied) into a private
// directory below the temporary directory that every user may enter, and the
// loader is pointed there. The host and the platform layer find the module
// and the stand-in libraries next to themselves, so the copy is complete.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tools_test {

class ReachablePrograms final {
public:
    // Programs `user` can run: the build tree's when the user may enter it,
    // otherwise a copy. Throws std::runtime_error when no copy can be made.
    explicit ReachablePrograms(uid_t user);
    ~ReachablePrograms();  // removes the copy
    ReachablePrograms(const ReachablePrograms&) = delete;
    ReachablePrograms& operator=(const ReachablePrograms&) = delete;

    const std::string& Cryptodisk() const { return cryptodisk_; }
    const std::string& Cryptodiskd() const { return cryptodiskd_; }

private:
    // Whether `user` may execute both programs and enter their libraries.
    bool RunnableBy(uid_t user) const;
    void MakeCopy();

    std::filesystem::path copy_;
    std::string cryptodisk_ = CRYPTODISK_PATH;
    std::string cryptodiskd_ = CRYPTODISKD_PATH;
    std::string libraries_ = ZEL_LIBRARY_DIRECTORY;
};

}  // namespace tools_test
