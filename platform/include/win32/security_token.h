// Security tokens and impersonation.
//
// A token is a user identity: a user id, a group id and the supplementary
// groups. Impersonation changes only the calling thread's file-system identity
// (per-thread fsuid, fsgid and supplementary groups, set through raw system
// calls so that no other thread of the process is touched), so files created
// or opened while impersonating carry the rights of the token's user.
// Tokens are handles of the layer's handle table; CloseHandle closes them.
#pragma once

#include "win32/handle.h"

using PHANDLE = HANDLE*;

inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;

inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

// The identity of the current process: its effective user and group ids and
// the supplementary groups it had when the layer was loaded. Only GetCurrentProcess() is accepted, anything else:
// ERROR_INVALID_HANDLE. Null `token`: ERROR_INVALID_PARAMETER. The access mask
// is accepted and not enforced.
ZEL_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

// The impersonation token of the calling thread. Only GetCurrentThread() is
// accepted (ERROR_INVALID_HANDLE otherwise). A thread that does not
// impersonate has none: FALSE with ERROR_NO_TOKEN (1008). `openAsSelf` and the
// access mask are accepted and not enforced.
ZEL_PLATFORM_API BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);

// Makes the calling thread act with the token's identity for file-system
// access (setgroups, setfsgid, setfsuid of this thread). An invalid handle:
// ERROR_INVALID_HANDLE. An identity the process may not take (it lacks
// CAP_SETUID / CAP_SETGID): FALSE with ERROR_PRIVILEGE_NOT_HELD, and the
// thread keeps the identity it had.
ZEL_PLATFORM_API BOOL ImpersonateLoggedOnUser(HANDLE token);

// Gives the calling thread the process identity back, ending its
// impersonation. A Linux thread starts with the file-system identity of the
// thread that created it; this also drops such an inherited identity (a new
// thread has no impersonation token either way). A failure to restore: FALSE
// with the mapped errno.
ZEL_PLATFORM_API BOOL RevertToSelf();

// Extensions of this layer.

// A token for a user identity that the caller already knows (for instance from
// a peer's socket credentials). At most 65536 groups; a null `groups` with a
// non-zero count: ERROR_INVALID_PARAMETER.
ZEL_PLATFORM_API BOOL ZelCreateUserToken(DWORD userId, DWORD groupId, DWORD groupCount, const DWORD* groups,
                                         PHANDLE token);

// The user and group id of a token (either out pointer may be null).
// An invalid handle: ERROR_INVALID_HANDLE.
ZEL_PLATFORM_API BOOL ZelGetTokenIdentity(HANDLE token, DWORD* userId, DWORD* groupId);
