// A system library loaded by name for as long as the object lives.
#pragma once

#include "win32/library.h"

namespace encryption::file_encryption::common::detail {

class LoadedLibrary final {
public:
    // Loads `name` through LoadLibraryW; throws CheckResultFailedException
    // with the mapped last error when it cannot be loaded.
    explicit LoadedLibrary(const char16_t* name);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    // The export's address, or null with the last error set (GetProcAddress).
    FARPROC Find(const char* exportName) const;

private:
    HMODULE module_;
};

}  // namespace encryption::file_encryption::common::detail
