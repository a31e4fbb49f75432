/*
 * Stores kernel objects in numbered slots and gives out handles that name a slot and its
 * generation. Closing a handle puts its slot on a free list, and the next registration reuses it
 * under a higher generation, so the old handle no longer matches. One lock guards slots and free
 * list, while objects leave as shared pointers and are used outside it.
 */
#include "zel_platform/handle_table.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zel::platform {
namespace {

// Handle values: (generation << 32) | ((slot + 1) << 2). The low two bits are
// always 0, so no handle equals null or a pseudo handle (-1, -2).
constexpr std::uint64_t slotShift = 2;
constexpr std::uint64_t slotMask = 0xFFFFFFFFu;
// Keeps (slot + 1) << 2 within the low 32 bits: the highest value is 0x7FFFFFFC.
constexpr std::size_t maximumSlots = (std::size_t{1} << 29) - 1;

struct Slot {
    std::shared_ptr<KernelObject> object;
    std::uint32_t generation = 0;
};

class HandleTable final {
public:
    static HandleTable& Instance() {
        static HandleTable table;
        return table;
    }

    HANDLE Register(std::shared_ptr<KernelObject> object) {
        std::lock_guard guard(lock_);
        std::size_t index;
        if (!freeSlots_.empty()) {
            index = freeSlots_.back();
            freeSlots_.pop_back();
        } else {
            if (slots_.size() >= maximumSlots) return nullptr;
            index = slots_.size();
            slots_.emplace_back();
        }
        Slot& slot = slots_[index];
        slot.object = std::move(object);
        // Raised on each use of the slot, so the first handle of slot 0 is 0x100000004 and the
        // next one 0x200000004.
        ++slot.generation;
        return Encode(index, slot.generation);
    }

    std::shared_ptr<KernelObject> LookUp(HANDLE handle) {
        std::lock_guard guard(lock_);
        Slot* slot = Find(handle);
        return slot ? slot->object : nullptr;
    }

    std::shared_ptr<KernelObject> Unregister(HANDLE handle) {
        std::lock_guard guard(lock_);
        Slot* slot = Find(handle);
        if (!slot) return nullptr;
        freeSlots_.push_back(static_cast<std::size_t>(slot - slots_.data()));
        // Moving leaves the slot's pointer null, which makes Find reject the handle at once. The
        // caller gets the table's reference, so a destructor does not run under the lock.
        return std::move(slot->object);
    }

private:
    static HANDLE Encode(std::size_t index, std::uint32_t generation) {
        const std::uint64_t value = (std::uint64_t{generation} << 32) | ((index + 1) << slotShift);
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    }

    // The caller must hold `lock_` while it uses the result, since a growing vector moves its
    // slots.
    Slot* Find(HANDLE handle) {
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
        if (value & ((std::uint64_t{1} << slotShift) - 1)) return nullptr;
        const std::uint64_t slotNumber = (value & slotMask) >> slotShift;
        // Slot numbers start at 1; 0 would come from null.
        if (slotNumber == 0 || slotNumber > slots_.size()) return nullptr;
        Slot& slot = slots_[slotNumber - 1];
        if (!slot.object || slot.generation != static_cast<std::uint32_t>(value >> 32)) return nullptr;
        return &slot;
    }

    std::mutex lock_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> freeSlots_;
};

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    HANDLE handle = object ? HandleTable::Instance().Register(std::move(object)) : nullptr;
    if (!handle) SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}

std::shared_ptr<KernelObject> LookUpHandle(HANDLE handle) {
    auto object = HandleTable::Instance().LookUp(handle);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle) {
    auto object = HandleTable::Instance().Unregister(handle);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

bool IsPseudoHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == -1 || value == -2;
}

}  // namespace zel::platform

ZEL_PLATFORM_API BOOL CloseHandle(HANDLE handle) {
    // Pseudo handles are not in the table, so closing one succeeds without effect.
    if (zel::platform::IsPseudoHandle(handle)) return TRUE;
    // The object is destroyed here, outside the table's lock.
    return zel::platform::UnregisterHandle(handle) ? TRUE : FALSE;
}
