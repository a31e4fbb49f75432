// A format library that plays a script of callback events instead of
// formatting. Built once per set of exports, each in a directory of its own.
#include <sys/mman.h>

#include <algorithm>

#include "fake_fmifs.h"

namespace {

// Shared by the exports of this library and by the test, and kept between calls until the test
// resets it or the library is unloaded.
fake_fmifs::State state;

// A page that cannot be read, for arguments that must not be dereferenced.
void* UnreadablePage() {
    // Mapped on first use and kept from then on. The address is not null, so a callback that
    // merely checks for null and then reads will crash.
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// Builds the argument pointer for one event. The value goes into the caller's dword or byte,
// because the pointer must stay valid after this returns, while the callback reads it.
void* ArgumentFor(const fake_fmifs::Event& event, DWORD& dword, BYTE& byte) {
    switch (event.argument) {
        case fake_fmifs::ArgumentKind::Null:
            return nullptr;
        case fake_fmifs::ArgumentKind::Unreadable:
            return UnreadablePage();
        case fake_fmifs::ArgumentKind::Value:
            break;
    }
    dword = event.data;
    byte = static_cast<BYTE>(event.data);
    // A done event points at one BYTE, other commands at a DWORD: progress 20 yields a pointer to
    // the DWORD 20.
    return event.command == FormatCommandDone ? static_cast<void*>(&byte) : static_cast<void*>(&dword);
}

// Sends the events of this call until the callback answers 0.
[[maybe_unused]] BOOL Play(fake_fmifs::Call call, FormatCallbackProcedure callback) {
    call.entered = std::chrono::steady_clock::now();
    const std::size_t index = state.calls.size();
    // Recorded before the events are played, so a callback can already see the running call. Later
    // changes go through the index, since another call made from a callback could grow the vector
    // and move its entries.
    state.calls.push_back(call);
    std::vector<fake_fmifs::Event> events;
    // With two entries, the fifth call has index 4 and min(4, 1) picks the second. An empty script
    // sends nothing and the call fails.
    if (!state.script.empty()) events = state.script[std::min(index, state.script.size() - 1)];
    bool succeeded = false;
    for (const fake_fmifs::Event& event : events) {
        DWORD dword = 0;
        BYTE byte = 0;
        void* argument = ArgumentFor(event, dword, byte);
        const BYTE answer = callback(event.command, event.command == FormatCommandDone ? 1 : 4, argument);
        state.calls[index].answers.push_back(answer);
        if (event.command == FormatCommandDone) succeeded = event.data != 0;
        if (!answer) break;
    }
    state.calls[index].returned = std::chrono::steady_clock::now();
    // Set after the callbacks have run, so that nothing they do can replace the error the caller
    // reads.
    if (!succeeded) SetLastError(state.failureError);
    return succeeded ? TRUE : FALSE;
}

}  // namespace

// Exported with C linkage, so the test can look it up by its plain name.
extern "C" __attribute__((visibility("default"))) fake_fmifs::State* FakeFmifsState() { return &state; }

#ifdef FAKE_FMIFS_FORMAT_EX2
ZEL_PLATFORM_API BOOL FormatEx2(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem,
                                const FormatEx2Parameters* parameters, FormatCallbackProcedure callback) {
    fake_fmifs::Call call;
    call.function = "FormatEx2";
    // The strings are copied, because the caller's pointers need not outlive the call.
    call.drive = drive;
    call.mediaType = mediaType;
    call.fileSystem = fileSystem;
    call.label = parameters->label;
    call.quickFormat = (parameters->flags & FormatEx2FlagQuick) != 0;
    call.clusterSize = parameters->clusterSize;
    call.parametersVersion = parameters->version;
    call.parametersFlags = parameters->flags;
    call.parametersReserved = parameters->reserved;
    return Play(call, callback);
}
#endif

#ifdef FAKE_FMIFS_FORMAT_EX
ZEL_PLATFORM_API BOOL FormatEx(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem, LPCWSTR label, BOOL quickFormat,
                               DWORD clusterSize, FormatCallbackProcedure callback) {
    // The three parameters fields stay zero here, as this call has no parameter block.
    fake_fmifs::Call call;
    call.function = "FormatEx";
    call.drive = drive;
    call.mediaType = mediaType;
    call.fileSystem = fileSystem;
    call.label = label;
    call.quickFormat = quickFormat != FALSE;
    call.clusterSize = clusterSize;
    return Play(call, callback);
}
#endif
