// The daemon holds passwords on their way to the module and the keys of every
// mounted volume (also inside the libraries' cipher contexts, which secret
// memory does not cover), so it never writes a core file and is not
// dumpable: only root may read its memory through /proc or a debugger.
#pragma once

namespace cryptodisk {

// Throws std::system_error when the kernel refuses.
void DisableCoreDumps();

}  // namespace cryptodisk
