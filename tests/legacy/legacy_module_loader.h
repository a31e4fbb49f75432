// The legacy module loaded by its full path, with its five exports.
#pragma once

#include <stdexcept>

#include "encryption/crypto_disk/legacy_module.h"
#include "legacy_test_disk.h"
#include "win32/library.h"

namespace legacy_test {

using encryption::file_encryption::crypto_disk::LegacyDiskMetaData;

// Loads the legacy module and resolves its exports into typed function pointers that tests call
// like members. The constructor throws if the library or an export is not found, so a finished
// object has every pointer set. The pointers hold only while the object lives, since its
// destructor frees the library.
class LegacyModule {
public:
    LegacyModule() {
        module_ = LoadLibraryW(WindowsPathOf(LEGACY_MODULE_PATH).c_str());
        if (!module_) throw std::runtime_error("legacy module not loadable");
        openDisk = Get<LegacyOpenDiskFunction>("OpenDisk");
        getDiskMetaData = Get<LegacyGetDiskMetaDataFunction>("GetDiskMetaData");
        readDisk = Get<LegacyReadDiskFunction>("ReadDisk");
        closeDisk = Get<LegacyCloseDiskFunction>("CloseDisk");
        freeMemory = Get<LegacyFreeMemoryFunction>("MVRFreeMemory");
    }
    ~LegacyModule() { FreeLibrary(module_); }

    LegacyOpenDiskFunction openDisk;
    LegacyGetDiskMetaDataFunction getDiskMetaData;
    LegacyReadDiskFunction readDisk;
    LegacyCloseDiskFunction closeDisk;
    LegacyFreeMemoryFunction freeMemory;

private:
    // The cast is unchecked: Function must match the export's real signature. A missing export's
    // name becomes the exception text.
    template <class Function>
    Function Get(const char* name) {
        const FARPROC function = GetProcAddress(module_, name);
        if (!function) throw std::runtime_error(name);
        return reinterpret_cast<Function>(function);
    }
    HMODULE module_;
};

}  // namespace legacy_test
