#include <pthread.h>

#include <atomic>
#include <new>

#include "win32/synch.h"

namespace {

// The section's state inside the caller's CRITICAL_SECTION. The owner is
// tracked here so that re-entry needs no system call and a leave by a thread
// that does not own the section is recognised and ignored.
struct SectionState {
    pthread_mutex_t mutex;
    std::atomic<pthread_t> owner;
    unsigned long recursion;
};

static_assert(sizeof(SectionState) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(SectionState) <= alignof(CRITICAL_SECTION));

SectionState& StateOf(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<SectionState*>(section->opaque));
}

// Only the owning thread ever finds its own id in `owner`.
bool IsOwnedByCaller(const SectionState& state) {
    return pthread_equal(state.owner.load(std::memory_order_relaxed), pthread_self());
}

void TakeOwnership(SectionState& state) {
    state.owner.store(pthread_self(), std::memory_order_relaxed);
    state.recursion = 1;
}

}  // namespace

ZEL_PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    auto* state = new (section->opaque) SectionState{};
    pthread_mutex_init(&state->mutex, nullptr);
}

ZEL_PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section) {
    SectionState& state = StateOf(section);
    if (IsOwnedByCaller(state)) {
        ++state.recursion;
        return;
    }
    pthread_mutex_lock(&state.mutex);
    TakeOwnership(state);
}

ZEL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    SectionState& state = StateOf(section);
    if (IsOwnedByCaller(state)) {
        ++state.recursion;
        return TRUE;
    }
    if (pthread_mutex_trylock(&state.mutex) != 0) return FALSE;
    TakeOwnership(state);
    return TRUE;
}

ZEL_PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    SectionState& state = StateOf(section);
    if (!IsOwnedByCaller(state)) return;
    if (--state.recursion > 0) return;
    state.owner.store(pthread_t{}, std::memory_order_relaxed);
    pthread_mutex_unlock(&state.mutex);
}

ZEL_PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    SectionState& state = StateOf(section);
    pthread_mutex_destroy(&state.mutex);
    state.~SectionState();
}
