// What a fake format library does when it is called, and what it saw. The
// test reaches the fake's one instance through its export FakeFmifsState.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "win32/fmifs.h"

namespace fake_fmifs {

enum class ArgumentKind { Value, Null, Unreadable };

// One call of the callback procedure.
struct Event {
    DWORD command = 0;
    DWORD data = 0;  // the DWORD (progress) or BYTE (done) the argument points at
    ArgumentKind argument = ArgumentKind::Value;
};

struct Call {
    std::string function;  // "FormatEx2" or "FormatEx"
    std::u16string drive;
    DWORD mediaType = 0;
    std::u16string fileSystem;
    std::u16string label;
    bool quickFormat = false;
    DWORD clusterSize = 0;
    DWORD parametersVersion = 0;  // FormatEx2 only
    DWORD parametersFlags = 0;
    DWORD parametersReserved = 0;
    std::vector<BYTE> answers;  // the callback's answer to each event sent
    std::chrono::steady_clock::time_point entered;
    std::chrono::steady_clock::time_point returned;
};

struct State {
    // Events of the n-th call; calls beyond the script repeat its last entry.
    std::vector<std::vector<Event>> script;
    std::vector<Call> calls;
    // The last error of a call that fails.
    DWORD failureError = ERROR_GEN_FAILURE;
    void Reset() {
        script.clear();
        calls.clear();
        failureError = ERROR_GEN_FAILURE;
    }
};

using StateFunction = State* (*)();

}  // namespace fake_fmifs
