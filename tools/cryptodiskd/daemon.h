// Daemon: accepts callers on the listening socket and serves each on a thread
// of its own until SIGTERM, SIGINT or SIGHUP; then it stops taking requests,
// ends the waits of running ones, and unmounts every volume it mounted.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "client_connection.h"
#include "listening_socket.h"
#include "manager_session.h"
#include "mount_ledger.h"

namespace cryptodisk {

class Daemon final {
public:
    // The termination signals must be blocked in every thread (the caller
    // blocks them before the session starts its threads).
    Daemon(ManagerSession& session, ListeningSocket& listening);

    // Serves until a termination signal; returns the exit code.
    int Run();

private:
    struct Client {
        uid_t userId;
        std::shared_ptr<ClientConnection> connection;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void Admit(UniqueFd socket);
    std::size_t ClientsOf(uid_t userId) const;
    void ReapFinishedClients();
    void StopClients();
    void UnmountEverything();

    ManagerSession& session_;
    ListeningSocket& listening_;
    MountLedger ledger_;
    ConversionLedger conversions_;
    std::list<Client> clients_;
};

// At most this many connections are served at once, and at most
// maximumClientsPerUser of them for one user, so that no user can take the
// slots of the others; more are turned away with a reply that says the daemon
// is busy (0x8000006C, insufficient resources).
inline constexpr std::size_t maximumClients = 256;
inline constexpr std::size_t maximumClientsPerUser = 32;

}  // namespace cryptodisk
