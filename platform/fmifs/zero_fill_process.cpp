#include "zero_fill_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "child_exit.h"

namespace zel::platform::fmifs {
namespace {

// Large pieces, written past the page cache where the device allows it: a
// FUSE device splits one into parallel requests of its largest size. A small
// device gets smaller ones, so that its progress still rises in steps of
// about a percent.
constexpr std::size_t largestPiece = 8 * 1024 * 1024;
// What direct writes of every device kind here are aligned to.
constexpr std::size_t directAlignment = 4096;

constexpr int deviceDescriptor = STDIN_FILENO;
constexpr int progressDescriptor = STDOUT_FILENO;

std::size_t PieceSize(std::uint64_t size) {
    const std::uint64_t percent = size / 100 / directAlignment * directAlignment;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(percent, directAlignment, largestPiece));
}

// Zeros from `offset` up to `end`, each percentage of `size` done told to
// `progress`: 0, or the errno of the write that failed.
int WriteZeros(int device, std::uint64_t& offset, std::uint64_t end, const unsigned char* zeros, int progress,
               unsigned char& reported, std::uint64_t size) {
    const std::size_t pieceSize = PieceSize(size);
    while (offset < end) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, end - offset));
        const ssize_t written = ::pwrite(device, zeros, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        // A device that takes nothing without an error counts as full.
        if (written <= 0) return written == 0 ? ENOSPC : errno;
        offset += static_cast<std::uint64_t>(written);
        const auto percent = static_cast<unsigned char>(offset * 100 / size);
        if (percent != reported) {
            reported = percent;
            [[maybe_unused]] const ssize_t told = ::write(progress, &percent, 1);
        }
    }
    return 0;
}

// The child's whole life; only async-signal-safe calls after fork. Its exit
// status is 0 or the errno of the step that failed.
[[noreturn]] void FillWithZeros(pid_t parent, int device, int progress, std::uint64_t size,
                                const unsigned char* zeros) {
    // A format whose caller is gone writes on no more.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(ECHILD);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Moved above the standard numbers first, in case the caller's device or pipe holds one.
    const int movedDevice = ::fcntl(device, F_DUPFD, STDERR_FILENO + 1);
    const int movedProgress = ::fcntl(progress, F_DUPFD, STDERR_FILENO + 1);
    if (movedDevice < 0 || movedProgress < 0 || ::dup2(movedDevice, deviceDescriptor) < 0 ||
        ::dup2(movedProgress, progressDescriptor) < 0)
        ::_exit(EBADF);
    ::close_range(progressDescriptor + 1, ~0U, 0);
    std::uint64_t offset = 0;
    unsigned char reported = 0;
    // The same file opened again for direct writes; where it refuses them, buffered ones do.
    const int direct = ::open("/proc/self/fd/0", O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (direct >= 0) {
        const int failed = WriteZeros(direct, offset, size / directAlignment * directAlignment, zeros,
                                      progressDescriptor, reported, size);
        if (failed != 0 && failed != EINVAL) ::_exit(failed);
        ::close(direct);
    }
    if (const int failed = WriteZeros(deviceDescriptor, offset, size, zeros, progressDescriptor, reported, size))
        ::_exit(failed);
    // With write-back caching a refused write surfaces here.
    if (::fdatasync(deviceDescriptor) != 0 || ::close(deviceDescriptor) != 0) ::_exit(errno);
    ::_exit(0);
}

DWORD ErrorOfExitCode(int code) {
    if (code == ENOSPC || code == EDQUOT || code == EFBIG) return ERROR_DISK_FULL;
    if (code == EIO) return ERROR_IO_DEVICE;
    return ZelWin32ErrorFromErrno(code);
}

}  // namespace

ZeroFillProcess::~ZeroFillProcess() { Kill(); }

DWORD ZeroFillProcess::Start(int device, std::uint64_t size) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return ZelWin32ErrorFromErrno(errno);
    UniqueFd readEnd(pipeEnds[0]);
    UniqueFd writeEnd(pipeEnds[1]);
    // Allocated before the fork (the child may not allocate), aligned for direct writes.
    zeros_.reset(static_cast<unsigned char*>(std::aligned_alloc(directAlignment, PieceSize(size))));
    if (!zeros_) return ERROR_NOT_ENOUGH_MEMORY;
    std::memset(zeros_.get(), 0, PieceSize(size));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return ZelWin32ErrorFromErrno(errno);
    if (pid == 0) FillWithZeros(parent, device, writeEnd.Get(), size, zeros_.get());
    pid_ = pid;
    progress_ = std::move(readEnd);
    return ERROR_SUCCESS;
}

std::optional<DWORD> ZeroFillProcess::ReadProgress() {
    while (progress_.Valid()) {
        unsigned char percent = 0;
        const ssize_t count = ::read(progress_.Get(), &percent, 1);
        if (count == 1) return percent;
        if (count < 0 && errno == EINTR) continue;
        progress_.Reset();
    }
    return std::nullopt;
}

void ZeroFillProcess::Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
}

DWORD ZeroFillProcess::Wait() {
    progress_.Reset();
    if (pid_ <= 0) return ERROR_GEN_FAILURE;
    const auto exitCode = WaitForExitCode(std::exchange(pid_, -1));
    if (!exitCode) return ERROR_GEN_FAILURE;
    return *exitCode == 0 ? ERROR_SUCCESS : ErrorOfExitCode(*exitCode);
}

}  // namespace zel::platform::fmifs
