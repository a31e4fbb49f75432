// The hydration function of a system with cloud files; the test sets its
// answer and reads how often it ran.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) std::int32_t fakeHydrationResult = 0;
__attribute__((visibility("default"))) int fakeHydrationCalls = 0;

__attribute__((visibility("default"))) std::int32_t CfHydratePlaceholder(void*, long long offset, long long length,
                                                                         unsigned flags, void* overlapped) {
    ++fakeHydrationCalls;
    if (offset != 0 || length != -1 || flags != 0 || overlapped) return static_cast<std::int32_t>(0x80070057);
    return fakeHydrationResult;
}
}
