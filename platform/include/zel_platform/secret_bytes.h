// Memory for secrets (passwords, keys, frames that carry them), one kind for
// every component: whole pages of their own, excluded from core dumps, locked
// in memory where RLIMIT_MEMLOCK allows (silently unlocked otherwise), and
// overwritten with zeros before they go back, also when a vector grows.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "win32/base.h"

// Pages for at least `bytes` bytes, zero-filled; null when none are left.
ZEL_PLATFORM_API void* ZelAllocateSecret(std::size_t bytes);
// Zeroes, unlocks and gives back what ZelAllocateSecret gave for `bytes`.
ZEL_PLATFORM_API void ZelReleaseSecret(void* memory, std::size_t bytes);
// Overwrites with zeros; the compiler cannot drop the stores.
ZEL_PLATFORM_API void ZelWipeSecret(void* memory, std::size_t bytes);

// Called with every region ZelReleaseSecret gives back, after it was zeroed and
// before it is unmapped, so that a test can see what is left in it. Null
// (the default) calls nothing.
using ZelSecretReleaseObserver = void (*)(const void* memory, std::size_t bytes);
ZEL_PLATFORM_API void ZelSetSecretReleaseObserver(ZelSecretReleaseObserver observer);

namespace zel::platform {

inline void SecureZero(void* memory, std::size_t bytes) noexcept { ZelWipeSecret(memory, bytes); }

template <class T>
struct SecretAllocator {
    using value_type = T;

    SecretAllocator() noexcept = default;
    template <class U>
    SecretAllocator(const SecretAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* memory = ZelAllocateSecret(count * sizeof(T));
        if (!memory) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t count) noexcept { ZelReleaseSecret(memory, count * sizeof(T)); }

    template <class U>
    bool operator==(const SecretAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose every allocation is secret memory: growth copies into new
// secret pages and zeroes the old ones. clear() and shrinking keep the bytes
// (still secret memory) until Wipe or destruction.
template <class T>
using SecretVector = std::vector<T, SecretAllocator<T>>;
using SecretBytes = SecretVector<unsigned char>;

// Zeroes all that the vector has allocated and empties it.
template <class T>
void Wipe(SecretVector<T>& secret) noexcept {
    if (secret.capacity() != 0) SecureZero(secret.data(), secret.capacity() * sizeof(T));
    secret.clear();
}

}  // namespace zel::platform
