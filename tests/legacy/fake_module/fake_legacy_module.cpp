// A stand-in for the legacy module with the five exports, doing what the
// test sets in its behaviour.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "encryption/crypto_disk/legacy_module.h"
#include "fake_legacy_behaviour.h"
#include "win32/base.h"

using encryption::file_encryption::crypto_disk::LegacyDiskMetaData;

namespace {
// The one state that the exports and the test share. The test changes it through the pointer from
// FakeLegacyBehaviourOf, and the next call into the module acts on it.
FakeLegacyBehaviour behaviour;
constexpr std::uint32_t fakeHandle = 77;
}  // namespace

extern "C" {

// Default visibility keeps the export findable by name even when the library is built with hidden
// symbols.
__attribute__((visibility("default"))) FakeLegacyBehaviour* FakeLegacyBehaviourOf() { return &behaviour; }

__attribute__((visibility("default"))) BOOL OpenDisk(const char16_t*, const char16_t*, std::uint32_t* handle,
                                                     void** buffer, std::uint32_t* bufferSize) {
    // A failed open still hands out a buffer, which the caller owns and must return through
    // MVRFreeMemory. It is not counted as an open, so no close is due for it.
    if (behaviour.openError) {
        *buffer = std::malloc(16);
        *bufferSize = 16;
        SetLastError(behaviour.openError);
        return FALSE;
    }
    ++behaviour.opens;
    *handle = fakeHandle;
    return TRUE;
}

__attribute__((visibility("default"))) BOOL GetDiskMetaData(std::uint32_t, LegacyDiskMetaData* metaData) {
    metaData->blockSize = behaviour.blockSize;
    metaData->blockCount = behaviour.blockCount;
    metaData->lastDriveLetter = 'F';
    return TRUE;
}

__attribute__((visibility("default"))) BOOL ReadDisk(std::uint32_t, std::uint64_t firstBlock, std::uint32_t count,
                                                     std::uint32_t* blocksRead, void* buffer) {
    // Asked for 4096 blocks with a limit of 1000, it gives 1000; the switch for empty reads
    // overrides both.
    std::uint32_t given = behaviour.maxBlocksPerRead ? std::min(count, behaviour.maxBlocksPerRead) : count;
    if (behaviour.readGivesNothing) given = 0;
    // The fill follows the absolute block number, so block 257 holds 0x01 whichever read delivers
    // it.
    for (std::uint32_t index = 0; index < given; ++index) {
        std::memset(static_cast<unsigned char*>(buffer) + std::size_t(index) * behaviour.blockSize,
                    static_cast<int>((firstBlock + index) & 0xFF), behaviour.blockSize);
    }
    *blocksRead = given;
    return TRUE;
}

__attribute__((visibility("default"))) BOOL CloseDisk(std::uint32_t) {
    ++behaviour.closes;
    return TRUE;
}

__attribute__((visibility("default"))) void MVRFreeMemory(void* buffer) {
    // Counts calls, including one with a null pointer, which free ignores.
    ++behaviour.frees;
    std::free(buffer);
}

}  // extern "C"
