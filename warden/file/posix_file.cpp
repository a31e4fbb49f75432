/*
 * Implements file access at absolute offsets on one descriptor. Reads and writes use pread and
 * pwrite, which ignore the descriptor's file position, so the seeks in FindHoles do not disturb
 * them. Offsets are checked against off_t before they are converted, and errno goes through
 * ResultFromErrno. The locks are open file description locks, which belong to the open file and
 * not to the process.
 */
#include "warden/file/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "warden/file/errno_result.h"

namespace encryption::warden {

namespace {

// Compares with limit - offset because offset + length could wrap around. The first test keeps
// that subtraction from going below zero.
bool FitsOffset(std::uint64_t offset, std::size_t length) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= limit && length <= limit - offset;
}

}  // namespace

zel::result_t PosixFile::ReadAt(std::uint64_t offset, std::span<unsigned char> buffer) {
    if (!FitsOffset(offset, buffer.size())) return zel::eInvalidSize;
    std::size_t done = 0;
    // A call may transfer less than asked. If 1000 of 4096 bytes arrive, the next round asks for
    // 3096 at offset + 1000.
    while (done < buffer.size()) {
        const ssize_t count =
            ::pread(descriptor_.Get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        // A signal arrived before anything was transferred, so the same request is repeated.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ResultFromErrno(errno);
        // Zero means end of file. Bytes read in earlier rounds stay in the buffer.
        if (count == 0) return zel::eInvalidSize;
        done += static_cast<std::size_t>(count);
    }
    return zel::sOk;
}

zel::result_t PosixFile::WriteAt(std::uint64_t offset, std::span<const unsigned char> data) {
    if (!FitsOffset(offset, data.size())) return zel::eInvalidSize;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t count =
            ::pwrite(descriptor_.Get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ResultFromErrno(errno);
        // A file system that takes nothing and reports no error is full.
        if (count == 0) return zel::eOutOfSpace;
        done += static_cast<std::size_t>(count);
    }
    return zel::sOk;
}

// fdatasync also writes the metadata needed to read the data back, such as a changed size, but may
// skip timestamps.
zel::result_t PosixFile::Sync() { return ::fdatasync(descriptor_.Get()) == 0 ? zel::sOk : ResultFromErrno(errno); }

zel::result_t PosixFile::GetSize(std::uint64_t* size) {
    struct stat status {};
    if (::fstat(descriptor_.Get(), &status) != 0) return ResultFromErrno(errno);
    *size = static_cast<std::uint64_t>(status.st_size);
    return zel::sOk;
}

zel::result_t PosixFile::GetIdentity(FileIdentity* identity) {
    struct stat status {};
    if (::fstat(descriptor_.Get(), &status) != 0) return ResultFromErrno(errno);
    *identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return zel::sOk;
}

zel::result_t PosixFile::SetSize(std::uint64_t size) {
    // Keeps the cast to off_t from producing a negative size.
    if (!FitsOffset(size, 0)) return zel::eInvalidSize;
    return ::ftruncate(descriptor_.Get(), static_cast<off_t>(size)) == 0 ? zel::sOk : ResultFromErrno(errno);
}

zel::result_t PosixFile::FindHoles(std::vector<FileRange>* holes) {
    holes->clear();
    std::uint64_t size = 0;
    if (const zel::result_t status = GetSize(&size); zel::Failed(status)) return status;
    const int descriptor = descriptor_.Get();
    // Alternates between the next hole and the data after it. In a 12288-byte file with data only
    // in the first 4096 bytes, the hole is found at 4096, no data follows, and {4096, 8192} is
    // stored.
    for (off_t position = 0; static_cast<std::uint64_t>(position) < size;) {
        const off_t hole = ::lseek(descriptor, position, SEEK_HOLE);
        // ENXIO means the position is no longer inside the file, which can happen when it shrank
        // after its size was read. The holes found so far stand.
        if (hole < 0) return errno == ENXIO ? zel::sOk : ResultFromErrno(errno);
        // The end of a file counts as a hole for lseek. Reaching it means no real one is left, and
        // a file system without hole support reports only this one.
        if (static_cast<std::uint64_t>(hole) >= size) break;
        off_t data = ::lseek(descriptor, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return ResultFromErrno(errno);
        // No data after the hole, so it extends to the end of the file.
        if (data < 0) data = static_cast<off_t>(size);
        holes->push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data - hole)});
        position = data;
    }
    return zel::sOk;
}

zel::result_t PosixFile::Deallocate(const FileRange& range) {
    if (!FitsOffset(range.offset, range.length)) return zel::eInvalidSize;
    // fallocate rejects a length of zero, so an empty range is answered here.
    if (range.length == 0) return zel::sOk;
    return ::fallocate(descriptor_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                       static_cast<off_t>(range.offset), static_cast<off_t>(range.length)) == 0
               ? zel::sOk
               : ResultFromErrno(errno);
}

namespace {

// Sets, converts or drops the lock without waiting, so a conflict returns at once. l_len stays
// zero, which covers everything to the end of the file however far it grows, and l_pid must be
// zero for this kind of lock.
zel::result_t SetWholeFileLock(int descriptor, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(descriptor, F_OFD_SETLK, &whole) == 0) return zel::sOk;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return zel::eSharingViolation;
        // A file opened for reading only cannot be held for writing.
        if (errno == EBADF) return zel::eAccessDenied;
        return ResultFromErrno(errno);
    }
}

}  // namespace

zel::result_t PosixFile::LockExclusive() { return SetWholeFileLock(descriptor_.Get(), F_WRLCK); }

// Shared locks of several opens can coexist. On a file that already holds the exclusive lock, this
// call turns it into a shared one.
zel::result_t PosixFile::LockShared() { return SetWholeFileLock(descriptor_.Get(), F_RDLCK); }

// The interface returns nothing here, so the result is dropped.
void PosixFile::Unlock() { SetWholeFileLock(descriptor_.Get(), F_UNLCK); }

}  // namespace encryption::warden
