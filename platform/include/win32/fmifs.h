// The format library "fmifs.dll": formats the volume bound to a drive letter.
//
// The library is a separate shared object of that exact file name, loaded by
// name with LoadLibraryW; callers look its two exports up with GetProcAddress
// and call them through the function types below. Both format the block
// device that the drive map binds to the letter (see win32/drive_map.h) by
// running mkntfs on it, and report to the callback procedure on the calling
// thread, before they return. A full (not quick) format first writes zeros
// over every sector of the device, in large writes from a child process
// (past the page cache where the device allows it), and then has mkntfs
// write the structures; the zeroing counts for 0 to 90 percent.
// Reports:
//   - FormatCommandProgress with the percentage done, rising, 100 last;
//   - FormatCommandVolumeInUse when the volume cannot be formatted because
//     its device is in use (then FormatCommandDone with false follows);
//   - FormatCommandDone once at the end with the success flag.
// An answer of 0 from the callback to a progress report stops the format:
// the zeroing or mkntfs is ended and the call reports FormatCommandDone with
// false. A zeroing that fails names its cause as mkntfs would: ERROR_DISK_FULL
// for a full device, ERROR_IO_DEVICE for a failing one.
//
// Native layout. The parameter block is, on a 32-bit system, five 32-bit
// words; here the label pointer has the native width and alignment, so the
// structure is 32 bytes on x86_64. The exports and the callback procedure use
// the platform's one C calling convention (on a 32-bit system the callee
// would clean the stack; x86_64 has no such choice).
#pragma once

#include "win32/base.h"

// The only media type the library formats: a fixed disk volume.
inline constexpr DWORD FormatMediaFixedDisk = 11;

// Commands of the callback procedure and what its argument points at.
inline constexpr DWORD FormatCommandProgress = 0;     // DWORD: percentage done
inline constexpr DWORD FormatCommandVolumeInUse = 8;  // nothing (null)
inline constexpr DWORD FormatCommandDone = 11;        // BYTE: nonzero when the format succeeded

// The second argument ("value") is the size in bytes of what the argument
// points at. The answer is a one-byte boolean: 0 stops the format.
using FormatCallbackProcedure = BYTE (*)(DWORD command, DWORD value, void* argument);

inline constexpr DWORD FormatEx2ParametersVersion = 1;
inline constexpr DWORD FormatEx2FlagQuick = 0x00000001;

struct FormatEx2Parameters {
    DWORD version;      // FormatEx2ParametersVersion
    DWORD flags;        // FormatEx2FlagQuick, all other bits 0
    LPCWSTR label;      // zero-terminated volume label; null or empty for none
    DWORD clusterSize;  // bytes, a power of two from 512 to 2 MiB; 0 lets mkntfs choose
    DWORD reserved;     // 0
};

// Both return TRUE when the volume was formatted. Otherwise FALSE with the
// last error: ERROR_INVALID_PARAMETER (null argument, media type, parameter
// block, cluster size), ERROR_INVALID_NAME (drive is not "X:", "X:\" or
// "\\.\X:"; label not valid UTF-16), ERROR_INVALID_DRIVE (letter not bound),
// ERROR_NOT_SUPPORTED (file system other than NTFS; the device is neither a
// regular file nor a block device), the mapped errno of opening the device
// for writing (ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT, ERROR_FILE_NOT_FOUND,
// ...), ERROR_SHARING_VIOLATION (device in use), ERROR_FILE_NOT_FOUND (no
// mkntfs in /usr/sbin, /sbin, /usr/bin or /bin), ERROR_OPERATION_ABORTED
// (stopped by the callback), ERROR_GEN_FAILURE (mkntfs failed).
//
// A device is in use when the letter's root directory is a mount point, when
// any mount of this process's mount table has the device as its source, when
// a block device cannot be opened exclusively, or while another format of
// the same device holds its advisory lock. Nothing is written then.
// mkntfs gets -F (force) only for a regular file (an image or a FUSE-exposed
// volume), never for anything else.
using FormatEx2Function = BOOL (*)(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem,
                                   const FormatEx2Parameters* parameters, FormatCallbackProcedure callback);
using FormatExFunction = BOOL (*)(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem, LPCWSTR label,
                                  BOOL quickFormat, DWORD clusterSize, FormatCallbackProcedure callback);

ZEL_PLATFORM_API BOOL FormatEx2(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem,
                                const FormatEx2Parameters* parameters, FormatCallbackProcedure callback);
ZEL_PLATFORM_API BOOL FormatEx(LPCWSTR drive, DWORD mediaType, LPCWSTR fileSystem, LPCWSTR label, BOOL quickFormat,
                               DWORD clusterSize, FormatCallbackProcedure callback);
