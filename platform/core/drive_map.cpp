/*
 * Keeps a process-wide table of the 26 drive letters, each bound to a POSIX device path and, while
 * something is mounted, to a root directory, and translates paths between the Windows and POSIX
 * forms through it. The exported calls check the letter and the text first, then work on
 * singletons that each guard their own state with their own lock. A letter must be bound before a
 * callback can be registered for it. Translating a Windows path may first run the letter's root
 * provider, which is called with no lock of these singletons held, so it can set the root itself.
 * A failed translation sets the last error and returns 0.
 */
#include "win32/drive_map.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/unicode.h"
#include "zel_platform/buffer_output.h"

namespace zel::platform {
namespace {

struct DriveBinding {
    // Kept as given, not normalised; removal with an exact match compares it as plain text.
    std::string devicePath;
    std::string rootDirectory;  // empty while nothing is mounted
};

using Components = std::vector<std::string>;

// Resolves "." and ".." by name; ".." at the top stays at the top.
template <class Char>
std::vector<std::basic_string<Char>> SplitPath(std::basic_string_view<Char> path) {
    // Both kinds of slash separate, in POSIX paths too. Empty components vanish, so "/a//b/../c/"
    // gives "a", "c".
    std::vector<std::basic_string<Char>> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != Char('/') && path[end] != Char('\\')) ++end;
        const auto component = path.substr(start, end - start);
        const bool isDot = component.size() == 1 && component[0] == Char('.');
        const bool isDotDot = component.size() == 2 && component[0] == Char('.') && component[1] == Char('.');
        if (isDotDot) {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && !isDot) {
            components.emplace_back(component);
        }
        // `end` is at a separator or at the end of the path. In the second case `start` becomes
        // size + 1, which ends the loop.
        start = end + 1;
    }
    return components;
}

// A slash is added only where one is missing: root "/" with "a" gives "/a", and an empty root with
// "media", "disk" gives "/media/disk". The result is never empty.
std::string JoinPosix(const std::string& root, const Components& components) {
    std::string path = root;
    for (const std::string& component : components) {
        if (path.empty() || path.back() != '/') path += '/';
        path += component;
    }
    return path.empty() ? "/" : path;
}

bool IsAbsolutePosix(const char* path) { return path && path[0] == '/'; }

std::optional<std::size_t> LetterIndex(WCHAR letter) {
    // Only ASCII letters are folded: 'c' (99) becomes 'C' (67), which gives index 2. Other
    // characters have no index, so an index is always in 0 to 25 and fits the arrays below.
    const WCHAR upper = (letter >= u'a' && letter <= u'z') ? WCHAR(letter - 32) : letter;
    if (upper < u'A' || upper > u'Z') return std::nullopt;
    return static_cast<std::size_t>(upper - u'A');
}

std::string NormalisedRoot(const char* rootDirectory) {
    // The empty string stands for "nothing mounted", while "/" normalises to "/" and so remains a
    // real root.
    if (!rootDirectory || !*rootDirectory) return {};
    return JoinPosix("", SplitPath<char>(rootDirectory));
}

class DriveMap final {
public:
    static DriveMap& Instance() {
        static DriveMap map;
        return map;
    }

    DWORD Bind(std::size_t index, std::string devicePath, std::string rootDirectory) {
        std::lock_guard guard(lock_);
        // A bound letter is never overwritten; it has to be unbound first.
        if (bindings_[index]) return ERROR_ALREADY_EXISTS;
        bindings_[index] = DriveBinding{std::move(devicePath), std::move(rootDirectory)};
        return ERROR_SUCCESS;
    }

    DWORD SetRoot(std::size_t index, std::string rootDirectory) {
        std::lock_guard guard(lock_);
        // Only an existing binding can get a root; an empty one marks the letter as not mounted
        // but keeps its device.
        if (!bindings_[index]) return ERROR_PATH_NOT_FOUND;
        bindings_[index]->rootDirectory = std::move(rootDirectory);
        return ERROR_SUCCESS;
    }

