// Secret memory is mapped by the page so that the core dump exclusion and the
// lock apply to it alone: a heap page would share both with ordinary objects
// and keep the flag after free.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "zel_platform/secret_bytes.h"

namespace {

std::atomic<ZelSecretReleaseObserver> releaseObserver{nullptr};

std::size_t PageSize() {
    static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t MappedBytes(std::size_t bytes) {
    const std::size_t page = PageSize();
    if (bytes == 0) return page;
    if (bytes > static_cast<std::size_t>(-1) - page) return 0;
    return (bytes + page - 1) / page * page;
}

}  // namespace

ZEL_PLATFORM_API void* ZelAllocateSecret(std::size_t bytes) {
    const std::size_t mapped = MappedBytes(bytes);
    if (mapped == 0) return nullptr;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    ::madvise(memory, mapped, MADV_DONTDUMP);
    // Beyond RLIMIT_MEMLOCK the pages stay unlocked: still zeroed and out of core dumps.
    ::mlock(memory, mapped);
    return memory;
}

ZEL_PLATFORM_API void ZelReleaseSecret(void* memory, std::size_t bytes) {
    if (!memory) return;
    const std::size_t mapped = MappedBytes(bytes);
    ::explicit_bzero(memory, mapped);
    if (const ZelSecretReleaseObserver observer = releaseObserver.load()) observer(memory, mapped);
    ::munlock(memory, mapped);
    ::munmap(memory, mapped);
}

ZEL_PLATFORM_API void ZelWipeSecret(void* memory, std::size_t bytes) {
    if (memory && bytes) ::explicit_bzero(memory, bytes);
}

ZEL_PLATFORM_API void ZelSetSecretReleaseObserver(ZelSecretReleaseObserver observer) { releaseObserver = observer; }
