/*
 * Loads a module with dlopen, resolves its two exports once and forwards calls through the stored
 * function pointers. The constructor either obtains both pointers or throws, which is why the
 * other methods call them without a null check.
 */
#include "host/module_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zel::host {
namespace {

std::string LoaderError() {
    // dlerror hands over the pending message and clears it, so it is read once into a local.
    const char* error = dlerror();
    return error ? error : "unknown reason";
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error("Cannot load the module " + path.string() + ": " + LoaderError());
    getObjectFactory_ = reinterpret_cast<zelGetObjectFactoryFunction>(dlsym(handle_, "zelGetObjectFactory"));
    canUnload_ = reinterpret_cast<zelCanUnloadModuleFunction>(dlsym(handle_, "zelCanUnloadModule"));
    if (!getObjectFactory_ || !canUnload_) {
        // A constructor that throws gets no destructor call, so the handle is closed here.
        dlclose(handle_);
        throw std::runtime_error("The module " + path.string() +
                                 " does not export zelGetObjectFactory and zelCanUnloadModule");
    }
}

ModuleLibrary::~ModuleLibrary() {
    if (canUnload_() == sOk) dlclose(handle_);
}

result_t ModuleLibrary::GetObjectFactory(IServiceLocator* locator, clsid_t classId, IObjectFactory** factory) const {
    if (!factory) return eInvalidArgument;
    *factory = nullptr;
    return getObjectFactory_(locator, classId, factory);
}

result_t ModuleLibrary::CanUnload() const { return canUnload_(); }

}  // namespace zel::host
