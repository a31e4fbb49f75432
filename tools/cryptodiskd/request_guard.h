// RequestGuard: what the daemon checks, in the caller's identity, around a
// request, so that a caller learns and changes only what it could reach
// itself. Root passes every check.
//
// - unmount, format, cancel-format: the container that the path names for the
//   caller must be mounted by the caller (MountLedger); a mounted container
//   without an owner is root's. The request then runs with the path pinned
//   (PinnedPath), so that the module reaches the directory that was checked.
// - info, get-settings: the caller must be able to open the container for
//   reading; set-settings: for reading and writing.
// - volume-info: the caller must own the volume or be able to open the very
//   container file behind it.
// - cancel-convert: the file that the path names for the caller must be one
//   whose conversion the caller started (ConversionLedger); the cancel then
//   goes to the pinned path.
//
// Methods must run while the caller is impersonated. Safe for concurrent use.
#pragma once

#include <optional>

#include "conversion_ledger.h"
#include "manager_session.h"
#include "mount_ledger.h"
#include "peer_identity.h"
#include "pinned_path.h"
#include "request.h"

namespace cryptodisk {

// What an admitted unmount, format, cancel-format or cancel-convert runs with.
struct Admission {
    std::optional<PinnedPath> pinned;
    // The request to carry out: the path pinned and, for a format, the letter
    // of the volume that the check found (0 if none).
    std::optional<Request> admitted;
};

class RequestGuard final {
public:
    RequestGuard(ManagerSession& session, MountLedger& ledger, const ConversionLedger& conversions)
        : session_(session), ledger_(ledger), conversions_(conversions) {}

    // sOk, or the failure to answer instead of carrying out the request;
    // `admission` holds what the request must run with while it runs.
    zel::result_t Admit(const Request& request, const PeerIdentity& identity, Admission& admission);
    // The reply as it may reach the caller.
    Reply Screen(const Request& request, Reply reply, const PeerIdentity& identity);

private:
    zel::result_t AdmitCancel(const Request& request, const PeerIdentity& identity, Admission& admission);
    // Pins `path` and reads which file it names, with the caller's rights.
    static zel::result_t PinAndIdentify(const std::string& path, PinnedPath& pinned, VolumeContainer& file);
    zel::result_t AdmitVolumeChange(const Request& request, const PeerIdentity& identity, Admission& admission);
    zel::result_t CheckMountOwner(const VolumeContainer& container, uid_t caller);
    char16_t MountedLetter(const VolumeContainer& container);

    ManagerSession& session_;
    MountLedger& ledger_;
    const ConversionLedger& conversions_;
};

}  // namespace cryptodisk
