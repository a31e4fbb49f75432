// Test doubles of the format tests: a callback that records what it hears, a
// tracer that keeps its lines, and access to a fake format library.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encryption/common/format_call_back.h"
#include "fake_fmifs.h"
#include "frame/object.h"
#include "win32/library.h"
#include "zel/tracer.h"

namespace format_test {

class RecordingCallBack : public encryption::file_encryption::common::IFormatCallBack {
public:
    using Interfaces = zel::Interfaces<encryption::file_encryption::common::IFormatCallBack>;

    zel::result_t OnFormatProgress(const std::uint32_t* percent) override;
    zel::result_t OnFormatComplete(const bool* succeeded) override;

    std::vector<std::uint32_t> progress;
    std::vector<bool> completions;
    // Answers eOperationCancelled from the first progress at or above this.
    std::optional<std::uint32_t> cancelAtPercent;
    std::function<void()> onProgress;
    std::function<void()> onComplete;

protected:
    ~RecordingCallBack() = default;
};

class CapturingTracer : public zel::ITracer {
public:
    using Interfaces = zel::Interfaces<zel::ITracer>;

    zel::result_t RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) override;
    zel::result_t Emit(char* buffer, std::size_t size) override;

    std::vector<std::string> Lines();
    bool Contains(const std::string& text);

protected:
    ~CapturingTracer() = default;

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Points the system library directory at one of the fake libraries' directories
// ("fake_both", "fake_format_ex", "fake_none", "fake_missing") while it lives.
class FakeLibrary {
public:
    explicit FakeLibrary(const std::string& directory);
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;
    ~FakeLibrary();

    // The fake's state (null for the missing library).
    fake_fmifs::State* State() const { return state_; }

private:
    HMODULE module_ = nullptr;
    fake_fmifs::State* state_ = nullptr;
};

}  // namespace format_test
