// A host with a temporary state directory for the tests of the shared pieces.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "host/host.h"
#include "host/host_tracer.h"
#include "host/testing/test_password_cost.h"

namespace zel::testing {

// Owns a fresh directory for its lifetime. The counter separates objects within one process, and
// the process id and random number separate processes, so tests run in parallel do not share
// state.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("zel-shared-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() {
        // The overload with an error code does not throw for a failed removal, which in a
        // destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A host on `stateDirectory` that captures its trace up to `traceLevel`.
inline std::unique_ptr<host::Host> MakeTestHost(const std::filesystem::path& stateDirectory, bool loadModule,
                                                std::uint32_t traceLevel = traceLevelFailure) {
    host::HostOptions options;
    options.stateDirectory = stateDirectory;
    options.loadModule = loadModule;
    options.trace.level = traceLevel;
    options.trace.capture = true;
    // The options must be complete at this point, because the host is built from them on the next
    // line.
    host::testing::UseTestPasswordCost(options);
    return std::make_unique<host::Host>(options);
}

}  // namespace zel::testing
