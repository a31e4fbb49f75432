/*
 * Encrypts and decrypts memory in place through system functions looked up at run time.
 * MemoryProtectorImpl picks a back end once, in its constructor: Crypt32.dll if it loads
 * completely, otherwise Advapi32.dll. Each call then checks the range and passes it on to that
 * back end. The back ends share the loading, lookup and tracing code of detail::MemoryProtector
 * and differ in the functions they call and in how those report errors.
 */
#include "encryption/common/memory_protector_impl.h"

#include <string>

#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "frame/win32_result.h"
#include "win32/memory_protection.h"

namespace encryption::file_encryption {
namespace detail {

// Also covers a load that stopped halfway: the library may be open although one of its functions
// wasn't found.
MemoryProtector::~MemoryProtector() {
    if (library_) FreeLibrary(library_);
}

// The throwing form of InternalSafeLoad, for a caller that has no other back end left to try.
void MemoryProtector::Load() { ZEL_CHECK_RESULT(InternalSafeLoad()); }

// `line` comes from the caller, so that the trace points to the call that failed and not to this
// helper.
void MemoryProtector::TraceFailure(const char* operation, const std::string& expression, zel::result_t result,
                                   int line) {
    ZEL_TRACE(tracer_, zel::traceLevelFailure) << operation << " " << expression << " failed: "
                                               << zel::trace::Result{result} << " at " << ZEL_SOURCE_FILE << ":"
                                               << line;
}

zel::result_t MemoryProtector::LoadLibraryNamed(const char* operation, const char16_t* libraryName) {
    library_ = LoadLibraryW(libraryName);
    if (library_) return zel::sOk;
    // Read before tracing, since the calls made there could change the thread's last error.
    const zel::result_t result = zel::ResultFromLastError();
    TraceFailure(operation, "LoadLibraryW(\"" + std::string(zel::trace::ToUtf8(libraryName)) + "\")", result,
                 __LINE__);
    return result;
}

// Sets `*result` on success as well, so callers can reuse one variable for several lookups.
FARPROC MemoryProtector::FindFunction(const char* operation, const char* name, zel::result_t* result) {
    FARPROC function = GetProcAddress(library_, name);
    *result = zel::sOk;
    if (!function) {
        *result = zel::ResultFromLastError();
        TraceFailure(operation, "GetProcAddress(\"" + std::string(name) + "\")", *result, __LINE__);
    }
    return function;
}

}  // namespace detail

namespace {

// The system functions take a 32-bit length: 0xFFFFFFFF bytes still pass, whereas one more would
// be cast to 0. The order of the ends is tested before the size is computed from them. An empty
// range is accepted, and a multiple of the cipher's block size is left to the caller.
zel::result_t CheckRange(const zel::MutableByteRange* range) {
    if (!range || range->end < range->begin || range->Size() > 0xFFFFFFFFu) return zel::eInvalidArgument;
    return zel::sOk;
}

// These functions return a BOOL, and the reason for a failure has to be fetched with GetLastError.
class MemoryProtectorCrypt32 final : public detail::MemoryProtector {
public:
    using MemoryProtector::MemoryProtector;

    zel::result_t InternalSafeLoad() override {
        static constexpr char operation[] =
            "encryption::file_encryption::`anonymous-namespace'::MemoryProtectorCrypt32::InternalSafeLoad";
        zel::result_t result = LoadLibraryNamed(operation, u"Crypt32.dll");
        if (zel::Failed(result)) return result;
        protect_ = reinterpret_cast<CryptProtectMemoryFunction>(FindFunction(operation, "CryptProtectMemory", &result));
        if (zel::Failed(result)) return result;
        unprotect_ =
            reinterpret_cast<CryptProtectMemoryFunction>(FindFunction(operation, "CryptUnprotectMemory", &result));
        return result;
    }
    void Protect(const zel::MutableByteRange& range, std::uint32_t flags) override { Execute(protect_, range, flags); }
    void Unprotect(const zel::MutableByteRange& range, std::uint32_t flags) override {
        Execute(unprotect_, range, flags);
    }

private:
    static void Execute(CryptProtectMemoryFunction function, const zel::MutableByteRange& range, std::uint32_t flags) {
        if (!function(range.begin, static_cast<DWORD>(range.Size()), flags)) {
            // Saved first, because building the exception could overwrite it.
            const DWORD error = GetLastError();
            ZEL_THROW_RESULT(zel::eUnspecified, "GetLastError=", error);
        }
    }

