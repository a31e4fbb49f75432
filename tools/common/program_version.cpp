/*
 * Returns ZEL_VERSION, which must be defined as a string at compile time.
 */
#include "program_version.h"

namespace cryptodisk {

const char* ProgramVersion() { return ZEL_VERSION; }

}  // namespace cryptodisk
