// The version of the programs, as the build names it.
#pragma once

namespace cryptodisk {

// "0.1.0"
const char* ProgramVersion();

}  // namespace cryptodisk
