// A host for the reader's tests: its own services (allocator, tracer capturing
// every message up to the detail level), no module, a temporary state
// directory of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/host_allocator.h"
#include "host/host_tracer.h"
#include "legacy_test_disk.h"

namespace legacy_test {

class TestHost final {
public:
    TestHost() : host_(std::make_unique<zel::host::Host>(Options(stateDirectory_ / "state"))) {}

    zel::IServiceLocator* Locator() const { return host_->Locator(); }
    std::vector<std::string> TraceLines() const { return host_->Trace().Captured(); }
    bool TraceContains(const std::string& text) const {
        for (const auto& line : TraceLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int TraceCount(const std::string& text) const {
        int count = 0;
        for (const auto& line : TraceLines()) count += line.find(text) != std::string::npos;
        return count;
    }
    std::size_t LiveAllocations() const { return host_->Allocator().LiveAllocations(); }

private:
    static zel::host::HostOptions Options(const std::filesystem::path& stateDirectory) {
        zel::host::HostOptions options;
        options.loadModule = false;
        options.stateDirectory = stateDirectory;
        options.trace.level = zel::traceLevelDetail;
        options.trace.capture = true;
        return options;
    }

    TemporaryDirectory stateDirectory_;
    std::unique_ptr<zel::host::Host> host_;
};

}  // namespace legacy_test
