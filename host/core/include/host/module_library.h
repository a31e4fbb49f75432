// A module loaded with dlopen and its two exports.
#pragma once

#include <filesystem>

#include "zel/object.h"

namespace zel::host {

class ModuleLibrary final {
public:
    // Throws std::runtime_error naming the path and the loader's reason when
    // the module cannot be loaded or lacks an export.
    explicit ModuleLibrary(const std::filesystem::path& path);
    // Unloads the module only when it answers that it can be unloaded; a
    // module with live objects stays loaded, so that they remain callable.
    ~ModuleLibrary();

    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    result_t GetObjectFactory(IServiceLocator* locator, clsid_t classId, IObjectFactory** factory) const;
    result_t CanUnload() const;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    zelGetObjectFactoryFunction getObjectFactory_ = nullptr;
    zelCanUnloadModuleFunction canUnload_ = nullptr;
};

}  // namespace zel::host
