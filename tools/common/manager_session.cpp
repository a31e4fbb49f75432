/*
 * Brings up a host, subscribes the waiter to its events and only then creates the manager and the
 * executor, so the subscription is in place before the manager exists. Teardown follows an
 * explicit order rather than member order. The volume directory is optional: without it the
 * session still works, but container lookups find nothing.
 */
#include "manager_session.h"

#include <stdexcept>

#include "encryption/driver/crypto_disk_manager.h"
#include "failure_message.h"
#include "zel/event_subscription.h"

namespace cryptodisk {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

ManagerSession::ManagerSession(zel::host::HostOptions options)
    : host_(std::make_unique<zel::host::Host>(std::move(options))) {
    const zel::result_t opened = host_->GetService(crypto_disk::ICryptoDiskState::iid, stateStore_.ReceiveVoid());
    if (zel::Failed(opened))
        throw std::runtime_error("Cannot open the record of wrong passwords in " + host_->StateDirectory().string() +
                                 " (" + ResultDetail(opened) + ")");
    const zel::result_t subscribed =
        host_->Service<zel::IEventSubscription>()->Subscribe(&waiter_, crypto_disk::ICryptoDiskManagerEvents::iid);
    if (zel::Failed(subscribed))
        throw std::runtime_error("Cannot listen to the crypto disk events (" + ResultDetail(subscribed) + ")");
    const zel::result_t created = host_->CreateManager(manager_.Receive());
    if (zel::Failed(created)) {
        // A throwing constructor does not run the destructor, and waiter_ is destroyed before
        // host_, so the subscription has to be undone by hand here.
        host_->Service<zel::IEventSubscription>()->Unsubscribe(&waiter_);
        throw std::runtime_error("Cannot create the crypto disk manager (" + ResultDetail(created) + ")");
    }
    executor_ = std::make_unique<RequestExecutor>(manager_, waiter_);
    zel::Ref<encryption::driver::ICryptoDiskManager> warden;
    // Failure is tolerated: volumes_ stays empty and MountedContainer then answers nullopt for
    // every letter.
    if (zel::Succeeded(host_->GetService(encryption::driver::ICryptoDiskManager::iid, warden.ReceiveVoid())))
        warden.QueryInto(volumes_);
}

std::optional<encryption::driver::VolumeContainer> ManagerSession::MountedContainer(char16_t letter) {
    encryption::driver::VolumeContainer container;
    if (!volumes_ || letter == 0 || volumes_->GetVolumeContainer(letter, &container) != zel::sOk) return std::nullopt;
    return container;
}

ManagerSession::~ManagerSession() {
    // The executor was built on the manager and waiter, so it goes first. The waiter stays
    // subscribed until the manager is released, so that operations finishing during that release
    // can still report.
    executor_.reset();
    volumes_.Reset();
    manager_.Reset();
    stateStore_.Reset();
    host_->Service<zel::IEventSubscription>()->Unsubscribe(&waiter_);
}

}  // namespace cryptodisk
