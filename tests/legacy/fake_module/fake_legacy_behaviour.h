// What the tests' stand-in for the legacy module does, set through its extra
// export FakeLegacyBehaviourOf. Every block i holds the byte i & 0xFF.
#pragma once

#include <cstdint>

struct FakeLegacyBehaviour {
    std::uint32_t blockSize = 512;
    std::uint64_t blockCount = 8;
    std::uint32_t openError = 0;         // OpenDisk fails with it when not 0
    std::uint32_t maxBlocksPerRead = 0;  // ReadDisk gives at most this many (0: as asked)
    bool readGivesNothing = false;       // ReadDisk succeeds with 0 blocks
    int opens = 0;
    int closes = 0;
    int frees = 0;
};

extern "C" {
using FakeLegacyBehaviourFunction = FakeLegacyBehaviour* (*)();
}
