// What a Host is created with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "zel/tracer.h"

namespace zel::host {

struct TraceOptions {
    // Messages up to this level are wanted (300 failures, 700 course, 800 detail).
    std::uint32_t level = traceLevelFailure;
    bool standardError = false;
    std::filesystem::path logFile;  // empty: no log file
    bool capture = false;           // keep the messages for HostTracer::Captured
};

struct HostOptions {
    // The module to load; empty: libzel_crypto_disk.so beside libzel_host.so.
    std::filesystem::path modulePath;
    // A host without a module offers only its own services.
    bool loadModule = true;
    // Where services keep persistent state; empty: $XDG_STATE_HOME/cryptodisk
    // or ~/.local/state/cryptodisk. Created (mode 0700) when missing.
    std::filesystem::path stateDirectory;
    TraceOptions trace;
    // How long an idle worker thread of the task launcher waits for work.
    std::chrono::milliseconds idleWorkerTimeout{10000};
};

}  // namespace zel::host
