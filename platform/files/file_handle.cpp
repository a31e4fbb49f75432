// File handles: CreateFileW and the calls on its handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "win32/file.h"
#include "zel_platform/handle_table.h"
#include "zel_platform/kernel_object.h"
#include "zel_platform_files/posix_path.h"

namespace zel::platform::files {
namespace {

constexpr mode_t writeBits = S_IWUSR | S_IWGRP | S_IWOTH;
// Any one of these bits is enough to make a handle readable, since the request is tested for
// overlap with the mask.
constexpr DWORD readAccess = GENERIC_READ | 0x10000000 /* GENERIC_ALL */ | 0x0001 /* FILE_READ_DATA */;
constexpr DWORD writeAccess = GENERIC_WRITE | 0x10000000 | 0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* FILE_APPEND_DATA */;

// Owns an open descriptor and closes it on destruction. Since it is held by shared_ptr, the
// descriptor stays open until the last holder lets go, including a call that is still using it.
class FileObject final : public KernelObject {
public:
    FileObject(int descriptor, std::string path, bool readable, bool writable)
        : descriptor_(descriptor), path_(std::move(path)), readable_(readable), writable_(writable) {}
    ~FileObject() override { close(descriptor_); }

    int Descriptor() const { return descriptor_; }
    const std::string& Path() const { return path_; }
    bool Readable() const { return readable_; }
    bool Writable() const { return writable_; }

private:
    int descriptor_;
    // Kept because a descriptor opened on a link itself cannot tell anything about the link's
    // target.
    std::string path_;
    // Records the access granted at opening. It can be narrower than the descriptor's own mode, so
    // the calls test these fields before any I/O.
    bool readable_;
    bool writable_;
};

std::shared_ptr<FileObject> FileOf(HANDLE handle) { return LookUpHandleAs<FileObject>(handle); }

struct OpenRequest {
    int flags = O_CLOEXEC;
    bool readable = false;
    bool writable = false;
};

// Turns the Win32 access and disposition into open flags. Gives nullopt for an unknown
// disposition, and for TRUNCATE_EXISTING without write access.
std::optional<OpenRequest> RequestFor(DWORD access, DWORD disposition, DWORD flagsAndAttributes, bool isLink) {
    OpenRequest request;
    request.readable = (access & readAccess) != 0;
    request.writable = (access & writeAccess) != 0;
    switch (disposition) {
        case CREATE_NEW: request.flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: request.flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: request.flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!request.writable) return std::nullopt;
            request.flags |= O_TRUNC;
            break;
        default: return std::nullopt;
    }
    const bool linkItself = isLink && (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT);
    if (linkItself) {
        // O_PATH together with O_NOFOLLOW yields a descriptor for the link rather than its target.
        // Such a descriptor cannot do I/O, hence both access fields are cleared next.
        request.flags = O_CLOEXEC | O_PATH | O_NOFOLLOW;
        request.readable = request.writable = false;
    } else if (request.readable && request.writable) {
        request.flags |= O_RDWR;
    } else if (request.writable) {
        request.flags |= O_WRONLY;
    } else if (request.readable || (request.flags & O_CREAT)) {
        // Creation without read or write access still needs a real open mode, because O_PATH
        // ignores O_CREAT. `readable` stays false, so ReadFile refuses the handle all the same.
        request.flags |= O_RDONLY;
    } else {
        // With no data access asked for, O_PATH is enough for fstat and needs no read permission
        // on the file.
        request.flags |= O_PATH;
    }
    return request;
}

HANDLE Open(const std::string& posix, DWORD access, DWORD disposition, DWORD flagsAndAttributes) {
    struct stat existing {};
    // Looked up before opening, since afterwards a file that was just created could not be told
    // from one that already existed.
    const bool exists = lstat(posix.c_str(), &existing) == 0;
    const bool isLink = exists && S_ISLNK(existing.st_mode);
    const auto request = RequestFor(access, disposition, flagsAndAttributes, isLink);
    if (!request) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    // Enforces the read-only attribute explicitly, because a privileged process could open such a
    // file for writing despite its mode. Truncation counts as writing here, even when no write
    // access was requested.
    if (exists && !isLink && S_ISREG(existing.st_mode) && (existing.st_mode & writeBits) == 0 &&
        (request->writable || (request->flags & O_TRUNC))) {
        return Fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    }
    // Takes effect only if open creates the file, and the umask is applied to it.
    const mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const int descriptor = open(posix.c_str(), request->flags, mode);
    if (descriptor < 0) {
        // Saved before any other call can change errno.
        const int error = errno;
        if (error == EEXIST) return Fail(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
        return FailForPath(error, posix), INVALID_HANDLE_VALUE;
    }
    // The object owns the descriptor from here on, so the early returns below close it without an
    // explicit close.
    auto file = std::make_shared<FileObject>(descriptor, posix, request->readable, request->writable);
    struct stat opened {};
    // Opening a directory takes FILE_FLAG_BACKUP_SEMANTICS. The check uses fstat on the opened
    // descriptor, so it also catches a link that led to a directory.
    if (fstat(descriptor, &opened) == 0 && S_ISDIR(opened.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        return Fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    }
    HANDLE handle = RegisterHandle(std::move(file));
    if (!handle) return INVALID_HANDLE_VALUE;
    const bool reportsExisting = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    // The last error carries information on success too: OPEN_ALWAYS on an existing file returns a
    // valid handle with ERROR_ALREADY_EXISTS, and on a new file with ERROR_SUCCESS.
    SetLastError(reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Looks up the file behind a handle and runs `action` on it. The local shared_ptr keeps the
// descriptor open for the whole action, even if the handle is closed on another thread meanwhile.
template <class Action>
BOOL WithDescriptor(HANDLE handle, Action action) {
    const auto file = FileOf(handle);
    if (!file) return FALSE;
    return action(*file);
}

// Reads errno as it stands, so call it directly after the failing system call.
BOOL FailErrno() { return Fail(ZelWin32ErrorFromErrno(errno)); }

}  // namespace
}  // namespace zel::platform::files

using namespace zel::platform::files;

ZEL_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                                    DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    try {
        const auto posix = PosixPathOf(fileName);
        if (!posix) return INVALID_HANDLE_VALUE;
        return Open(*posix, desiredAccess, creationDisposition, flagsAndAttributes);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    }
}

ZEL_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
    // Zeroed before any check, so a failed call reports no bytes.
    if (bytesRead) *bytesRead = 0;
    if (overlapped || (!buffer && bytesToRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
    return WithDescriptor(file, [&](FileObject& object) {
        if (!object.Readable()) return Fail(ERROR_ACCESS_DENIED);
        ssize_t done;
        // A read interrupted by a signal before any data arrived is started again. A short read is
        // not continued, and at the end of the file the call succeeds with 0 bytes.
        do done = read(object.Descriptor(), buffer, bytesToRead);
        while (done < 0 && errno == EINTR);
        if (done < 0) return FailErrno();
        if (bytesRead) *bytesRead = static_cast<DWORD>(done);
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                                OVERLAPPED* overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    if (overlapped || (!buffer && bytesToWrite > 0)) return Fail(ERROR_INVALID_PARAMETER);
    return WithDescriptor(file, [&](FileObject& object) {
        if (!object.Writable()) return Fail(ERROR_ACCESS_DENIED);
        ssize_t done;
        do done = write(object.Descriptor(), buffer, bytesToWrite);
        while (done < 0 && errno == EINTR);
        if (done < 0) return FailErrno();
        // The count may be below `bytesToWrite`, as write is repeated only after an interruption
        // and not after a partial write.
        if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                                       DWORD moveMethod) {
    int whence;
    switch (moveMethod) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    return WithDescriptor(file, [&](FileObject& object) {
        // Moves relative to the chosen origin: FILE_END with distance -10 on a 100-byte file gives
        // position 90.
        const off_t position = lseek(object.Descriptor(), distance.QuadPart, whence);
        // `whence` is one of three valid values by now, so EINVAL is about the resulting offset,
        // such as one below zero.
        if (position < 0) return errno == EINVAL ? Fail(ERROR_NEGATIVE_SEEK) : FailErrno();
        if (newPosition) newPosition->QuadPart = position;
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    return WithDescriptor(file, [&](FileObject& object) {
        struct stat status {};
        // Needs no access check, since fstat also works on a descriptor opened with O_PATH.
        if (fstat(object.Descriptor(), &status) != 0) return FailErrno();
        size->QuadPart = status.st_size;
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL SetEndOfFile(HANDLE file) {
    return WithDescriptor(file, [&](FileObject& object) {
        if (!object.Writable()) return Fail(ERROR_ACCESS_DENIED);
        // Seeking by 0 from the current position moves nothing and just returns the position. At
        // 40 in a 100-byte file the file is cut to 40 bytes; past the end it grows, with zeros in
        // the gap.
        const off_t position = lseek(object.Descriptor(), 0, SEEK_CUR);
        if (position < 0 || ftruncate(object.Descriptor(), position) != 0) return FailErrno();
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL FlushFileBuffers(HANDLE file) {
    return WithDescriptor(file, [&](FileObject& object) {
        if (!object.Writable()) return Fail(ERROR_ACCESS_DENIED);
        if (fsync(object.Descriptor()) != 0) return FailErrno();
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                 LPVOID information, DWORD bufferSize) {
    if (informationClass != FileEndOfFileInfo || !information || bufferSize < sizeof(FILE_END_OF_FILE_INFO)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const LONGLONG size = static_cast<const FILE_END_OF_FILE_INFO*>(information)->EndOfFile.QuadPart;
    if (size < 0) return Fail(ERROR_INVALID_PARAMETER);
    return WithDescriptor(file, [&](FileObject& object) {
        if (!object.Writable()) return Fail(ERROR_ACCESS_DENIED);
        // Sets the size without moving the file position, so the position may end up beyond the
        // new end.
        if (ftruncate(object.Descriptor(), size) != 0) return FailErrno();
        return TRUE;
    });
}

ZEL_PLATFORM_API BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass,
                                                   LPVOID information, DWORD bufferSize) {
    if (!information) return Fail(ERROR_INVALID_PARAMETER);
    // 0 marks a class that is not handled, which keeps that error apart from the one for a buffer
    // that is too small.
    const DWORD needed = informationClass == FileAttributeTagInfo ? sizeof(FILE_ATTRIBUTE_TAG_INFO)
                         : informationClass == FileStandardInfo   ? sizeof(FILE_STANDARD_INFO)
                                                                  : 0;
    if (needed == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (bufferSize < needed) return Fail(ERROR_BAD_LENGTH);
    return WithDescriptor(file, [&](FileObject& object) {
        struct stat status {};
        if (fstat(object.Descriptor(), &status) != 0) return FailErrno();
        if (informationClass == FileAttributeTagInfo) {
            struct stat target {};
            // The status shows a link only when the handle was opened on the link itself, so the
            // target has to be looked up by path. If that fails, the link is described alone.
            const bool hasTarget = S_ISLNK(status.st_mode) && stat(object.Path().c_str(), &target) == 0;
            auto& out = *static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
            out.FileAttributes = AttributesOf(status, hasTarget ? &target : nullptr);
            out.ReparseTag = S_ISLNK(status.st_mode) ? IO_REPARSE_TAG_SYMLINK : 0;
            return TRUE;
        }
        auto& out = *static_cast<FILE_STANDARD_INFO*>(information);
        // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks
        // are 4096 bytes. The result can differ from EndOfFile, for instance in a sparse file.
        out.AllocationSize.QuadPart = static_cast<LONGLONG>(status.st_blocks) * 512;
        out.EndOfFile.QuadPart = status.st_size;
        out.NumberOfLinks = static_cast<DWORD>(status.st_nlink);
        out.DeletePending = FALSE;
        out.Directory = S_ISDIR(status.st_mode) ? TRUE : FALSE;
        return TRUE;
    });
}
