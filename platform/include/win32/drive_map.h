// The drive map: which volume a drive letter names, process-wide.
//
// A bound letter has a device path (the block device that "\\.\X:" opens and
// formatting writes) and, once the volume holds a mounted file system, a root
// directory (what "X:\" names). "Z:" is bound to "/" (device and root) when
// the process starts, so "Z:\home\ann\vault.cd" is "/home/ann/vault.cd".
// Letters are A to Z, either case. All calls are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

// Windows form. The device name is "X:". DefineDosDeviceW binds the letter to
// the device path `targetPath` (no root yet) or, with DDD_REMOVE_DEFINITION,
// unbinds it. Errors: ERROR_INVALID_PARAMETER (device name), ERROR_ALREADY_EXISTS
// (letter bound), ERROR_FILE_NOT_FOUND (removing an unbound letter).
inline constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
inline constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
inline constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x00000004;
inline constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x00000008;
ZEL_PLATFORM_API BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath);
// Writes the device path of "X:" as a list of zero-terminated strings ended by
// a second zero; a null name lists every bound name ("C:", "Z:", ...). Returns
// the code units written. 0 with ERROR_FILE_NOT_FOUND (unbound letter),
// ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER.
ZEL_PLATFORM_API DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size);
// Bit 0 is A:, bit 25 is Z:, set for every bound letter.
ZEL_PLATFORM_API DWORD GetLogicalDrives();

// The C API of the drive map. POSIX paths are UTF-8. Functions that fill a
// buffer return the length without the terminating zero; when the buffer is
// too small they return the size needed including it and set
// ERROR_INSUFFICIENT_BUFFER; 0 means failure with the last error set.

// Binds an unbound letter to a device path and a root directory (null or ""
// while nothing is mounted). ERROR_INVALID_DRIVE (not a letter),
// ERROR_INVALID_PARAMETER (paths not absolute), ERROR_ALREADY_EXISTS.
ZEL_PLATFORM_API BOOL ZelBindDriveLetter(WCHAR letter, const char* devicePath, const char* rootDirectory);
// Sets or (null, "") clears the root directory of a bound letter, e.g. once its
// volume is mounted. ERROR_PATH_NOT_FOUND for an unbound letter.
ZEL_PLATFORM_API BOOL ZelSetDriveRoot(WCHAR letter, const char* rootDirectory);
// ERROR_PATH_NOT_FOUND for an unbound letter. Removes the letter's root
// provider, waiting for its calls in flight.
ZEL_PLATFORM_API BOOL ZelUnbindDriveLetter(WCHAR letter);
// A root provider mounts the file system of a bound letter's volume on
// demand. Whoever binds a letter to a volume that holds no mounted file system
// yet may register one; when the root of that letter is asked for
// (ZelQueryDriveRoot, a path below "X:\") while it has none, the drive map
// calls the provider on the asking thread, without holding any lock of the
// map. The provider looks at the volume; when it holds a file system it can
// mount (a format just wrote one), it mounts it, sets the root with
// ZelSetDriveRoot and answers TRUE, else FALSE and the query fails with
// ERROR_NOT_READY as before. So a formatter needs no hook of its own: the
// first use of "X:\" after a format finds the new file system. A provider may
// be called from several threads at once and must not (un)register providers.
typedef BOOL (*ZelDriveRootProvider)(void* context, WCHAR letter);
// Registers (null `provider`: removes) the provider of a bound letter; the
// registration ends with ZelUnbindDriveLetter too. Removing waits until calls
// in flight have returned, so `context` may be freed afterwards.
// ERROR_INVALID_DRIVE (not a letter), ERROR_PATH_NOT_FOUND (registering for an
// unbound letter).
ZEL_PLATFORM_API BOOL ZelSetDriveRootProvider(WCHAR letter, ZelDriveRootProvider provider, void* context);
// A format watcher learns when a formatter of a bound letter's volume is
// about to open it for writing (`finished` FALSE) and when it has stopped and
// closed the volume (`finished` TRUE, `succeeded` telling whether a file
// system was made), on the formatter's thread without any lock of the map.
// Whoever binds a letter may register one, e.g. to dismount the volume's file
// system before the format (and clear the letter's root) and to give back the
// storage that a failed format took. A watcher answers the start FALSE when
// the volume cannot be formatted now (a file of its file system is in use,
// another format runs): the formatter then refuses with
// ERROR_SHARING_VIOLATION and sends no end. The end's answer is ignored.
// Registration and removal behave as for root providers.
typedef BOOL (*ZelDriveFormatWatcher)(void* context, WCHAR letter, BOOL finished, BOOL succeeded);
ZEL_PLATFORM_API BOOL ZelSetDriveFormatWatcher(WCHAR letter, ZelDriveFormatWatcher watcher, void* context);
// Called by a formatter: tells the letter's watcher, if any, and gives its
// answer (TRUE without a watcher).
ZEL_PLATFORM_API BOOL ZelNotifyDriveFormat(WCHAR letter, BOOL finished, BOOL succeeded);
// The directory on which the file system of the volume mounted next under a
// letter is to appear, asked for by whoever starts that mount (null or ""
// clears it). The mounter takes it (reads and clears it) when it mounts the
// volume; the asker clears it once its mount has ended, so that a mount that
// failed earlier leaves nothing for the next one. ERROR_INVALID_DRIVE (not a
// letter), ERROR_INVALID_PARAMETER (not absolute, not UTF-8).
ZEL_PLATFORM_API BOOL ZelSetDriveMountPoint(WCHAR letter, const char* directory);
// Copies the asked-for mount point and clears it; ERROR_NOT_FOUND when none
// is asked for. A buffer that is too small clears nothing.
ZEL_PLATFORM_API DWORD ZelTakeDriveMountPoint(WCHAR letter, char* buffer, DWORD size);
// The device path or the root directory of a letter. ERROR_PATH_NOT_FOUND
// (unbound), ERROR_NOT_READY (bound, no root directory).
ZEL_PLATFORM_API DWORD ZelQueryDriveDevice(WCHAR letter, char* buffer, DWORD size);
ZEL_PLATFORM_API DWORD ZelQueryDriveRoot(WCHAR letter, char* buffer, DWORD size);

