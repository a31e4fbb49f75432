/*
 * Provides the Windows library calls on top of dlopen. A module handle is the load address of a
 * shared object, and the loader counts for each address the references that callers hold. Names
 * are resolved to a file without regard to case, either in the directory they give or in the
 * system library directory. The object that contains this code answers to the kernel32 and ntdll
 * names and is never counted or unloaded. Other calls take a short-lived dlopen reference to keep
 * a module in place while they inspect it.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "win32/drive_map.h"
#include "win32/library.h"
#include "win32/unicode.h"

namespace zel::platform {
namespace {

std::u16string LowerCase(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& unit : lower) unit = ZelCharLower(unit);
    return lower;
}

bool IsLayerName(std::u16string_view name) {
    // Only bare names match; one with a directory is looked up as a file.
    const std::u16string lower = LowerCase(name);
    return lower == u"kernel32.dll" || lower == u"kernel32" || lower == u"ntdll.dll" || lower == u"ntdll";
}

// The load address of the object behind a dlopen handle.
void* BaseOfHandle(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    Dl_info info{};
    // The address of the dynamic section lies inside the object, so dladdr finds its base.
    // `l_addr` would not do, as it is an offset that is 0 for a program at a fixed address.
    if (!dladdr(map->l_ld, &info)) return nullptr;
    return info.dli_fbase;
}

// dlopen handles added by the layer, closed when the object goes.
struct DlHandle {
    // Owned, and null is allowed. Do not copy the struct, as both copies would close the handle;
    // to give the handle away, put null in its place.
    void* handle;
    ~DlHandle() {
        if (handle) dlclose(handle);
    }
};

std::optional<std::string> DirectoryToPosix(std::u16string_view directory) {
    // A leading slash marks a POSIX directory; anything else is translated as a Windows path.
    if (!directory.empty() && directory[0] == u'/') return Utf16ToUtf8(directory);
    return WindowsPathToPosix(directory);
}

// The entry of `directory` named `fileName` compared without case.
std::optional<std::string> FindWithoutCase(const std::string& directory, std::u16string_view fileName) {
    const std::u16string wanted = LowerCase(fileName);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(directory.c_str()), closedir);
    if (!listing) return std::nullopt;
    while (const dirent* entry = readdir(listing.get())) {
        const auto name = Utf8ToUtf16(entry->d_name);
        // Names that are not valid UTF-8 are passed over. If several names differ only in case,
        // the first one listed wins.
        if (name && LowerCase(*name) == wanted) return directory + "/" + entry->d_name;
    }
    return std::nullopt;
}

class LibraryLoader final {
public:
    static LibraryLoader& Instance() {
        static LibraryLoader loader;
        return loader;
    }

    void* LayerBase() const { return layerBase_; }

    // The shared object a library name stands for; ERROR_MOD_NOT_FOUND otherwise.
    std::optional<std::string> Resolve(std::u16string_view name) {
        std::u16string fileName(name);
        std::u16string directory;
        const auto separator = fileName.find_last_of(u"\\/");
        if (separator != fileName.npos) {
            // A separator at the very start is kept, so "/a.dll" looks in "/" and not in an empty
            // directory.
            directory = fileName.substr(0, separator == 0 ? 1 : separator);
            fileName.erase(0, separator + 1);
        }
        // Done after the directory is cut off, so its dots do not count: "/opt/v1.2/Foo" looks for
        // "Foo.dll".
        if (fileName.find(u'.') == fileName.npos) fileName += u".dll";
        std::optional<std::string> posixDirectory;
        if (separator == std::u16string::npos) {
            std::lock_guard guard(lock_);
            // A bare name is sought only here, not along dlopen's search path. The copy lets the
            // directory be read without the lock.
            posixDirectory = systemDirectory_;
        } else {
            posixDirectory = DirectoryToPosix(directory);
        }
        auto found = posixDirectory ? FindWithoutCase(*posixDirectory, fileName) : std::nullopt;
        if (!found) SetLastError(ERROR_MOD_NOT_FOUND);
        return found;
    }

    // Loads and unloads take turns: the loader's own lock orders them, but a
    // thread sanitizer does not see it and takes a second load's read of the
    // new object for a race with the first load that made it.
    HMODULE Load(const std::string& path) {
        std::lock_guard turn(loading_);
        // RTLD_NOW reports missing symbols here and not at a first call; RTLD_LOCAL keeps the
        // library's symbols from serving others loaded later.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        return Keep(handle);
    }

    // Records one reference held through `handle`; returns the module.
    HMODULE Keep(void* handle) {
        void* base = BaseOfHandle(handle);
        if (!base) {
            // Keep owns `handle` from the moment it is called, so it also closes it on failure.
            dlclose(handle);
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return nullptr;
        }
        std::lock_guard guard(lock_);
        Reference& reference = references_[base];
        // dlopen returns the same handle for an object that is already loaded, so one handle and a
        // count describe all the references.
        reference.handle = handle;
        ++reference.count;
        return base;
    }

    bool Free(HMODULE module) {
        // Loading the layer by name adds no count, so freeing it takes none away.
        if (module == layerBase_) return true;
        void* handle;
        {
            std::lock_guard guard(lock_);
            auto found = references_.find(module);
            if (found == references_.end()) return false;
            handle = found->second.handle;
            // Each Free gives back one dlopen reference; the entry goes with the last, after which
            // the address is no longer a module here.
            if (--found->second.count == 0) references_.erase(found);
        }
        // `lock_` is released by now. dlclose may run a library's destructors, which may call the
        // loader again, and `lock_` is not recursive. Load takes `loading_` before `lock_`, so
        // taking them nested the other way round could deadlock.
        std::lock_guard turn(loading_);
        dlclose(handle);
        return true;
    }

    // A fresh dlopen reference on a loaded module, or null when `module`
    // is not the base of a loaded object.
    void* Reopen(HMODULE module) {
        Dl_info info{};
        // dladdr accepts any address inside an object, so the base is compared to refuse pointers
        // into the middle.
        if (!module || !dladdr(module, &info) || info.dli_fbase != module) return nullptr;
        if (module == ProgramBase()) return dlopen(nullptr, RTLD_LAZY);
        // RTLD_NOLOAD adds a reference only if the object is still loaded and never loads it anew.
        // The caller has to close the result.
        return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    }

    void* ProgramBase() {
        DlHandle program{dlopen(nullptr, RTLD_LAZY)};
        return program.handle ? BaseOfHandle(program.handle) : nullptr;
    }

    std::optional<std::string> FileName(HMODULE module) {
        if (module == ProgramBase()) {
            std::error_code error;
            // dladdr may report the program under the name it was started with, which need not be
            // a path, so the kernel's link is read.
            auto program = std::filesystem::read_symlink("/proc/self/exe", error);
            if (error) return std::nullopt;
            return program.string();
        }
        Dl_info info{};
        if (!dladdr(module, &info) || info.dli_fbase != module || !info.dli_fname || !*info.dli_fname) {
            return std::nullopt;
        }
        std::error_code error;
        auto path = std::filesystem::absolute(info.dli_fname, error);
        if (error) return std::nullopt;
        return path.lexically_normal().string();
    }

    bool SetSystemDirectory(std::optional<std::string> directory) {
        std::lock_guard guard(lock_);
        // No directory means going back to the one that holds this layer.
        systemDirectory_ = directory ? std::move(*directory) : defaultDirectory_;
        return true;
    }

private:
    struct Reference {
        void* handle = nullptr;
        std::size_t count = 0;
    };

    LibraryLoader() {
        Dl_info info{};
        // The address of a function of this layer finds the layer's own object; its directory
        // becomes the default for bare names.
        if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info)) {
            layerBase_ = info.dli_fbase;
            std::error_code error;
            const auto path = std::filesystem::absolute(info.dli_fname, error);
            defaultDirectory_ = path.lexically_normal().parent_path().string();
        }
        systemDirectory_ = defaultDirectory_;
    }

    void* layerBase_ = nullptr;
    std::string defaultDirectory_;
    // Guards `systemDirectory_` and `references_`. The layer's base and the default directory are
    // set only in the constructor.
    std::mutex lock_;
    std::recursive_mutex loading_;  // a library's constructor may load another
    std::string systemDirectory_;
    std::map<void*, Reference> references_;
};

// Small values are numbers passed in place of a pointer and must not be read as text; null counts
// as one too.
bool IsOrdinal(LPCSTR procName) { return reinterpret_cast<std::uintptr_t>(procName) <= 0xFFFF; }

}  // namespace
}  // namespace zel::platform

using zel::platform::DlHandle;
using zel::platform::LibraryLoader;

ZEL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        LibraryLoader& loader = LibraryLoader::Instance();
        if (zel::platform::IsLayerName(fileName)) return loader.LayerBase();
        const auto path = loader.Resolve(fileName);
        return path ? loader.Load(*path) : nullptr;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

ZEL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    LibraryLoader& loader = LibraryLoader::Instance();
    // Holds the module while it is searched. The reference ends on return, so the symbol is valid
    // only as long as the caller keeps the module loaded.
    DlHandle handle{loader.Reopen(module)};
    if (!handle.handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (zel::platform::IsOrdinal(procName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(handle.handle, procName);
    Dl_info info{};
    // dlsym also searches the libraries a module depends on; those are not its exports.
    if (!symbol || !dladdr(symbol, &info) || info.dli_fbase != module) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

ZEL_PLATFORM_API BOOL FreeLibrary(HMODULE module) {
    if (LibraryLoader::Instance().Free(module)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

namespace {

// A dlopen reference on the loaded module that `moduleName` names, its way.
void* OpenLoaded(DWORD flags, LPCWSTR moduleName) {
    LibraryLoader& loader = LibraryLoader::Instance();
    // Null means the program, even together with the from-address flag.
    if (!moduleName) return dlopen(nullptr, RTLD_LAZY);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info{};
        // With this flag the argument is an address inside some module, not a string.
        if (!dladdr(moduleName, &info)) return nullptr;
        return loader.Reopen(info.dli_fbase);
    }
    if (zel::platform::IsLayerName(moduleName)) return loader.Reopen(loader.LayerBase());
    const auto path = loader.Resolve(moduleName);
    // A file that exists but is not loaded gives null; asking for a module never loads it.
    return path ? dlopen(path->c_str(), RTLD_LAZY | RTLD_NOLOAD) : nullptr;
}

}  // namespace

ZEL_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    if (!module) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    try {
        DlHandle handle{OpenLoaded(flags, moduleName)};
        if (!handle.handle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        LibraryLoader& loader = LibraryLoader::Instance();
        const bool addReference = !(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN));
        void* base = zel::platform::BaseOfHandle(handle.handle);
        if (addReference && base != loader.LayerBase()) {
            // Keep takes over the handle, and the null left behind stops the destructor from
            // closing it. Otherwise the handle is closed on return and the caller's count stays as
            // it was.
            base = loader.Keep(std::exchange(handle.handle, nullptr));
        }
        if (!base) return FALSE;
        *module = base;
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

ZEL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    HMODULE module = nullptr;
    // On failure `module` stays null and the last error is set. On success no reference was added,
    // so the caller must not free the module for it.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName, &module);
    return module;
}

ZEL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    try {
        LibraryLoader& loader = LibraryLoader::Instance();
        const auto posix = loader.FileName(module ? module : loader.ProgramBase());
        if (!posix) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        const auto windows = zel::platform::PosixPathToWindows(*posix);
        if (!windows) return 0;
        if (!fileName || size == 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // Cuts the path to fit instead of reporting the size needed: with size 4, a path of 10
        // units yields 3 units and the zero, and returns 4.
        const std::size_t copied = std::min<std::size_t>(windows->size(), size - 1);
        std::copy_n(windows->begin(), copied, fileName);
        fileName[copied] = u'\0';
        if (copied < windows->size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        return static_cast<DWORD>(copied);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

ZEL_PLATFORM_API BOOL ZelSetSystemLibraryDirectory(LPCWSTR directory) {
    try {
        if (!directory) return LibraryLoader::Instance().SetSystemDirectory(std::nullopt);
        auto posix = zel::platform::DirectoryToPosix(directory);
        std::error_code error;
        // Checked before anything is stored, so a bad directory leaves the current one in use. A
        // change affects later look-ups only.
        if (!posix || !std::filesystem::is_directory(*posix, error)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        return LibraryLoader::Instance().SetSystemDirectory(std::move(posix));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
