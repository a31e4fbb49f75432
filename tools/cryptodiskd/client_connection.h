// ClientConnection: serves the requests of one connected caller, one after
// the other, each in the caller's identity taken from the socket. A frame
// that is not a well-formed request gets a reply with 0x80000046 (invalid
// argument) and ends the connection.
#pragma once

#include <mutex>

#include "conversion_ledger.h"
#include "frame_channel.h"
#include "manager_session.h"
#include "mount_ledger.h"
#include "peer_identity.h"
#include "request_guard.h"

namespace cryptodisk {

class ClientConnection final {
public:
    ClientConnection(UniqueFd socket, PeerIdentity identity, ManagerSession& session, MountLedger& ledger,
                     ConversionLedger& conversions);

    // Returns when the caller hangs up, breaks the protocol, or Stop is
    // called; the connection is closed then.
    void Serve();
    // From another thread: wakes Serve, which then returns.
    void Stop();

private:
    void ServeRequests();
    Reply Handle(const Request& request, const PeerIdentity& identity);
    Reply Execute(const Request& request, const PeerIdentity& identity);
    void Note(const Request& request, const Reply& reply, const PeerIdentity& identity);

    std::mutex closeLock_;  // Stop never meets a closed (or reused) descriptor
    FrameChannel channel_;
    const PeerIdentity identity_;
    ManagerSession& session_;
    MountLedger& ledger_;
    ConversionLedger& conversions_;
    RequestGuard guard_;
};

}  // namespace cryptodisk