    // A null `expectedDevice` removes whatever is bound. Comparing and removing under one lock
    // means no other thread can rebind the letter in between.
    DWORD Unbind(std::size_t index, const std::string* expectedDevice) {
        std::lock_guard guard(lock_);
        if (!bindings_[index]) return ERROR_PATH_NOT_FOUND;
        if (expectedDevice && bindings_[index]->devicePath != *expectedDevice) return ERROR_FILE_NOT_FOUND;
        bindings_[index].reset();
        return ERROR_SUCCESS;
    }

    std::optional<DriveBinding> Get(std::size_t index) {
        std::lock_guard guard(lock_);
        // Returns a copy, so callers can use the strings after the lock is gone, but the copy does
        // not follow later changes.
        return bindings_[index];
    }

    DWORD Mask() {
        std::lock_guard guard(lock_);
        DWORD mask = 0;
        for (std::size_t index = 0; index < bindings_.size(); ++index) {
            // Bit 0 is A and bit 25 is Z, so C and Z together give 0x2000004.
            if (bindings_[index]) mask |= DWORD{1} << index;
        }
        return mask;
    }

    // The letter whose root holds `components` with the most components of its own.
    std::optional<std::pair<std::size_t, std::size_t>> ClosestRoot(const Components& components) {
        std::lock_guard guard(lock_);
        std::optional<std::pair<std::size_t, std::size_t>> best;
        for (std::size_t index = 0; index < bindings_.size(); ++index) {
            // A letter that is bound but not mounted has no root to match.
            if (!bindings_[index] || bindings_[index]->rootDirectory.empty()) continue;
            const Components root = SplitPath<char>(bindings_[index]->rootDirectory);
            // Whole components are compared, so root "/media/disk" does not hold "/media/disk2".
            // The size test comes first because std::equal would otherwise read past the end of
            // `components`.
            if (root.size() > components.size() || !std::equal(root.begin(), root.end(), components.begin())) continue;
            // The root "/" has no components and matches every path, but loses to any longer
            // match. On a tie the earlier letter stays, since only a strictly longer root replaces
            // it.
            if (!best || root.size() > best->second) best = std::pair{index, root.size()};
        }
        return best;
    }

private:
    // Z starts out covering the whole file system, so any absolute path has a Windows form until Z
    // is unbound or given another root.
    DriveMap() { bindings_['Z' - 'A'] = DriveBinding{"/", "/"}; }

    std::mutex lock_;
    std::array<std::optional<DriveBinding>, 26> bindings_;
};

// The mount points asked for letters whose volumes are about to be mounted.
class MountPointRequests final {
public:
    static MountPointRequests& Instance() {
        static MountPointRequests requests;
        return requests;
    }

    // An empty directory withdraws the request. The letter need not be bound.
    void Set(std::size_t index, std::string directory) {
        std::lock_guard guard(lock_);
        directories_[index] = std::move(directory);
    }

    DWORD Take(std::size_t index, char* buffer, DWORD size) {
        std::lock_guard guard(lock_);
        if (directories_[index].empty()) {
            SetLastError(ERROR_NOT_FOUND);
            return 0;
        }
        const DWORD copied = CopyToBuffer<char>(directories_[index], buffer, size);
        // A text that does not fit returns its size + 1, which is above `size`, so the request
        // stays for a second try. For "/media/usb" (10 characters), size 10 returns 11 and keeps
        // it; size 11 returns 10 and clears it.
        if (copied < size) directories_[index].clear();
        return copied;
    }

private:
    std::mutex lock_;
    std::array<std::string, 26> directories_;
};

// The callbacks of one kind that the letters have registered, with the calls
// in flight of each, so that removing one can wait for them.
template <class Callback>
class LetterCallbacks final {
public:
    static LetterCallbacks& Instance() {
        static LetterCallbacks callbacks;
        return callbacks;
    }