// "X:\a\b" (either separator, also "\\?\X:\a\b") to the POSIX path below the
// letter's root; "\\.\X:" to the letter's device path. "." and ".." are
// resolved by name and ".." stops at the drive's root, so a translated path
// never leaves the root directory. Errors: ERROR_INVALID_NAME (not an absolute
// drive path, invalid UTF-16), ERROR_PATH_NOT_FOUND (unbound letter),
// ERROR_NOT_READY (no root directory).
ZEL_PLATFORM_API DWORD ZelWindowsPathToPosix(LPCWSTR windowsPath, char* buffer, DWORD size);
// An absolute POSIX path to "X:\..." under the bound root directory that holds
// it most closely (so a mounted volume's files get the volume's letter).
// ERROR_INVALID_NAME (relative, invalid UTF-8), ERROR_PATH_NOT_FOUND (no root
// directory holds it).
ZEL_PLATFORM_API DWORD ZelPosixPathToWindows(const char* posixPath, LPWSTR buffer, DWORD size);

namespace zel::platform {

// C++ forms of the two translations; nullopt with the last error set.

inline std::optional<std::string> WindowsPathToPosix(std::u16string_view windowsPath) {
    if (windowsPath.find(u'\0') != windowsPath.npos) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const std::u16string terminated(windowsPath);
    std::string result(256, '\0');
    for (;;) {
        const DWORD length = ZelWindowsPathToPosix(terminated.c_str(), result.data(), DWORD(result.size()));
        if (length == 0) return std::nullopt;
        if (length < result.size()) {
            result.resize(length);
            return result;
        }
        result.resize(length);
    }
}

inline std::optional<std::u16string> PosixPathToWindows(std::string_view posixPath) {
    if (posixPath.find('\0') != posixPath.npos) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const std::string terminated(posixPath);
    std::u16string result(256, u'\0');
    for (;;) {
        const DWORD length = ZelPosixPathToWindows(terminated.c_str(), result.data(), DWORD(result.size()));
        if (length == 0) return std::nullopt;
        if (length < result.size()) {
            result.resize(length);
            return result;
        }
        result.resize(length);
    }
}

}  // namespace zel::platform
