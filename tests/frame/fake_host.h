// Small stand-ins of the host's allocator, tracer and service locator for the
// frame's tests. They live on the test's stack and count their references
// without ever destroying themselves.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zel/allocator.h"
#include "zel/service_locator.h"
#include "zel/tracer.h"

namespace zel::testing {

// Supplies the reference counting and interface lookup shared by the fakes below. The count starts
// at zero and reaching zero again deletes nothing, so a test can read it after use to see whether
// every reference was given back.
template <class Interface>
class Counted : public Interface {
public:
    std::uint32_t AddRef() override { return ++references; }
    // The count is unsigned, so one Release too many wraps to 0xFFFFFFFF and shows up in a
    // comparison with zero.
    std::uint32_t Release() override { return --references; }
    result_t QueryInterface(iid_t iid, void** object) override {
        // Id 0 is accepted as a request for the object itself, whatever its interface.
        if (iid != 0 && iid != Interface::iid) {
            *object = nullptr;
            return eInterfaceNotSupported;
        }
        *object = static_cast<Interface*>(this);
        // The caller receives a reference of its own and has to release it.
        AddRef();
        return sOk;
    }
    std::atomic<std::uint32_t> references{0};

protected:
    ~Counted() = default;
};

class FakeAllocator final : public Counted<IAllocator> {
public:
    void* Allocate(std::size_t size) override {
        // A refused request returns before the counters, so they tell only of requests that were
        // let through.
        if (refuse) return nullptr;
        ++allocations;
        ++live;
        return std::malloc(size);
    }
    void Free(void* memory) override {
        // Freeing null must not lower the number of live blocks.
        if (!memory) return;
        --live;
        std::free(memory);
    }
    std::atomic<bool> refuse{false};
    std::atomic<int> allocations{0};
    std::atomic<int> live{0};
};

class FakeTracer final : public Counted<ITracer> {
public:
    result_t RequestRecord(std::uint32_t level, TraceRecord* record, std::size_t capacity) override {
        std::lock_guard lock(mutex);
        // Enlarging comes in through the same method, marked by a special level, so it has to be
        // told apart before the threshold is applied.
        if (level == traceRequestEnlarge) {
            enlargements.push_back(capacity);
            if (refuseEnlargement) {
                // On refusal the old buffer is freed and cleared here, so the caller has nothing
                // left to emit or free.
                std::free(record->buffer);
                record->buffer = nullptr;
                return eOutOfMemory;
            }
            // The text written so far is kept, though the buffer may move.
            record->buffer = static_cast<char*>(std::realloc(record->buffer, capacity));
            return sOk;
        }
        ++requests;
        // Levels above the threshold get sFalse and no buffer; with the default of 800, level 801
        // is turned away.
        if (level > threshold) return sFalse;
        record->buffer = static_cast<char*>(std::malloc(capacity));
        return sOk;
    }
    result_t Emit(char* buffer, std::size_t size) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(buffer, size);
        // Emit takes over the buffer, which RequestRecord got from malloc.
        std::free(buffer);
        return sOk;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::uint32_t threshold = 800;
    bool refuseEnlargement = false;
    int requests = 0;
    std::vector<std::size_t> enlargements;
    std::vector<std::string> lines;
};

class FakeLocator final : public Counted<IServiceLocator> {
public:
    FakeLocator() {
        Offer(IAllocator::iid, &allocator);
        Offer(ITracer::iid, &tracer);
    }
    // Stores a plain pointer without taking a reference, so the service must outlive its use
    // through the locator.
    void Offer(iid_t iid, IObject* service) { services[iid] = service; }
    void Refuse(iid_t iid, result_t result) { refusals[iid] = result; }

    result_t GetService(iid_t iid, std::uint32_t, void** service) override {
        *service = nullptr;
        // A refusal wins over an offered service, so tests can block one without removing it.
        if (auto refusal = refusals.find(iid); refusal != refusals.end()) return refusal->second;
        auto found = services.find(iid);
        if (found == services.end()) return eNotFound;
        found->second->AddRef();
        *service = found->second;
        return sOk;
    }

    FakeAllocator allocator;
    FakeTracer tracer;
    std::map<iid_t, IObject*> services;
    std::map<iid_t, result_t> refusals;
};

}  // namespace zel::testing
