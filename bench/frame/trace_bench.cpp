// The cost of a trace message: at a refused level one tracer call and no
// text; at a granted level the text formatted straight into the record.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "frame/crypto_disk_state.h"
#include "frame/trace.h"

namespace {

// Plays the tracer's side of the record protocol: RequestRecord supplies the buffer and Emit takes
// it back and frees it. The totals are plain integers without a lock, so one thread at a time may
// use it.
class CountingTracer : public zel::ITracer {
public:
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    zel::result_t QueryInterface(zel::iid_t, void** object) override {
        *object = nullptr;
        return zel::eInterfaceNotSupported;
    }
    zel::result_t RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) override {
        ++requests;
        // Levels up to and including the threshold are granted. A request to enlarge passes
        // whatever the threshold is, since it belongs to a record already granted.
        if (level != zel::traceRequestEnlarge && level > threshold) return zel::sFalse;
        // With a null buffer realloc acts as malloc; with an earlier one it keeps the text written
        // so far. The buffer must come from this allocator, because Emit hands it to free.
        record->buffer = static_cast<char*>(std::realloc(record->buffer, capacity));
        return zel::sOk;
    }
    zel::result_t Emit(char* buffer, std::size_t size) override {
        bytes += size;
        std::free(buffer);
        return zel::sOk;
    }

    std::uint32_t threshold = 300;
    std::size_t requests = 0;
    std::size_t bytes = 0;

protected:
    ~CountingTracer() = default;
};

// The protected destructor of the base class forbids a local variable of that type; this class
// makes one possible.
class Tracer final : public CountingTracer {};

const char16_t diskPath[] = u"Z:\\home\\ann\\vault.cd";

// Both benchmarks send this same message, so they differ only in the level and in what the tracer
// answers.
void Message(zel::ITracer* tracer, std::uint32_t level) {
    using namespace encryption::file_encryption::crypto_disk;
    ZEL_TRACE(tracer, level) << "encryption::file_encryption::crypto_disk::CryptoDiskFileImpl::Mount "
                             << zel::trace::Quoted(diskPath) << " state: " << crypto_disk_state::Mounting
                             << " result: " << zel::trace::Result{zel::eAccessDenied};
}

void RefusedLevel(benchmark::State& state) {
    Tracer tracer;
    for (auto _ : state) Message(&tracer, zel::traceLevelDetail);
    state.counters["tracer_calls_per_message"] =
        static_cast<double>(tracer.requests) / static_cast<double>(state.iterations());
    // A total, not a mean per message: a single text emitted at the refused level would show up as
    // a number above zero.
    state.counters["bytes_built"] = static_cast<double>(tracer.bytes);
}
BENCHMARK(RefusedLevel);

void GrantedLevel(benchmark::State& state) {
    Tracer tracer;
    for (auto _ : state) Message(&tracer, zel::traceLevelFailure);
    state.counters["tracer_calls_per_message"] =
        static_cast<double>(tracer.requests) / static_cast<double>(state.iterations());
    state.counters["bytes_per_message"] =
        static_cast<double>(tracer.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(GrantedLevel);

}  // namespace
