// Disk objects and a disk file factory whose behaviour a test scripts, handed
// to the manager through the host in place of the module's own factory. They
// let the manager's queries and its outcome relay meet mounted disks, stale
// entries and failing mounts without a driver underneath.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "encryption/crypto_disk/crypto_disk_file_factory.h"
#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "zel/object.h"
#include "zel/ref.h"

namespace encryption::file_encryption::crypto_disk::scripted {

// Reference counting on the ordinary heap for the scripted objects.
template <class Derived, class... Interfaces>
class Counted : public Interfaces... {
public:
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        const std::uint32_t remaining = --references_;
        if (remaining == 0) delete this;
        return remaining;
    }
    zel::result_t QueryInterface(zel::iid_t iid, void** object) override {
        *object = nullptr;
        if (iid == 0) *object = static_cast<zel::IObject*>(static_cast<First*>(this));
        (void)((iid == Interfaces::iid ? (*object = static_cast<Interfaces*>(this), true) : false) || ...);
        if (!*object) return zel::eInterfaceNotSupported;
        AddRef();
        return zel::sOk;
    }

protected:
    virtual ~Counted() = default;

private:
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    std::atomic<std::uint32_t> references_{0};
};

// What every scripted disk reports and how its Mount ends.
class ScriptedDisk final : public Counted<ScriptedDisk, ICryptoDiskFile, zel::IShutdown> {
public:
    ScriptedDisk(zel::string16_t path, crypto_disk_state state, ICryptoDiskManagerEvents* broadcaster)
        : path_(std::move(path)), state_(state), broadcaster_(broadcaster) {}

    zel::result_t GetPath(zel::string16_t* path) override;
    zel::result_t GetState(crypto_disk_state* state) override;
    // Publishes `mountOutcome` from another thread after `beforeMountOutcome` ran.
    zel::result_t Mount(char16_t letter, zel::ConstString16 password) override;
    zel::result_t Unmount(bool force) override;
    zel::result_t GetSettings(CryptoDiskSettings* settings) override;
    zel::result_t SetSettings(const CryptoDiskSettings&) override { return zel::sOk; }
    zel::result_t GetStatus(driver::CryptoDiskStatus* status) override;
    zel::result_t ChangePassword(zel::ConstString16, zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t Delete(zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t Convert(zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t StartFormatting() override { return zel::eNotImplemented; }
    zel::result_t CancelFormatting() override { return zel::eNotImplemented; }
    // Waits for the thread that publishes the mount's outcome.
    zel::result_t Shutdown() override;

    // Waits for the thread that publishes the mount's outcome (the host must
    // outlive its calls).
    void JoinPublisher();
    // The driver-side status: mounted at "<letter>:\" or not mounted.
    void SetStatus(bool mounted, char16_t letter = 0);
    // What GetStatus returns; a failure leaves the status untouched.
    std::atomic<zel::result_t> statusResult{zel::sOk};
    zel::result_t mountOutcome = zel::sOk;
    std::function<void()> beforeMountOutcome;
    std::atomic<int> shutdownCalls{0};

protected:
    ~ScriptedDisk() override;

private:
    void Publish(operation_type operation, zel::result_t result);

    const zel::string16_t path_;
    std::mutex lock_;
    crypto_disk_state state_;
    driver::CryptoDiskStatus status_;
    ICryptoDiskManagerEvents* broadcaster_;
    std::thread publisher_;
};

class ScriptedFactory final : public Counted<ScriptedFactory, ICryptoDiskFileFactory> {
public:
    explicit ScriptedFactory(ICryptoDiskManagerEvents* broadcaster) : broadcaster_(broadcaster) {}

    // A new disk in state Creating that reports its creation's `createOutcome`.
    zel::result_t CreateNewFile(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                const CryptoDiskSettings& settings, ICryptoDiskFile** file) override;
    // A new disk in state Created.
    zel::result_t CreateFileW(zel::ConstString16 path, ICryptoDiskFile** file) override;
    zel::result_t CreateFromLegacy(zel::ConstString16, IMorvaneDisk*, ICryptoDiskFile**) override {
        return zel::eNotImplemented;
    }
    // Walks `mounted`.
    zel::result_t GetCryptoDiskFileEnumerator(ICryptoDiskFileEnumerator** enumerator) override;

    std::vector<zel::Ref<ScriptedDisk>> mounted;
    // Given to every disk made from now on.
    zel::result_t mountOutcomeForNext = zel::sOk;
    std::function<void()> beforeMountOutcomeForNext;
    // Every disk this factory made, in order.
    std::vector<zel::Ref<ScriptedDisk>> Made();

protected:
    ~ScriptedFactory() override = default;

private:
    zel::result_t Make(zel::ConstString16 path, crypto_disk_state state, ICryptoDiskFile** file);

    ICryptoDiskManagerEvents* broadcaster_;
    std::mutex lock_;
    std::vector<zel::Ref<ScriptedDisk>> made_;
};

}  // namespace encryption::file_encryption::crypto_disk::scripted
