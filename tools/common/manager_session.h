// ManagerSession: a host that has loaded the crypto disk module, its
// manager, the waiter subscribed to the operation events, and the executor
// of requests on them. What the command line's embedded mode and the daemon
// both run. Destruction releases the manager first, which waits for every
// running disk operation.
//
// The wrong-password store opens its database when it is first asked for;
// the session asks for it at once, in the process's own identity, so that a
// daemon's first caller does not open it in the caller's identity.
#pragma once

#include <memory>
#include <optional>

#include "encryption/common/crypto_disk_state_store.h"
#include "encryption/driver/volume.h"
#include "host/host.h"
#include "outcome_waiter.h"
#include "request_executor.h"

namespace cryptodisk {

class ManagerSession final {
public:
    // Throws std::runtime_error with a sentence when the module cannot be
    // loaded or the manager cannot be created.
    explicit ManagerSession(zel::host::HostOptions options);
    ~ManagerSession();
    ManagerSession(const ManagerSession&) = delete;
    ManagerSession& operator=(const ManagerSession&) = delete;

    RequestExecutor& Executor() { return *executor_; }
    OutcomeWaiter& Waiter() { return waiter_; }
    encryption::file_encryption::crypto_disk::ICryptoDiskManager& Manager() { return *manager_; }
    // The container file behind the volume mounted at `letter`, as the
    // driver-side service opened it; nullopt when none is mounted there.
    std::optional<encryption::driver::VolumeContainer> MountedContainer(char16_t letter);

private:
    std::unique_ptr<zel::host::Host> host_;
    zel::Ref<encryption::file_encryption::crypto_disk::ICryptoDiskState> stateStore_;
    zel::Ref<encryption::driver::IVolumeDirectory> volumes_;
    OutcomeWaiter waiter_;
    zel::Ref<encryption::file_encryption::crypto_disk::ICryptoDiskManager> manager_;
    std::unique_ptr<RequestExecutor> executor_;
};

}  // namespace cryptodisk
