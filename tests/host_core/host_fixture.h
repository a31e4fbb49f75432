// A host over the test module with a temporary state directory and captured
// trace, one per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/host.h"

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why it gets a writable
        // string, and creates the directory.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // Takes a removal error as a value, since an exception leaving a destructor would end the
        // program.
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline zel::host::HostOptions TestHostOptions(const TemporaryDirectory& state) {
    zel::host::HostOptions options;
    options.modulePath = TEST_MODULE_PATH;
    // A child that does not exist yet, so the host has to create it.
    options.stateDirectory = state.Path() / "state";
    options.trace.level = zel::traceLevelDetail;
    options.trace.capture = true;
    return options;
}

class HostTest : public testing::Test {
protected:
    // Declared before the host so that it is created first and deleted only after the host is
    // gone.
    TemporaryDirectory state_;
    std::unique_ptr<zel::host::Host> host_ = std::make_unique<zel::host::Host>(TestHostOptions(state_));
};
