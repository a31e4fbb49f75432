// Security descriptors of files. Only what volume roots need: a null
// discretionary access list (full access for everyone).
#pragma once

#include "win32/base.h"

enum SE_OBJECT_TYPE : int { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };
using SECURITY_INFORMATION = DWORD;
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
using PSID = void*;
struct ACL;
using PACL = ACL*;

// For SE_FILE_OBJECT with DACL_SECURITY_INFORMATION and a null list: the
// object (a path, or "X:" for the root directory of a drive) gets mode 0777
// (chmod, keeping set-id and sticky bits), so every user has full access.
// Returns ERROR_SUCCESS or the error: ERROR_INVALID_PARAMETER (another object
// type, other information, a non-null list), ERROR_ACCESS_DENIED for the
// system's root directory "/" (never opened to everyone) and the path errors
// of win32/file.h. Does not set the last error, as on Windows.
ZEL_PLATFORM_API DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType,
                                             SECURITY_INFORMATION securityInfo, PSID owner, PSID group, PACL dacl,
                                             PACL sacl);
