// The five exports of the older-format module. No exception leaves them: every
// failure becomes a false return with the calling thread's last error set.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "encryption/crypto_disk/legacy_module.h"
#include "format/legacy_disk_error.h"
#include "format/secure_bytes.h"
#include "legacy_disk_table.h"
#include "win32/base.h"
#include "win32/drive_map.h"
#include "win32/unicode.h"

using encryption::file_encryption::crypto_disk::LegacyDiskMetaData;
using namespace encryption::legacy_disk;

namespace {

// Runs `body`; a failure sets the last error and gives FALSE, and its reason
// goes to `reason` when the caller wants one.
template <class Body>
BOOL Guarded(Body&& body, std::string* reason = nullptr) {
    // Stays the answer for exceptions that reach the last handler, which carry no error code of
    // their own.
    std::uint32_t error = errorGeneralFailure;
    try {
        body();
        return TRUE;
    } catch (const LegacyDiskError& failure) {
        error = failure.WindowsError();
        if (reason) *reason = failure.what();
    } catch (const std::bad_alloc&) {
        error = errorNotEnoughMemory;
    } catch (...) {
    }
    // Set after the body's locals have been destroyed, so their cleanup cannot replace it.
    SetLastError(error);
    return FALSE;
}

// On failure the last error left by the conversion travels in the exception, and Guarded sets it
// again for the caller.
std::string PosixPathOf(const char16_t* path) {
    const auto posixPath = zel::platform::WindowsPathToPosix(path);
    if (!posixPath) throw LegacyDiskError(GetLastError(), "Cannot resolve the disk path");
    return *posixPath;
}

// Converts in two calls, the first only measuring. The explicit length leaves out the terminating
// null, so the result holds just the password's bytes: the single unit U+00E9 gives the two bytes
// C3 A9.
SecureBytes Utf8PasswordOf(const char16_t* password) {
    const int units = static_cast<int>(std::char_traits<char16_t>::length(password));
    SecureBytes utf8;
    // WideCharToMultiByte fails on a length of 0, so without this an empty password would be
    // reported as invalid UTF-16.
    if (units == 0) return utf8;
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail rather than turn into a replacement
    // character, which would give different passwords the same bytes.
    const int needed =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, password, units, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) throw LegacyDiskError(errorNoUnicodeTranslation, "The password is not valid UTF-16");
    utf8 = SecureBytes(static_cast<std::size_t>(needed));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, password, units, reinterpret_cast<char*>(utf8.data()), needed,
                        nullptr, nullptr);
    return utf8;
}

// The reason of a failed open as a UTF-8 text for the caller (MVRFreeMemory).
void HandOverReason(const std::string& reason, void** buffer, std::uint32_t* bufferSize) {
    if (reason.empty() || !buffer || !bufferSize) return;
    // Comes from malloc because MVRFreeMemory releases it with free. No terminating null is
    // copied, so the caller must go by the size.
    void* text = std::malloc(reason.size());
    if (!text) return;
    std::memcpy(text, reason.data(), reason.size());
    *buffer = text;
    *bufferSize = static_cast<std::uint32_t>(reason.size());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL OpenDisk(const char16_t* path, const char16_t* password,
                                                     std::uint32_t* diskHandle, void** buffer,
                                                     std::uint32_t* bufferSize) {
    // Cleared before anything can fail, so a failure without a reason text leaves null and 0 here.
    if (buffer) *buffer = nullptr;
    if (bufferSize) *bufferSize = 0;
    std::string reason;
    const BOOL opened = Guarded(
        [&] {
            if (!path || !password || !diskHandle) throw LegacyDiskError(errorInvalidParameter, "Missing argument");
            *diskHandle = 0;
            // The disk enters the table only once Open has succeeded; until then the caller's
            // handle is 0, a value Add never gives.
            auto disk = LegacyDisk::Open(PosixPathOf(path), Utf8PasswordOf(password));
            *diskHandle = LegacyDiskTable::Instance().Add(std::move(disk));
        },
        &reason);
    if (!opened) {
        // Saved across HandOverReason, so the caller sees the error of the open whatever the
        // allocation does to it.
        const DWORD error = GetLastError();
        HandOverReason(reason, buffer, bufferSize);
        SetLastError(error);
    }
    return opened;
}

__attribute__((visibility("default"))) BOOL GetDiskMetaData(std::uint32_t diskHandle, LegacyDiskMetaData* metaData) {
    return Guarded([&] {
        if (!metaData) throw LegacyDiskError(errorInvalidParameter, "Missing meta data record");
        LegacyDiskTable::Instance().Find(diskHandle)->FillMetaData(*metaData);
    });
}

__attribute__((visibility("default"))) BOOL ReadDisk(std::uint32_t diskHandle, std::uint64_t firstBlock,
                                                     std::uint32_t blockCount, std::uint32_t* blocksRead,
                                                     void* buffer) {
    return Guarded([&] {
        if (!blocksRead || (!buffer && blockCount)) throw LegacyDiskError(errorInvalidParameter, "Missing argument");
        *blocksRead = 0;
        // Holds its own reference during the read, which runs outside the table's lock; a
        // CloseDisk meanwhile removes the handle but not the disk.
        const auto disk = LegacyDiskTable::Instance().Find(diskHandle);
        *blocksRead = disk->Read(firstBlock, blockCount, static_cast<std::uint8_t*>(buffer));
    });
}

__attribute__((visibility("default"))) BOOL CloseDisk(std::uint32_t diskHandle) {
    return Guarded([&] { LegacyDiskTable::Instance().Remove(diskHandle); });
}

__attribute__((visibility("default"))) void MVRFreeMemory(void* buffer) { std::free(buffer); }

}  // extern "C"

// Compares each export with its function pointer type, so a parameter changed on one side alone
// stops the build.
static_assert(std::is_same_v<decltype(&OpenDisk), LegacyOpenDiskFunction>);
static_assert(std::is_same_v<decltype(&GetDiskMetaData), LegacyGetDiskMetaDataFunction>);
static_assert(std::is_same_v<decltype(&ReadDisk), LegacyReadDiskFunction>);
static_assert(std::is_same_v<decltype(&CloseDisk), LegacyCloseDiskFunction>);
static_assert(std::is_same_v<decltype(&MVRFreeMemory), LegacyFreeMemoryFunction>);