    void Set(std::size_t index, Callback callback, void* context) {
        std::unique_lock guard(lock_);
        entries_[index] = Entry{callback, context};
        // The new entry is already in place, so later calls use it, and this waits for the calls
        // that may still hold the old one. After the return the old context can be freed. A
        // callback must not replace or remove itself on its own letter: its own call counts as in
        // flight and the wait would not end.
        idle_.wait(guard, [&] { return callsInFlight_[index] == 0; });
    }

    // `invoke(callback, context)` without the lock, the last error kept; its
    // answer, or false without a callback.
    template <class Invoke>
    bool Call(std::size_t index, Invoke invoke) {
        std::unique_lock guard(lock_);
        // The entry is copied and the call counted under the same lock. If the count rose later,
        // Set could return while the old callback was about to start.
        const Entry entry = entries_[index];
        if (!entry.callback) return false;
        ++callsInFlight_[index];
        // The callback runs unlocked so that it may take its time or reach other letters'
        // callbacks without blocking this table.
        guard.unlock();
        const DWORD previousError = GetLastError();
        const bool answer = invoke(entry.callback, entry.context);
        SetLastError(previousError);
        guard.lock();
        // One condition variable serves all the letters, so every waiter is woken and checks its
        // own count.
        if (--callsInFlight_[index] == 0) idle_.notify_all();
        return answer;
    }

private:
    struct Entry {
        Callback callback = nullptr;
        void* context = nullptr;
    };

    std::mutex lock_;
    std::condition_variable idle_;
    // Guarded by `lock_`, like the counts. The counts are per letter, not per callback, so Set
    // also waits for calls that began before an earlier replacement.
    std::array<Entry, 26> entries_{};
    std::array<int, 26> callsInFlight_{};
};

using RootProviders = LetterCallbacks<ZelDriveRootProvider>;
using FormatWatchers = LetterCallbacks<ZelDriveFormatWatcher>;

// Both kinds of callback end with the letter's binding.
void ForgetCallbacks(std::size_t index) {
    // Each Set waits for the calls in flight, so once this returns neither callback of the letter
    // is running any more.
    RootProviders::Instance().Set(index, nullptr, nullptr);
    FormatWatchers::Instance().Set(index, nullptr, nullptr);
}

// The binding of a letter; a bound letter without a root asks its provider first.
std::optional<DriveBinding> BindingForRoot(std::size_t index) {
    auto binding = DriveMap::Instance().Get(index);
    const auto provide = [&](ZelDriveRootProvider provider, void* context) {
        // The provider gets the upper-case letter, whatever case the path used.
        return provider(context, WCHAR(u'A' + index)) != FALSE;
    };
    if (binding && binding->rootDirectory.empty() && RootProviders::Instance().Call(index, provide)) {
        // The provider reports only success; the root itself arrives through the map, so the
        // binding is read again. It may still lack a root, or be gone, and callers check for both.
        binding = DriveMap::Instance().Get(index);
    }
    return binding;
}

// The false converts to FALSE or to a length of 0, which lets the exported functions return this
// directly.
bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool IsDriveSpecification(std::u16string_view text) {
    // Accepts "C:" and "C:\x" but not "C:x", which would depend on a current directory for the
    // drive.
    return text.size() >= 2 && text[1] == u':' && LetterIndex(text[0]) && (text.size() == 2 || IsSeparator(text[2]));
}

