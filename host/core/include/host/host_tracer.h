// The host's tracer service: a level threshold and the sinks a message goes
// to (standard error, a log file, an in-memory capture for tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_object.h"
#include "host/host_options.h"
#include "zel/tracer.h"

namespace zel::host {

class HostTracer final : public HostObject<ITracer> {
public:
    // Throws std::runtime_error when the log file cannot be opened.
    explicit HostTracer(const TraceOptions& options);

    // A wanted level costs one comparison and one allocation; an unwanted one
    // answers sFalse at once. Enlarging a record whose buffer was dropped by a
    // refused enlargement grants a fresh buffer.
    result_t RequestRecord(std::uint32_t level, TraceRecord* record, std::size_t capacity) override;
    result_t Emit(char* buffer, std::size_t size) override;

    // For the host's own messages.
    void Write(std::uint32_t level, std::string_view text);
    bool Wants(std::uint32_t level) const { return level <= level_.load(); }

    void SetLevel(std::uint32_t level) { level_.store(level); }
    // Test seam: while set, enlargement requests are refused.
    void RefuseEnlargement(bool refuse) { refuseEnlargement_.store(refuse); }

    // The captured messages, in order (empty unless capture is on).
    std::vector<std::string> Captured() const;
    void ClearCaptured();

private:
    void WriteToSinks(std::string_view text);

    std::atomic<std::uint32_t> level_;
    std::atomic<bool> refuseEnlargement_{false};
    const bool standardError_;
    const bool capture_;
    mutable std::mutex lock_;
    std::ofstream logFile_;
    std::vector<std::string> captured_;
};

}  // namespace zel::host
