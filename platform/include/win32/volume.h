// Volumes: free space, volume information and labels.
//
// The volume of a drive-letter path is its drive: its root directory holds the
// label, and the file system mounted most closely above that directory (found
// in /proc/self/mountinfo) gives the type. Paths as in win32/file.h.
#pragma once

#include "win32/base.h"
#include "win32/file.h"

// statvfs(3) of the file system that holds `directoryName` (any path in it).
// Each out pointer may be null.
ZEL_PLATFORM_API BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULONGLONG* freeBytesAvailableToCaller,
                                          ULONGLONG* totalNumberOfBytes, ULONGLONG* totalNumberOfFreeBytes);

// Information of the volume of `rootPathName`. The file system name is
// "NTFS" for an NTFS volume (also when mounted through FUSE: a "fuse" or
// "fuseblk" mount whose source starts with an NTFS boot sector), else the
// name the kernel gives ("ext4", "tmpfs" ...). The label is the one set with
// SetVolumeLabelW (kept in the extended attribute "user.volume_label" of the
// drive's root directory when the file system offers one, else for the life
// of the process), empty when none was set. The serial number is the file
// system's id; the flags are 0. Buffers follow Windows: a name that does not
// fit fails with ERROR_INSUFFICIENT_BUFFER; every out pointer may be null.
ZEL_PLATFORM_API BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                                            DWORD* volumeSerialNumber, DWORD* maximumComponentLength,
                                            DWORD* fileSystemFlags, LPWSTR fileSystemNameBuffer,
                                            DWORD fileSystemNameSize);
// Sets (null or "" removes) the label of the volume of `rootPathName`.
// ERROR_INVALID_NAME for a label of more than 32 code units or one that is no
// valid UTF-16; ERROR_DIRECTORY when the root is not a directory.
ZEL_PLATFORM_API BOOL SetVolumeLabelW(LPCWSTR rootPathName, LPCWSTR volumeName);
