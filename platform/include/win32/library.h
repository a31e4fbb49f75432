// Libraries: ELF shared objects loaded with dlopen under their Windows names.
//
// A module handle (HMODULE) is the load address of the shared object, as
// dladdr reports it; the layer validates every handle it is given.
#pragma once

#include "win32/base.h"

// What GetProcAddress gives; cast it to the export's own function type.
using FARPROC = void (*)();

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// Loads a library by name or by full path.
// - "kernel32.dll" and "ntdll.dll" (any case, ".dll" optional) are this layer.
// - A bare name ("fmifs.dll") is the file of that exact name, compared without
//   case, in the system library directory (see ZelSetSystemLibraryDirectory).
// - A full path ("Z:\opt\lib\x.dll" through the drive map, or "/opt/lib/x.dll")
//   is the file of that name, compared without case, in that directory; no
//   other directory is searched.
// Each successful call adds a reference that FreeLibrary gives back.
// Errors: ERROR_MOD_NOT_FOUND (126) when no such file exists,
// ERROR_BAD_EXE_FORMAT when dlopen refuses it, ERROR_INVALID_PARAMETER for null.
ZEL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR fileName);

// The address of an exported function or variable of that module (dlsym),
// only when the export belongs to that module itself (not to a library it
// depends on). ERROR_PROC_NOT_FOUND (127) when absent, ERROR_INVALID_HANDLE
// for a handle that names no loaded module.
ZEL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

// Gives back a reference from LoadLibraryW or GetModuleHandleExW (dlclose).
// The layer itself always stays loaded. ERROR_INVALID_HANDLE for a module
// this layer holds no reference on.
ZEL_PLATFORM_API BOOL FreeLibrary(HMODULE module);

// The handle of an already loaded module, by name (as LoadLibraryW resolves it)
// or, with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, of the module that holds the
// address `moduleName` points at. Without UNCHANGED_REFCOUNT the call adds a
// reference that FreeLibrary gives back. A null name gives the program itself.
// Errors: ERROR_MOD_NOT_FOUND, ERROR_INVALID_PARAMETER (null out pointer).
ZEL_PLATFORM_API BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// GetModuleHandleExW with UNCHANGED_REFCOUNT; null when not loaded.
ZEL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR moduleName);

// The module's file name in drive-letter form ("Z:\...\libx.so"); a null
// module is the program. Returns the length without the terminating zero.
// When the buffer is too small: the truncated, terminated name, the return
// value `size` and ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_INVALID_HANDLE for
// an unknown module.
ZEL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Sets the system library directory (POSIX or drive-letter form) where bare
// library names are found; null restores the default, the directory that
// holds libzel_platform.so. For hosts and tests. ERROR_PATH_NOT_FOUND when
// the directory does not exist (the setting is then unchanged).
ZEL_PLATFORM_API BOOL ZelSetSystemLibraryDirectory(LPCWSTR directory);
