/*
 * Offers file system operations as a service that answers with result codes: queries, creation,
 * removal, moves, temporary names and volume settings. Methods that hand a whole path string to
 * the system first refuse one with an embedded zero. IsDirectory and IsFile share one attribute
 * lookup that looks at a link itself, while tree removal and creation of nested directories are
 * delegated to helpers that may throw, so exceptions are turned into results here. Two services
 * fetched at construction are optional and matter only for the file system type.
 */
#include "encryption/common/file_system_impl.h"

#include <cstring>
#include <new>

#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "frame/win32_result.h"
#include "system/file/directory_search.h"
#include "system/file/path.h"
#include "system/file/recursive_removal.h"
#include "win32/directory.h"
#include "win32/file.h"
#include "win32/guid.h"
#include "win32/path.h"
#include "win32/security.h"
#include "win32/volume.h"

namespace encryption::file_encryption::common {
namespace {

constexpr std::size_t maximumTempPathLength = 260;

// The mapped last error of a failed call; a failure is never reported as success.
zel::result_t LastFailure() {
    const zel::result_t result = zel::ResultFromLastError();
    return zel::Failed(result) ? result : zel::eUnspecified;
}

zel::result_t FromBool(BOOL succeeded) { return succeeded ? zel::sOk : LastFailure(); }

// The system sees a path up to its first zero: one with an embedded zero
// would name another path.
bool HasEmbeddedZero(std::u16string_view text) { return text.find(u'\0') != std::u16string_view::npos; }

// The system reports "file not found" when the last component is missing and "path not found" when
// a directory before it is, so both count as absent.
bool IsMissing(zel::result_t result) { return result == zel::eFileNotFound || result == zel::ePathNotFound; }

// Writes 36 characters without braces, with hyphens before bytes 4, 6, 8 and 10. The bytes are
// taken in memory order, so on little-endian Windows a first field of 0x12345678 appears as
// 78563412, not as in the usual text form. The name is unique either way.
void AppendGuid(zel::string16_t& text, const GUID& guid) {
    unsigned char bytes[16];
    std::memcpy(bytes, &guid, sizeof bytes);
    constexpr char16_t digits[] = u"0123456789ABCDEF";
    for (int index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += u'-';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0xF];
    }
}

}  // namespace

FileSystemImpl::FileSystemImpl(zel::IServiceLocator* locator)
    : zel::TracerProvider(locator), zel::ServiceLocatorProvider(locator) {}

// The results are ignored on purpose of the design below: construction succeeds without these
// services, and GetFileSystemType tests both pointers before using them.
zel::result_t FileSystemImpl::FinalConstruct() {
    zel::QueryService(ServiceLocator(), volumeList_);
    zel::QueryService(ServiceLocator(), volumePathResolver_);
    return zel::sOk;
}

zel::result_t FileSystemImpl::EntryAttributes(const zel::string16_t& path, std::uint32_t& attributes,
                                              std::uint32_t& tag) {
    try {
        if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
        tag = 0;
        // A root is not an entry of a parent directory, so a search cannot find it and its
        // attributes are asked for directly. Its tag stays 0.
        if (zel::IsRootPath(path)) {
            attributes = ::GetFileAttributesW(path.c_str());
            return attributes == INVALID_FILE_ATTRIBUTES ? LastFailure() : zel::sOk;
        }
        WIN32_FIND_DATAW record{};
        if (const zel::result_t result = zel::FindOneEntry(path, record); zel::Failed(result)) return result;
        attributes = record.dwFileAttributes;
        // The reserved field holds a reparse tag only when this attribute is set; otherwise its
        // content has no meaning.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = record.dwReserved0;
        return zel::sOk;
    } catch (...) {
        return zel::MapCurrentExceptionUntraced();
    }
}

// Has three outcomes: sOk for a plain directory, sFalse for something else, including a link to a
// directory, and a failure when the entry is missing. Callers must not read "not sOk" as "is a
// file".
zel::result_t FileSystemImpl::IsDirectory(const zel::string16_t& path) {
    std::uint32_t attributes = 0, tag = 0;
    if (const zel::result_t result = EntryAttributes(path, attributes, tag); zel::Failed(result)) return result;
    return zel::IsPlainDirectory(attributes) ? zel::sOk : zel::sFalse;
}

zel::result_t FileSystemImpl::IsFile(const zel::string16_t& path) {
    std::uint32_t attributes = 0, tag = 0;
    if (const zel::result_t result = EntryAttributes(path, attributes, tag); zel::Failed(result)) return result;
    const bool isReparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // For a root the lookup gives no tag, so the attribute bits alone decide.
    if (zel::IsRootPath(path)) return isReparsePoint || isDirectory ? zel::sFalse : zel::sOk;
    // Symbolic links and mount points do not count as files, but a file that carries another tag,
    // as a placeholder may, still does.
    if (isReparsePoint && (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT)) return zel::sFalse;
    return isDirectory && !isReparsePoint ? zel::sFalse : zel::sOk;
}

