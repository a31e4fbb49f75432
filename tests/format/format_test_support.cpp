/*
 * Supplies the doubles with which the format tests observe callbacks and traces and choose the
 * library that gets loaded. The callback stores a value before it runs a hook or decides its
 * answer. The tracer allocates a buffer for each new record, takes it back in Emit and keeps a
 * copy of the text under a lock. FakeLibrary redirects the system library directory before
 * loading, and undoes both when destroyed.
 */
#include "format_test_support.h"

#include <cstdlib>
#include <cstring>

#include "win32/unicode.h"

namespace format_test {

// A cancelled percentage is still recorded, and the hook runs before the answer is chosen, so a
// hook that sets cancelAtPercent affects this same report.
zel::result_t RecordingCallBack::OnFormatProgress(const std::uint32_t* percent) {
    progress.push_back(*percent);
    if (onProgress) onProgress();
    if (cancelAtPercent && *percent >= *cancelAtPercent) return zel::eOperationCancelled;
    return zel::sOk;
}

zel::result_t RecordingCallBack::OnFormatComplete(const bool* succeeded) {
    completions.push_back(*succeeded);
    if (onComplete) onComplete();
    return zel::sOk;
}

zel::result_t CapturingTracer::RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) {
    if (level == zel::traceRequestEnlarge) {
        char* larger = static_cast<char*>(std::realloc(record->buffer, capacity));
        // A failed realloc leaves the old block allocated, so it is freed here before the record's
        // pointer becomes null.
        if (!larger) std::free(record->buffer);
        record->buffer = larger;
        return larger ? zel::sOk : zel::eOutOfMemory;
    }
    record->buffer = static_cast<char*>(std::malloc(capacity));
    return record->buffer ? zel::sOk : zel::eOutOfMemory;
}

// Takes ownership of the malloc'ed buffer and frees it. The text is copied by size, so it needs no
// terminator.
zel::result_t CapturingTracer::Emit(char* buffer, std::size_t size) {
    {
        std::lock_guard guard(lock_);
        lines_.emplace_back(buffer, size);
    }
    std::free(buffer);
    return zel::sOk;
}

std::vector<std::string> CapturingTracer::Lines() {
    std::lock_guard guard(lock_);
    return lines_;
}

bool CapturingTracer::Contains(const std::string& text) {
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

FakeLibrary::FakeLibrary(const std::string& directory) {
    const std::string path = std::string(FAKE_FMIFS_ROOT) + "/" + directory;
    ZelSetSystemLibraryDirectory(zel::platform::Utf8ToUtf16(path)->c_str());
    // The directory stays redirected but nothing is loaded, so State() is null.
    if (directory == "fake_missing") return;
    module_ = LoadLibraryW(zel::platform::Utf8ToUtf16(path + "/fmifs.dll")->c_str());
    if (!module_) std::abort();
    state_ = reinterpret_cast<fake_fmifs::StateFunction>(GetProcAddress(module_, "FakeFmifsState"))();
    state_->Reset();
}

FakeLibrary::~FakeLibrary() {
    if (module_) FreeLibrary(module_);
    ZelSetSystemLibraryDirectory(nullptr);
}

}  // namespace format_test