    CryptProtectMemoryFunction protect_ = nullptr;
    CryptProtectMemoryFunction unprotect_ = nullptr;
};

// SystemFunction040 and SystemFunction041 are the export names of RtlEncryptMemory and
// RtlDecryptMemory. They return their NTSTATUS directly, so GetLastError plays no part here.
class MemoryProtectorAdvapi32 final : public detail::MemoryProtector {
public:
    using MemoryProtector::MemoryProtector;

    zel::result_t InternalSafeLoad() override {
        static constexpr char operation[] =
            "encryption::file_encryption::`anonymous-namespace'::MemoryProtectorAdvapi32::InternalSafeLoad";
        zel::result_t result = LoadLibraryNamed(operation, u"Advapi32.dll");
        if (zel::Failed(result)) return result;
        protect_ = reinterpret_cast<SystemFunction040Function>(FindFunction(operation, "SystemFunction040", &result));
        if (zel::Failed(result)) return result;
        unprotect_ = reinterpret_cast<SystemFunction040Function>(FindFunction(operation, "SystemFunction041", &result));
        return result;
    }
    void Protect(const zel::MutableByteRange& range, std::uint32_t flags) override { Execute(protect_, range, flags); }
    void Unprotect(const zel::MutableByteRange& range, std::uint32_t flags) override {
        Execute(unprotect_, range, flags);
    }

private:
    static void Execute(SystemFunction040Function function, const zel::MutableByteRange& range, std::uint32_t flags) {
        const NTSTATUS status = function(range.begin, static_cast<ULONG>(range.Size()), flags);
        if (status != STATUS_SUCCESS) ZEL_THROW_RESULT(zel::eUnspecified, "NTSTATUS=", status);
    }

    SystemFunction040Function protect_ = nullptr;
    SystemFunction040Function unprotect_ = nullptr;
};

}  // namespace

// Throws if neither library can be used, so a constructed object has a back end, and the methods
// below use it without a null check.
MemoryProtectorImpl::MemoryProtectorImpl(zel::IServiceLocator* locator) : zel::HostServiceProviders(locator) {
    auto crypt32 = std::make_unique<MemoryProtectorCrypt32>(locator, Tracer());
    if (crypt32->InternalSafeLoad() == zel::sOk) {
        backEnd_ = std::move(crypt32);
        return;
    }
    // Destroys the failed back end, and with it any library it had opened, before the next one is
    // loaded.
    crypt32.reset();
    auto advapi32 = std::make_unique<MemoryProtectorAdvapi32>(locator, Tracer());
    advapi32->Load();
    backEnd_ = std::move(advapi32);
}

MemoryProtectorImpl::~MemoryProtectorImpl() = default;

// Overwrites the caller's bytes. The same flags have to be given to UnprotectMemory to get them
// back.
zel::result_t MemoryProtectorImpl::ProtectMemory(const zel::MutableByteRange* range, std::uint32_t flags) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_RESULT(CheckRange(range));
        backEnd_->Protect(*range, flags);
    });
}

zel::result_t MemoryProtectorImpl::UnprotectMemory(const zel::MutableByteRange* range, std::uint32_t flags) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_RESULT(CheckRange(range));
        backEnd_->Unprotect(*range, flags);
    });
}

}  // namespace encryption::file_encryption
