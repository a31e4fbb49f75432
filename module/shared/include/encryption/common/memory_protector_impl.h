// MemoryProtectorImpl: IMemoryProtector over the system's in-process memory
// protection, "Crypt32.dll" when it offers both functions, else the pair of
// "Advapi32.dll". The back end is chosen once, at construction.
#pragma once

#include <memory>

#include "encryption/common/memory_protector.h"
#include "frame/object.h"
#include "win32/library.h"

namespace encryption::file_encryption {
namespace detail {

// One back end: a loaded library and its protect and unprotect functions.
class MemoryProtector {
public:
    MemoryProtector(zel::IServiceLocator* locator, zel::ITracer* tracer) : locator_(locator), tracer_(tracer) {}
    virtual ~MemoryProtector();
    MemoryProtector(const MemoryProtector&) = delete;
    MemoryProtector& operator=(const MemoryProtector&) = delete;

    // Loads the library and finds both functions; 0 or the mapped system error
    // (traced at 300).
    virtual zel::result_t InternalSafeLoad() = 0;
    // Both raise 0x8000004B with the system's cause in the message.
    virtual void Protect(const zel::MutableByteRange& range, std::uint32_t flags) = 0;
    virtual void Unprotect(const zel::MutableByteRange& range, std::uint32_t flags) = 0;

    // InternalSafeLoad, raising its failure.
    void Load();

protected:
    // Loads `libraryName`; on failure traces under `operation` and returns the code.
    zel::result_t LoadLibraryNamed(const char* operation, const char16_t* libraryName);
    // The export `name`, or null with the code in *result (traced).
    FARPROC FindFunction(const char* operation, const char* name, zel::result_t* result);
    zel::ITracer* Tracer() const { return tracer_.Get(); }

private:
    void TraceFailure(const char* operation, const std::string& expression, zel::result_t result, int line);

    zel::Ref<zel::IServiceLocator> locator_;
    zel::Ref<zel::ITracer> tracer_;
    HMODULE library_ = nullptr;
};

}  // namespace detail

class MemoryProtectorImpl : public IMemoryProtector, public zel::HostServiceProviders {
public:
    using Interfaces = zel::Interfaces<IMemoryProtector>;

    // Raises the second back end's load failure when neither can be used.
    explicit MemoryProtectorImpl(zel::IServiceLocator* locator);

    zel::result_t ProtectMemory(const zel::MutableByteRange* range, std::uint32_t flags) override;
    zel::result_t UnprotectMemory(const zel::MutableByteRange* range, std::uint32_t flags) override;

protected:
    ~MemoryProtectorImpl();

private:
    std::unique_ptr<detail::MemoryProtector> backEnd_;
};

}  // namespace encryption::file_encryption
