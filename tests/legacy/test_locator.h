// A service locator of the tests' own with the two services the reader
// needs: an allocator that counts live blocks and a tracer that keeps every
// message.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "zel/allocator.h"
#include "zel/service_locator.h"
#include "zel/tracer.h"

namespace legacy_test {

// Supplies a service locator whose allocator and tracer are plain members instead of heap objects.
// StaticObject counts references but deletes nothing at zero, so a TestLocator has to outlive
// whatever took a service from it. A trace buffer is made in RequestRecord, filled by the caller
// and handed back to Emit, which keeps the text and frees the memory.
template <class Interface>
class StaticObject : public Interface {
public:
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        // An iid of 0 is accepted like the interface's own.
        if (iid != 0 && iid != Interface::iid) {
            *object = nullptr;
            return zel::eInterfaceNotSupported;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return zel::sOk;
    }

protected:
    // Protected, so nobody can delete an object through a StaticObject pointer.
    ~StaticObject() = default;

private:
    std::atomic<std::uint32_t> references_{0};
};

class TestAllocator final : public StaticObject<zel::IAllocator> {
public:
    void* Allocate(std::size_t size) override {
        ++live;
        return std::malloc(size);
    }
    void Free(void* memory) override {
        // Freeing null must not lower the count, as no allocation stands behind it.
        if (!memory) return;
        --live;
        std::free(memory);
    }
    std::atomic<int> live{0};
};

class TestTracer final : public StaticObject<zel::ITracer> {
public:
    zel::result_t RequestRecord(std::uint32_t level, zel::TraceRecord* record, std::size_t capacity) override {
        // The enlarge request grows the record's present buffer and keeps its text; with other
        // levels a new buffer is made. No level is turned away.
        if (level == zel::traceRequestEnlarge) {
            record->buffer = static_cast<char*>(std::realloc(record->buffer, capacity));
            return record->buffer ? zel::sOk : zel::eOutOfMemory;
        }
        record->buffer = static_cast<char*>(std::malloc(capacity));
        record->owner = this;
        return record->buffer ? zel::sOk : zel::eOutOfMemory;
    }
    zel::result_t Emit(char* buffer, std::size_t size) override {
        {
            // Covers only the copy into the list; the buffer belongs to this call and is freed
            // outside the lock.
            const std::lock_guard guard(lock_);
            lines_.emplace_back(buffer, size);
        }
        std::free(buffer);
        return zel::sOk;
    }
    std::vector<std::string> Lines() const {
        const std::lock_guard guard(lock_);
        // Returns a copy, so callers can walk the lines while other threads go on tracing.
        return lines_;
    }
    bool Contains(const std::string& text) const {
        // Lines takes the lock itself. Holding it here as well would deadlock, since the mutex is
        // not recursive.
        for (const auto& line : Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

class TestLocator final : public StaticObject<zel::IServiceLocator> {
public:
    zel::result_t GetService(zel::iid_t iid, std::uint32_t, void** service) override {
        // QueryInterface adds a reference, which the caller has to release.
        if (iid == zel::IAllocator::iid) return allocator.QueryInterface(iid, service);
        if (iid == zel::ITracer::iid) return tracer.QueryInterface(iid, service);
        *service = nullptr;
        return zel::eInterfaceNotSupported;
    }
    TestAllocator allocator;
    TestTracer tracer;
};

}  // namespace legacy_test
