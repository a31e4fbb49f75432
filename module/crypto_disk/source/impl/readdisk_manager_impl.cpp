/*
 * Opens a disk by loading the legacy module on first use, calling its exported functions by name
 * and wrapping the returned handle in a disk object. The inner steps throw, and OpenDisk's method
 * frame turns that into a result code. Loading has to come before any function lookup, because the
 * lookups use the shared module handle. Each opened disk holds a reference to the manager, which
 * keeps the module loaded as long as a disk needs it.
 */
#include "impl/readdisk_manager_impl.h"

#include <algorithm>

#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "frame/win32_result.h"
#include "impl/morvane_disk_impl.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Its address names the file that holds this code.
const char moduleAnchor = 0;

constexpr DWORD initialPathCapacity = 260;
constexpr int pathAttempts = 5;

// The file name of the module that holds this code.
zel::string16_t OwnModuleFileName() {
    HMODULE self = nullptr;
    // The lookup goes by address, so it finds this module whatever its file is called. The
    // reference count stays unchanged, so there is nothing to free afterwards.
    ZEL_CHECK_WIN32(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&moduleAnchor), &self));
    zel::string16_t fileName;
    DWORD capacity = initialPathCapacity;
    // A truncated name is reported with a length equal to the capacity, so only a smaller length
    // proves the name complete. The capacities tried are 260, 520, 1040, 2080 and 4160; a name
    // that does not fit the last one ends in the throw below.
    for (int attempt = 0; attempt < pathAttempts; ++attempt) {
        fileName.assign(capacity, u'\0');
        const DWORD length = GetModuleFileNameW(self, fileName.data(), capacity);
        ZEL_CHECK_WIN32(length != 0);
        if (length < capacity) {
            fileName.resize(length);
            return fileName;
        }
        capacity = std::max(2 * length, initialPathCapacity);
    }
    ZEL_THROW_RESULT(zel::ResultFromWin32Error(ERROR_INSUFFICIENT_BUFFER));
}

zel::string16_t LegacyModulePath() {
    zel::string16_t path = OwnModuleFileName();
    const auto separator = path.find_last_of(u"\\/");
    // Keeps the separator itself: in a name whose last separator is at index 6, the first 7
    // characters stay.
    path.resize(separator == zel::string16_t::npos ? 0 : separator + 1);
    if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
    return path + legacyModuleName;
}

}  // namespace

MorvaneDiskManagerImpl::MorvaneDiskManagerImpl(zel::IServiceLocator* locator)
    : zel::TracerProvider(locator), zel::ServiceLocatorProvider(locator) {}

MorvaneDiskManagerImpl::~MorvaneDiskManagerImpl() {
    // Runs only after the last disk has let go of its manager reference, and a disk closes its
    // handle before that.
    if (module_) FreeLibrary(module_);
}

// Tests by really opening the disk, which is closed again when the local reference goes. A wrong
// password is passed on because it still identifies a legacy disk; every other failure, even a
// module that cannot be loaded, becomes sFalse.
zel::result_t MorvaneDiskManagerImpl::IsLegacyDisk(zel::ConstString16 path, zel::ConstString16 password) {
    zel::Ref<IMorvaneDisk> disk;
    const zel::result_t result = OpenDisk(path, password, disk.Receive());
    if (result == zel::sOk || result == eWrongPassword) return result;
    return zel::sFalse;
}

zel::result_t MorvaneDiskManagerImpl::OpenDisk(zel::ConstString16 path, zel::ConstString16 password,
                                               IMorvaneDisk** disk) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (path.text) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Open legacy disk: " << zel::trace::Quoted(path);
        } else {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Open legacy disk: (null)";
        }
        if (!disk) return zel::eInvalidArgument;
        *disk = nullptr;
        *disk = OpenLegacyDisk(path, password).Detach();
        return zel::sOk;
    });
}

zel::Ref<IMorvaneDisk> MorvaneDiskManagerImpl::OpenLegacyDisk(zel::ConstString16 path, zel::ConstString16 password) {
    ZEL_CHECK(path.text && password.text, "Invalid parameter path or password.");
    LoadModule();
    const std::uint32_t handle = CallOpenDisk(path, password);
    // From here on a failure closes the handle again.
    LegacyDiskHandle openHandle(handle, GetFunction<LegacyCloseDiskFunction>("CloseDisk"));
    // Looked up once the handle has its owner, so a missing export closes the disk on the way out.
    const auto getDiskMetaData = GetFunction<LegacyGetDiskMetaDataFunction>("GetDiskMetaData");
    const auto readDisk = GetFunction<LegacyReadDiskFunction>("ReadDisk");
    // The move empties openHandle, so the handle is closed once, by the new disk or by its failed
    // construction.
    const zel::Ref<MorvaneDiskImpl> opened = zel::MakeObject<MorvaneDiskImpl>(
        ServiceLocator(), zel::Ref<MorvaneDiskManagerImpl>(this), std::move(openHandle), getDiskMetaData, readDisk);
    zel::Ref<IMorvaneDisk> disk;
    ZEL_CHECK_RESULT(opened.QueryInto(disk));
    return disk;
}

std::uint32_t MorvaneDiskManagerImpl::CallOpenDisk(zel::ConstString16 path, zel::ConstString16 password) {
    const auto openDisk = GetFunction<LegacyOpenDiskFunction>("OpenDisk");
    std::uint32_t handle = 0;
    void* buffer = nullptr;
    std::uint32_t bufferSize = 0;
    if (openDisk(path.text, password.text, &handle, &buffer, &bufferSize)) return handle;

    // Read before anything else can touch the thread's last error.
    const DWORD error = GetLastError();
    // The module allocated this buffer, so its own function has to free it.
    if (bufferSize > 0) GetFunction<LegacyFreeMemoryFunction>("MVRFreeMemory")(buffer);
    // The wrong password gets a code of its own, which IsLegacyDisk relies on.
    const zel::result_t result = error == ERROR_WRONG_PASSWORD ? eWrongPassword : zel::ResultFromWin32Error(error);
    if (zel::Failed(result)) ZEL_THROW_RESULT(result, " Original error: ", error);
    return handle;
}

void MorvaneDiskManagerImpl::LoadModule() {
    // The lock covers both test and load, so a second thread waits and then finds the module. A
    // failed load leaves module_ null, and the next open tries again.
    const std::lock_guard guard(moduleLock_);
    if (module_) return;
    const zel::string16_t path = LegacyModulePath();
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Load legacy library: " << zel::trace::Quoted(path);
    module_ = LoadLibraryW(path.c_str());
    ZEL_CHECK_WIN32(module_ != nullptr);
}

template <class Function>
Function MorvaneDiskManagerImpl::GetFunction(const char* name) {
    // Reads module_ without the lock: LoadModule has already returned on this thread, and the
    // value then stays until destruction. The cast is unchecked, so Function must match the
    // export's real signature.
    const FARPROC function = GetProcAddress(module_, name);
    ZEL_CHECK_WIN32(function != nullptr);
    return reinterpret_cast<Function>(function);
}

}  // namespace encryption::file_encryption::crypto_disk
