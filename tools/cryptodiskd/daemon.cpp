/*
 * Runs the accept loop on one thread and each admitted caller on another, all sharing the session
 * and the two ledgers. Only the loop's thread touches clients_, so the list needs no lock; a
 * client thread reports its end through its done flag, and the loop then joins and erases it.
 * After a termination signal the clients are joined before the volumes are unmounted, so no client
 * request can add a mount behind the final pass.
 */
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "failure_message.h"
#include "request_codec.h"

namespace cryptodisk {
namespace {

UniqueFd TerminationSignalFd() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return UniqueFd(::signalfd(-1, &signals, SFD_CLOEXEC));
}

// The caller's request is not read: the reply goes at once and fits the
// socket's buffer, so the accepting thread never waits for a caller.
void TurnAway(UniqueFd socket) {
    ::fcntl(socket.Get(), F_SETFL, ::fcntl(socket.Get(), F_GETFL) | O_NONBLOCK);
    FrameChannel(std::move(socket)).Send(EncodeReply(ReplyWith(zel::eInsufficientResources)));
}

}  // namespace

Daemon::Daemon(ManagerSession& session, ListeningSocket& listening) : session_(session), listening_(listening) {}

int Daemon::Run() {
    const UniqueFd signals = TerminationSignalFd();
    if (!signals.Valid()) {
        std::perror("cryptodiskd: cannot watch for signals");
        return exitFailure;
    }
    pollfd watched[2] = {{listening_.Fd(), POLLIN, 0}, {signals.Get(), POLLIN, 0}};
    for (;;) {
        // The timeout of one second gets finished clients reaped even while nobody connects.
        if (::poll(watched, 2, 1000) < 0 && errno != EINTR) break;
        // Tested before the listening socket, so a caller that arrives together with the signal is
        // not admitted.
        if (watched[1].revents & POLLIN) break;
        if (watched[0].revents & POLLIN) {
            UniqueFd client = listening_.Accept();
            if (client.Valid()) Admit(std::move(client));
        }
        ReapFinishedClients();
    }
    std::fprintf(stderr, "cryptodiskd: stopping\n");
    StopClients();
    UnmountEverything();
    return exitSuccess;
}

void Daemon::Admit(UniqueFd socket) {
    const std::optional<PeerIdentity> identity = IdentityOfPeer(socket.Get());
    if (!identity) return;
    // A finished client still counts in clients_.size() until it is reaped, but ClientsOf skips
    // it. With 32 unfinished connections of one user, that user's next one is turned away.
    if (clients_.size() >= maximumClients || ClientsOf(identity->userId) >= maximumClientsPerUser) {
        TurnAway(std::move(socket));
        return;
    }
    Client client;
    client.userId = identity->userId;
    client.connection = std::make_shared<ClientConnection>(std::move(socket), *identity, session_, ledger_,
                                                           conversions_);
    client.done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own shared pointers, not a reference to `client`, because that local is
    // moved into the list below while the thread may already be running.
    client.thread = std::thread([connection = client.connection, done = client.done] {
        connection->Serve();
        done->store(true);
    });
    clients_.push_back(std::move(client));
}

std::size_t Daemon::ClientsOf(uid_t userId) const {
    return std::size_t(std::count_if(clients_.begin(), clients_.end(), [&](const Client& client) {
        return client.userId == userId && !client.done->load();
    }));
}

void Daemon::ReapFinishedClients() {
    for (auto client = clients_.begin(); client != clients_.end();) {
        if (!client->done->load()) {
            ++client;
            continue;
        }
        // The done flag is set after Serve has returned, so this join waits only for the thread's
        // last steps and does not hold up the accept loop.
        client->thread.join();
        client = clients_.erase(client);
    }
}

void Daemon::StopClients() {
    // Every connection is stopped and the waits are aborted before the first join; otherwise the
    // join could wait on a request that nothing has told to end.
    for (Client& client : clients_) client.connection->Stop();
    session_.Waiter().AbortWaits();
    for (Client& client : clients_) client.thread.join();
    clients_.clear();
}

void Daemon::UnmountEverything() {
    // Entries returns a copy, so Forget may erase from the ledger inside the loop.
    for (const MountLedger::Entry& entry : ledger_.Entries()) {
        const std::string& path = entry.path;
        Request unmount;
        unmount.command = Command::Unmount;
        unmount.path = path;
        Reply reply = session_.Executor().Execute(unmount);
        if (zel::Failed(reply.result)) {
            // Force is used only after a plain unmount has failed. The entry is forgotten whatever
            // the second attempt gives.
            unmount.force = true;
            reply = session_.Executor().Execute(unmount);
        }
        std::fprintf(stderr, "cryptodiskd: unmounting %s: %s\n", path.c_str(),
                     zel::Failed(reply.result) ? ResultDetail(reply.result).c_str() : "done");
        ledger_.Forget(entry.container);
    }
}

}  // namespace cryptodisk
