/*
 * Hands out message buffers and writes finished messages to standard error, a log file and an
 * in-memory list, as configured. A caller gets a buffer from RequestRecord, may enlarge it through
 * the same method, and gives it to Emit, which writes and frees it. Write needs no such buffer;
 * both end in WriteToSinks, where lock_ keeps lines whole.
 */
#include "host/host_tracer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "win32/thread.h"

namespace zel::host {
namespace {

// "2026-01-31 12:00:00.123 4711 " before each line of standard error and the log.
std::string LinePrefix() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    // The date and time take 19 characters, so the milliseconds start at text + 19; 1500 ms since
    // the epoch gives .500.
    std::snprintf(text + length, sizeof text - length, ".%03d %u ", static_cast<int>(milliseconds),
                  static_cast<unsigned>(GetCurrentThreadId()));
    return text;
}

}  // namespace

HostTracer::HostTracer(const TraceOptions& options)
    : level_(options.level), standardError_(options.standardError), capture_(options.capture) {
    if (!options.logFile.empty()) {
        logFile_.open(options.logFile, std::ios::app);
        if (!logFile_) throw std::runtime_error("Cannot open the trace log " + options.logFile.string());
    }
}

result_t HostTracer::RequestRecord(std::uint32_t level, TraceRecord* record, std::size_t capacity) {
    if (!record) return eInvalidArgument;
    if (level == traceRequestEnlarge) {
        // A buffer dropped by an earlier refusal starts afresh.
        void* larger = refuseEnlargement_.load() ? nullptr : std::realloc(record->buffer, capacity ? capacity : 1);
        if (!larger) {
            // A failed realloc leaves the old block allocated, so it is freed here and the
            // caller's record then holds null.
            std::free(record->buffer);
            record->buffer = nullptr;
            return eOutOfMemory;
        }
        record->buffer = static_cast<char*>(larger);
        return sOk;
    }
    if (!Wants(level)) return sFalse;
    // At least one byte is asked for, since malloc(0) may return null and look like a failure.
    record->buffer = static_cast<char*>(std::malloc(capacity ? capacity : 1));
    return record->buffer ? sOk : eOutOfMemory;
}

result_t HostTracer::Emit(char* buffer, std::size_t size) {
    if (!buffer) return eInvalidArgument;
    // The level was checked in RequestRecord and is not checked again.
    WriteToSinks(std::string_view(buffer, size));
    std::free(buffer);
    return sOk;
}

void HostTracer::Write(std::uint32_t level, std::string_view text) {
    if (Wants(level)) WriteToSinks(text);
}

void HostTracer::WriteToSinks(std::string_view text) {
    const bool toLines = standardError_ || logFile_.is_open();
    // Built before locking to hold the lock briefly, so neighbouring lines may carry times
    // slightly out of order.
    const std::string line = toLines ? LinePrefix().append(text).append("\n") : std::string();
    std::lock_guard guard(lock_);
    if (standardError_) std::fwrite(line.data(), 1, line.size(), stderr);
    if (logFile_.is_open()) logFile_.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
    // Kept without the time prefix or the newline.
    if (capture_) captured_.emplace_back(text);
}

std::vector<std::string> HostTracer::Captured() const {
    std::lock_guard guard(lock_);
    return captured_;
}

void HostTracer::ClearCaptured() {
    std::lock_guard guard(lock_);
    captured_.clear();
}

}  // namespace zel::host
