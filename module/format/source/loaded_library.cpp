/*
 * Ties a Win32 module handle to the lifetime of an object, so function pointers obtained through
 * Find rely on that object staying alive.
 */
#include "format/loaded_library.h"

#include "frame/check.h"

namespace encryption::file_encryption::common::detail {

LoadedLibrary::LoadedLibrary(const char16_t* name) : module_(LoadLibraryW(name)) {
    // Throwing here means the destructor never runs, so FreeLibrary is not reached with a null
    // handle.
    ZEL_CHECK_WIN32(module_ != nullptr, "Can't load ", zel::trace::Quoted(name), ".");
}

LoadedLibrary::~LoadedLibrary() { FreeLibrary(module_); }

FARPROC LoadedLibrary::Find(const char* exportName) const { return GetProcAddress(module_, exportName); }

}  // namespace encryption::file_encryption::common::detail