std::optional<std::string> TranslateWindowsPath(std::u16string_view path) {
    bool isDevice = false;
    if (StartsWith(path, u"\\\\.\\") || StartsWith(path, u"//./")) {
        path.remove_prefix(4);
        // Only the bare "\\.\C:" names the device. "\\.\C:\x" has more than two units left after
        // the prefix and is translated like an ordinary path.
        isDevice = path.size() == 2;
    } else if (StartsWith(path, u"\\\\?\\")) {
        path.remove_prefix(4);
    }
    if (!IsDriveSpecification(path)) {
        Fail(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const std::size_t index = *LetterIndex(path[0]);
    // Asking for the device must not run the root provider; the device path is known even while
    // nothing is mounted.
    const auto binding = isDevice ? DriveMap::Instance().Get(index) : BindingForRoot(index);
    if (!binding) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    if (isDevice) return binding->devicePath;
    if (binding->rootDirectory.empty()) {
        Fail(ERROR_NOT_READY);
        return std::nullopt;
    }
    Components components;
    // The two units of "C:" are skipped. As ".." is resolved before the root is put in front, it
    // cannot climb above the root: with root "/media/disk", "C:\..\a" becomes "/media/disk/a".
    for (const std::u16string& component : SplitPath<char16_t>(path.substr(2))) {
        auto narrow = Utf16ToUtf8(component);
        if (!narrow) {
            Fail(ERROR_INVALID_NAME);
            return std::nullopt;
        }
        components.push_back(std::move(*narrow));
    }
    return JoinPosix(binding->rootDirectory, components);
}

std::optional<std::u16string> TranslatePosixPath(std::string_view path) {
    // Checking the whole path here is what allows the unchecked conversion of each component
    // below: cutting valid UTF-8 at ASCII slashes leaves valid pieces.
    if (path.empty() || path[0] != '/' || !Utf8ToUtf16(path)) {
        Fail(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    const Components components = SplitPath<char>(path);
    const auto closest = DriveMap::Instance().ClosestRoot(components);
    if (!closest) {
        Fail(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::u16string result{char16_t(u'A' + closest->first), u':', u'\\'};
    // Skips the components that the root already covers. With D at "/media/disk",
    // "/media/disk/a/b" starts at index 2 and gives "D:\a\b", while the root itself gives "D:\".
    for (std::size_t index = closest->second; index < components.size(); ++index) {
        if (index > closest->second) result += u'\\';
        result += *Utf8ToUtf16(components[index]);
    }
    return result;
}

std::optional<std::size_t> DeviceNameIndex(LPCWSTR deviceName) {
    const std::u16string_view name(deviceName);
    // The name must be exactly a letter and a colon; "C:\" is refused.
    if (name.size() != 2 || name[1] != u':') return std::nullopt;
    return LetterIndex(name[0]);
}

}  // namespace
}  // namespace zel::platform

using zel::platform::DriveMap;
using zel::platform::Fail;
using zel::platform::FormatWatchers;
using zel::platform::MountPointRequests;

ZEL_PLATFORM_API BOOL ZelBindDriveLetter(WCHAR letter, const char* devicePath, const char* rootDirectory) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    const bool hasRoot = rootDirectory && *rootDirectory;
    // Text that cannot be converted to UTF-16 is refused here, because QueryDosDeviceW later
    // converts the stored device path without checking the result.
    if (!zel::platform::IsAbsolutePosix(devicePath) || (hasRoot && rootDirectory[0] != '/') ||
        !zel::platform::Utf8ToUtf16(devicePath) || (hasRoot && !zel::platform::Utf8ToUtf16(rootDirectory))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = DriveMap::Instance().Bind(*index, devicePath, zel::platform::NormalisedRoot(rootDirectory));
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

ZEL_PLATFORM_API BOOL ZelSetDriveRoot(WCHAR letter, const char* rootDirectory) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    // Null or "" is allowed and marks the letter as not mounted.
    if (rootDirectory && *rootDirectory && (rootDirectory[0] != '/' || !zel::platform::Utf8ToUtf16(rootDirectory))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD error = DriveMap::Instance().SetRoot(*index, zel::platform::NormalisedRoot(rootDirectory));
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

ZEL_PLATFORM_API BOOL ZelUnbindDriveLetter(WCHAR letter) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    // The callbacks go first, so no provider is still running for the letter when its binding
    // disappears.
    zel::platform::ForgetCallbacks(*index);
    const DWORD error = DriveMap::Instance().Unbind(*index, nullptr);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

namespace {

// Registers (null: removes) a callback of a bound letter.
template <class Callback>
BOOL SetLetterCallback(WCHAR letter, Callback callback, void* context) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    // Removing a callback needs no binding, so clean-up after an unbind still succeeds.
    if (callback && !DriveMap::Instance().Get(*index)) return Fail(ERROR_PATH_NOT_FOUND);
    zel::platform::LetterCallbacks<Callback>::Instance().Set(*index, callback, callback ? context : nullptr);
    return TRUE;
}

}  // namespace

ZEL_PLATFORM_API BOOL ZelSetDriveRootProvider(WCHAR letter, ZelDriveRootProvider provider, void* context) {
    // The type of the callback picks the LetterCallbacks instance, so providers and watchers have
    // separate tables and counts.
    return SetLetterCallback(letter, provider, context);
}

ZEL_PLATFORM_API BOOL ZelSetDriveFormatWatcher(WCHAR letter, ZelDriveFormatWatcher watcher, void* context) {
    return SetLetterCallback(letter, watcher, context);
}

ZEL_PLATFORM_API BOOL ZelNotifyDriveFormat(WCHAR letter, BOOL finished, BOOL succeeded) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return TRUE;
    // TRUE stands when the letter is invalid or has no watcher; only a watcher can answer
    // otherwise.
    BOOL answer = TRUE;
    FormatWatchers::Instance().Call(*index, [&](ZelDriveFormatWatcher watcher, void* context) {
        // The watcher's answer is carried out by reference, as the lambda's own result only says
        // that the call was made. The letter is passed on in the caller's case.
        answer = watcher(context, letter, finished, succeeded);
        return true;
    });
    return answer;
}

namespace {

template <class Field>
DWORD QueryDrive(WCHAR letter, char* buffer, DWORD size, bool forRoot, Field field) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    const auto binding = forRoot ? zel::platform::BindingForRoot(*index) : DriveMap::Instance().Get(*index);
    if (!binding) return Fail(ERROR_PATH_NOT_FOUND);
    // `value` refers into the local copy of the binding, so it stays valid until the return even
    // if the letter is unbound meanwhile.
    const std::string& value = field(*binding);
    // Device paths are checked on binding and never empty, so this is the case of a letter without
    // a root.
    if (value.empty()) return Fail(ERROR_NOT_READY);
    return zel::platform::CopyToBuffer<char>(value, buffer, size);
}

}  // namespace

ZEL_PLATFORM_API DWORD ZelQueryDriveDevice(WCHAR letter, char* buffer, DWORD size) {
    return QueryDrive(letter, buffer, size, false,
                      [](const auto& binding) -> const std::string& { return binding.devicePath; });
}

// Asking for the length first may already run the provider, as any query does while the root is
// empty.
ZEL_PLATFORM_API DWORD ZelQueryDriveRoot(WCHAR letter, char* buffer, DWORD size) {
    return QueryDrive(letter, buffer, size, true,
                      [](const auto& binding) -> const std::string& { return binding.rootDirectory; });
}

ZEL_PLATFORM_API DWORD ZelWindowsPathToPosix(LPCWSTR windowsPath, char* buffer, DWORD size) {
    if (!windowsPath) return Fail(ERROR_INVALID_NAME);
    const auto posix = zel::platform::TranslateWindowsPath(windowsPath);
    // The translation has already set the last error.
    if (!posix) return 0;
    return zel::platform::CopyToBuffer<char>(*posix, buffer, size);
}

ZEL_PLATFORM_API DWORD ZelPosixPathToWindows(const char* posixPath, LPWSTR buffer, DWORD size) {
    if (!posixPath) return Fail(ERROR_INVALID_NAME);
    const auto windows = zel::platform::TranslatePosixPath(posixPath);
    if (!windows) return 0;
    return zel::platform::CopyToBuffer<char16_t>(*windows, buffer, size);
}

ZEL_PLATFORM_API BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath) {
    const auto index = deviceName ? zel::platform::DeviceNameIndex(deviceName) : std::nullopt;
    if (!index) return Fail(ERROR_INVALID_PARAMETER);
    std::optional<std::string> target;
    if (targetPath) {
        target = zel::platform::Utf16ToUtf8(targetPath);
        if (!target) return Fail(ERROR_INVALID_PARAMETER);
    }
    if (flags & DDD_REMOVE_DEFINITION) {
        // Without a target the exact-match flag has no effect and the letter is removed whatever
        // it is bound to.
        const bool exact = (flags & DDD_EXACT_MATCH_ON_REMOVE) && target;
        const DWORD error = DriveMap::Instance().Unbind(*index, exact ? &*target : nullptr);
        // Unlike ZelUnbindDriveLetter, the callbacks go only after the removal worked, so a device
        // that does not match leaves them registered.
        if (error == ERROR_SUCCESS) zel::platform::ForgetCallbacks(*index);
        return error == ERROR_SUCCESS ? TRUE : Fail(ERROR_FILE_NOT_FOUND);
    }
    // The target has to be an absolute POSIX path; native device names that begin with a backslash
    // are refused.
    if (!target || target->empty() || (*target)[0] != '/') return Fail(ERROR_INVALID_PARAMETER);
    // The letter starts without a root. Paths on it fail with ERROR_NOT_READY until
    // ZelSetDriveRoot or a provider supplies one.
    const DWORD error = DriveMap::Instance().Bind(*index, *target, {});
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

ZEL_PLATFORM_API DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD size) {
    std::u16string list;
    if (!deviceName) {
        const DWORD mask = DriveMap::Instance().Mask();
        for (int letter = 0; letter < 26; ++letter) {
            // The braced list keeps the zero as a character of the string. C and Z give "C:", 0,
            // "Z:", 0 and the closing 0, 7 units in all.
            if (mask & (DWORD{1} << letter)) list += std::u16string{char16_t(u'A' + letter), u':', u'\0'};
        }
    } else {
        const auto index = zel::platform::DeviceNameIndex(deviceName);
        if (!index) return Fail(ERROR_INVALID_PARAMETER);
        const auto binding = DriveMap::Instance().Get(*index);
        if (!binding) return Fail(ERROR_FILE_NOT_FOUND);
        list = *zel::platform::Utf8ToUtf16(binding->devicePath);
        list += u'\0';
    }
    list += u'\0';
    // A short buffer returns 0, not the size needed as in CopyToBuffer, so callers have to grow
    // the buffer and try again.
    if (!targetPath || size < list.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(list.begin(), list.end(), targetPath);
    return static_cast<DWORD>(list.size());
}

ZEL_PLATFORM_API DWORD GetLogicalDrives() { return DriveMap::Instance().Mask(); }

ZEL_PLATFORM_API BOOL ZelSetDriveMountPoint(WCHAR letter, const char* directory) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    if (directory && *directory && (directory[0] != '/' || !zel::platform::Utf8ToUtf16(directory)))
        return Fail(ERROR_INVALID_PARAMETER);
    // Null and "" both withdraw an earlier request.
    MountPointRequests::Instance().Set(*index, directory ? directory : "");
    return TRUE;
}

ZEL_PLATFORM_API DWORD ZelTakeDriveMountPoint(WCHAR letter, char* buffer, DWORD size) {
    const auto index = zel::platform::LetterIndex(letter);
    if (!index) return Fail(ERROR_INVALID_DRIVE);
    return MountPointRequests::Instance().Take(*index, buffer, size);
}