zel::result_t FileSystemImpl::Exists(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return zel::sOk;
    const zel::result_t result = LastFailure();
    // Only a missing entry answers sFalse. Other errors, such as denied access, are returned,
    // because they do not prove that nothing is there.
    return IsMissing(result) ? zel::sFalse : result;
}

zel::result_t FileSystemImpl::GetFileAttributes(const zel::string16_t& path, std::uint32_t* attributes) {
    if (!attributes) return zel::eInvalidArgument;
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    const DWORD value = ::GetFileAttributesW(path.c_str());
    if (value == INVALID_FILE_ATTRIBUTES) return LastFailure();
    *attributes = value;
    return zel::sOk;
}

zel::result_t FileSystemImpl::SetFileAttributes(const zel::string16_t& path, std::uint32_t attributes) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    return FromBool(::SetFileAttributesW(path.c_str(), attributes));
}

// Creates one level only, and fails if the directory already exists; CreateDirectories accepts
// both cases.
zel::result_t FileSystemImpl::CreateDirectory(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    return FromBool(::CreateDirectoryW(path.c_str(), nullptr));
}

zel::result_t FileSystemImpl::DeleteFile(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    return FromBool(::DeleteFileW(path.c_str()));
}

// The system removes only an empty directory this way; RemoveAll handles one with content.
zel::result_t FileSystemImpl::RemoveDirectory(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    return FromBool(::RemoveDirectoryW(path.c_str()));
}

zel::result_t FileSystemImpl::RemoveAll(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    try {
        return zel::RemoveRecursively(path);
    } catch (...) {
        return zel::MapCurrentExceptionUntraced();
    }
}

zel::result_t FileSystemImpl::CreateDirectories(const zel::string16_t& path) {
    if (HasEmbeddedZero(path)) return zel::eInvalidPathName;
    try {
        // Runs once per prefix: for "C:\a\b" it sees "C:\", "C:\a" and "C:\a\b" in turn. Prefixes
        // that exist are passed over, so a repeated call succeeds. A failure stops the walk but
        // does not undo directories made before it.
        return zel::WalkPathComponents(path, [](const zel::string16_t& built) {
            if (::GetFileAttributesW(built.c_str()) != INVALID_FILE_ATTRIBUTES) return zel::sOk;
            const zel::result_t result = LastFailure();
            // Creation is tried only when the prefix is known to be missing; another error ends
            // the walk.
            if (!IsMissing(result)) return result;
            return ::CreateDirectoryW(built.c_str(), nullptr) ? zel::sOk : LastFailure();
        });
    } catch (...) {
        return zel::MapCurrentExceptionUntraced();
    }
}

// `directory` is both input and output: it names the parent, or is empty for the system's
// temporary directory, and receives the new path. Work is done on a copy, so it stays unchanged on
// failure. Nothing is created on disk; that is left to the caller.
zel::result_t FileSystemImpl::MakeTempPath(zel::ConstString16 prefix, zel::string16_t& directory) {
    try {
        zel::string16_t path = directory;
        if (path.empty()) {
            if (const zel::result_t result = zel::QuerySystemPath(&GetTempPathW, path); zel::Failed(result)) {
                return result;
            }
        }
        if (path.size() > maximumTempPathLength) return zel::eBufferTooSmall;
        if (HasEmbeddedZero(path) || HasEmbeddedZero(prefix.View())) return zel::eInvalidPathName;
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const zel::result_t result = LastFailure();
            // The missing item is the parent of the new name, so the caller is told that the path
            // is missing, not a file.
            return result == zel::eFileNotFound ? zel::ePathNotFound : result;
        }
        // Both bits are tested together, so a link to a directory is refused as well as a file.
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY) {
            return zel::ePathNotFound;
        }
        GUID guid{};
        if (const HRESULT result = CoCreateGuid(&guid); result < 0) return result;
        // back() needs a non-empty path, which holds here because the attribute query above fails
        // for an empty one.
        if (!zel::IsPathSeparator(path.back())) path += u'\\';
        path += prefix.View();
        AppendGuid(path, guid);
        // Checked again because the name has grown: "C:\Temp" with prefix "abc" becomes 7 + 1 + 3
        // + 36 = 47 units. A parent within the limit can still give a result beyond it.
        if (path.size() > maximumTempPathLength) return zel::eBufferTooSmall;
        directory = std::move(path);
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (...) {
        return zel::MapCurrentExceptionUntraced();
    }
}

