// What a Host is created with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "zel/tracer.h"

namespace zel::host {

struct HostOptions;

namespace testing {
// Defined only in zel_host_testing, which tests and benchmarks link and the
// programs never do (host/testing/include/host/testing/test_password_cost.h).
void UseTestPasswordCost(HostOptions& options);
}  // namespace testing

// The least work of one password derivation of the crypto service
// (host/crypto/README.md). The parameters are part of the container format:
// a key derived at another cost opens no container made at this one.
struct PasswordCost {
    std::uint32_t argon2MemoryKiB = 64 * 1024;
    std::uint32_t argon2MinimumPasses = 4;
    std::uint32_t argon2Lanes = 4;
    std::uint32_t pbkdf2MinimumIterations = 600000;
};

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
    // or ~/.local/state/cryptodisk. Created (mode 0700) when missing; an
    // existing one that another user owns or may write to is refused.
    std::filesystem::path stateDirectory;
    // Refuse also a state directory that anyone but its owner may enter (a
    // service that keeps the record of every user's wrong passwords).
    bool privateStateDirectory = false;
    TraceOptions trace;
    // How long an idle worker thread of the task launcher waits for work.
    std::chrono::milliseconds idleWorkerTimeout{10000};

    // Always the full cost, except in the hosts of tests.
    const PasswordCost& PasswordDerivationCost() const { return passwordCost_; }

private:
    friend void testing::UseTestPasswordCost(HostOptions& options);
    PasswordCost passwordCost_;
};

}  // namespace zel::host
