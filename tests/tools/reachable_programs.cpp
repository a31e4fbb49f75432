/*
 * Makes sure a given user can run the two programs, and copies them only when needed. The
 * constructor probes the current paths as that user; if this fails, MakeCopy places programs and
 * libraries in a temporary directory, points the paths there, and the probe is repeated. The
 * destructor removes the copy if one was made.
 */
#include "reachable_programs.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tools_test {
namespace {

namespace fs = std::filesystem;

// A hard link where the file system allows one, a copy otherwise.
void Place(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    // Hard links cannot cross file systems, so a temporary directory on another one ends up here.
    if (error) fs::copy_file(from, to);
    fs::permissions(to, fs::perms(0755));
}

// Looks at the last extension only: "libx.so" counts, "libx.so.1" does not.
bool IsLoadable(const fs::directory_entry& entry) {
    const std::string extension = entry.path().extension().string();
    return entry.is_regular_file() && (extension == ".so" || extension == ".dll");
}

}  // namespace

// Asks in a forked child, because dropping to the user cannot be undone in the test process.
// Failing to become the user exits with 2 and counts as not runnable.
bool ReachablePrograms::RunnableBy(uid_t user) const {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) || ::setgid(user) || ::setuid(user)) ::_exit(2);
        ::_exit(::access(cryptodisk_.c_str(), X_OK) == 0 && ::access(cryptodiskd_.c_str(), X_OK) == 0 &&
                        ::access(libraries_.c_str(), X_OK) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ReachablePrograms::ReachablePrograms(uid_t user) {
    if (RunnableBy(user)) return;
    MakeCopy();
    if (!RunnableBy(user))
        throw std::runtime_error("user " + std::to_string(user) + " cannot run the programs copied to " +
                                 copy_.string());
}

ReachablePrograms::~ReachablePrograms() {
    if (copy_.empty()) return;
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(copy_, ignored);
}

void ReachablePrograms::MakeCopy() {
    std::string pattern = (fs::temp_directory_path() / "cryptodisk-programs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory for the programs");
    copy_ = pattern;
    // mkdtemp creates the directory for its owner alone; other users need to enter it.
    fs::permissions(copy_, fs::perms(0755));
    fs::create_directories(copy_ / "bin");
    fs::create_directories(copy_ / "lib");
    for (const fs::directory_entry& entry : fs::directory_iterator(ZEL_LIBRARY_DIRECTORY))
        if (IsLoadable(entry)) Place(entry.path(), copy_ / "lib" / entry.path().filename());
    libraries_ = (copy_ / "lib").string();
    cryptodisk_ = (copy_ / "bin" / "cryptodisk").string();
    cryptodiskd_ = (copy_ / "bin" / "cryptodiskd").string();
    Place(CRYPTODISK_PATH, cryptodisk_);
    Place(CRYPTODISKD_PATH, cryptodiskd_);
    // The programs' run path names the build tree, which the user cannot
    // enter; the loader's search path comes first.
    ::setenv("LD_LIBRARY_PATH", libraries_.c_str(), 1);
}

}  // namespace tools_test