// MoveFileW does not replace an existing destination; the call fails instead.
zel::result_t FileSystemImpl::MoveFile(const zel::string16_t& source, const zel::string16_t& destination) {
    if (HasEmbeddedZero(source) || HasEmbeddedZero(destination)) return zel::eInvalidPathName;
    return FromBool(::MoveFileW(source.c_str(), destination.c_str()));
}

zel::result_t FileSystemImpl::GetDiskFreeSpace(const char16_t* path, std::uint64_t* freeToCaller,
                                               std::uint64_t* total, std::uint64_t* totalFree) {
    return FromBool(::GetDiskFreeSpaceExW(path, freeToCaller, total, totalFree));
}

// Resolves the path to a volume name and looks for that name in the volume list. When no volume
// matches, `name` keeps its value and the result is still sOk.
zel::result_t FileSystemImpl::FileSystemTypeFromServices(const zel::string16_t& volumePath, zel::string16_t& name) {
    zel::string16_t volumeName;
    ZEL_CHECK_RESULT(volumePathResolver_->GetVolumeNameForPath(volumePath, volumeName), zel::trace::Quoted(volumePath));
    zel::TrimTrailingSeparators(volumeName);
    zel::ToComparablePath(volumeName);
    zel::vector_t<zel::VolumeRecord> volumes;
    ZEL_CHECK_RESULT(volumeList_->GetVolumes(volumes));
    for (const zel::VolumeRecord& volume : volumes) {
        // Both names get the same treatment before the comparison, so "\\?\Volume{AB}\" and
        // "\\?\volume{ab}" match. The list's record is constant, hence the copy.
        zel::string16_t candidate = volume.volumeName;
        zel::TrimTrailingSeparators(candidate);
        zel::ToComparablePath(candidate);
        if (candidate == volumeName) {
            name = volume.fileSystemName;
            break;
        }
    }
    return zel::sOk;
}

zel::result_t FileSystemImpl::GetFileSystemType(const zel::string16_t& volumePath, zel::string16_t& name) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (HasEmbeddedZero(volumePath)) ZEL_THROW_RESULT(zel::eInvalidPathName, zel::trace::Quoted(volumePath));
        // Both services are needed together, one for the name and one for the list; with either
        // missing, the system is asked directly.
        if (volumeList_ && volumePathResolver_) {
            FileSystemTypeFromServices(volumePath, name);
        } else {
            char16_t fileSystemName[MAX_PATH + 1] = {};
            ZEL_CHECK_WIN32(::GetVolumeInformationW(volumePath.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                                    fileSystemName, MAX_PATH + 1),
                            zel::trace::Quoted(volumePath));
            name.assign(fileSystemName);
        }
        // Applied after both branches, so callers can compare with a lower-case name: "NTFS" is
        // returned as "ntfs".
        zel::ToComparablePath(name);
        return zel::sOk;
    });
}

zel::result_t FileSystemImpl::SetVolumeLabelW(const zel::string16_t& volumePath, const zel::string16_t& label) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (HasEmbeddedZero(volumePath) || HasEmbeddedZero(label)) {
            ZEL_THROW_RESULT(zel::eInvalidPathName, "disk=", volumePath, ", label=", label);
        }
        // The leading "::" is essential: inside this class the bare name would find this method,
        // not the system function.
        if (!::SetVolumeLabelW(volumePath.c_str(), label.c_str())) {
            const zel::result_t result = zel::ResultFromLastError();
            if (zel::Failed(result)) ZEL_THROW_RESULT(result, "disk=", volumePath, ", label=", label);
        }
        return zel::sOk;
    });
}

zel::result_t FileSystemImpl::SetDiskFullAccess(const zel::string16_t& volumePath) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (volumePath.empty() || volumePath[0] == u'\0') ZEL_THROW_RESULT(zel::eInvalidArgument, "empty volume path");
        // Only the first character is used, so "E:\data" and "E:" both give the object name "E:".
        // This is why the check above looks no further than that character.
        zel::string16_t objectName{volumePath[0], u':'};
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Change permisions for: " << objectName;
        // This function returns its error code directly instead of setting the last error, so the
        // code below maps the returned value. It takes a non-constant name, hence the local
        // string.
        const DWORD error = SetNamedSecurityInfoW(objectName.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                  nullptr, nullptr, nullptr, nullptr);
        if (error != ERROR_SUCCESS) {
            const zel::result_t result = zel::ResultFromWin32Error(error);
            if (zel::Failed(result)) {
                ZEL_THROW_RESULT(result, "Can't change permisions for", " ", objectName, " (sysErr: ", error, ").");
            }
        }
        return zel::sOk;
    });
}

}  // namespace encryption::file_encryption::common
