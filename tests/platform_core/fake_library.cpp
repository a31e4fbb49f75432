#include <cstring>

extern "C" __attribute__((visibility("default"))) int FakeLibraryAnswer() { return 42; }

// Uses the C library, so that its exports are within reach of dlsym on this
// library's handle.
extern "C" __attribute__((visibility("default"))) unsigned long FakeLibraryLength(const char* text) {
    return std::strlen(text);
}
