// The manager's queries: whether a file or a volume is a crypto disk, whether
// a disk is mounted, which container backs a volume.
#include "encryption/driver/crypto_disk_status.h"
#include "frame/check.h"
#include "impl/argument_check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_manager_impl.h"
#include "win32/unicode.h"

namespace encryption::file_encryption::crypto_disk {

namespace {

// The caller must pass the letter already in lower case, since only the status side is folded
// here. Only the first character counts, so a status letter of "E" or "E:" matches 'e'. The test
// for an empty string has to come before front().
bool IsMountedAt(const driver::CryptoDiskStatus& status, char16_t lowerLetter) {
    return status.isMounted && !status.currentDiskLetter.empty() &&
           towlower(status.currentDiskLetter.front()) == lowerLetter;
}

}  // namespace

// A disk whose status cannot be had holds no letter as far as the volume
// queries know: its failure is no answer for another disk's letter.
driver::CryptoDiskStatus CryptoDiskManagerImpl::StatusOrUnmounted(ICryptoDiskFile& file) const {
    // Not returned when the query fails, because the failed call may have filled it in part; the
    // caller then gets a fresh, empty status.
    driver::CryptoDiskStatus status;
    const zel::result_t result = file.GetStatus(&status);
    if (zel::Succeeded(result)) return status;
    zel::string16_t path;
    // The result is ignored: the path serves the trace only, and an empty one does no harm there.
    file.GetPath(&path);
    ZEL_TRACE(Tracer(), zel::traceLevelFailure) << ZEL_FUNCTION << " Skipped " << zel::trace::Quoted(path)
                                                << ", its status failed: " << zel::trace::ShortResult{result};
    return {};
}

// Decides by trying to read the disk's settings, which takes no password. A failed read means
// sFalse, not an error; only exceptions, such as the one for a null path, come back as failures.
zel::result_t CryptoDiskManagerImpl::IsCryptoDisk(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_ARGUMENT(path.text != nullptr, "No path.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path) << '.';
        CryptoDiskSettings settings{};
        const zel::result_t result = GetDisk(path)->GetSettings(&settings);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Result: " << zel::trace::ShortResult{result};
        return zel::Failed(result) ? zel::sFalse : zel::sOk;
    });
}

// Asks each registered disk for its status until one holds the letter. The answer covers
// registered disks only, which is why an entry must not be dropped while its volume is mounted.
// 'E' and 'e' give the same answer.
zel::result_t CryptoDiskManagerImpl::IsVolumeCryptoDisk(char16_t letter) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " '" << letter << "'.";
        const char16_t key = towlower(letter);
        for (const zel::Ref<ICryptoDiskFile>& file : RegisteredFiles()) {
            if (IsMountedAt(StatusOrUnmounted(*file), key)) {
                ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << ' ' << letter << " is cryptoDisk.";
                return zel::sOk;
            }
        }
        return zel::sFalse;
    });
}

zel::result_t CryptoDiskManagerImpl::IsMounted(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_ARGUMENT(path.text != nullptr, "No path.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " IsMounted: " << zel::trace::Quoted(path) << '.';
        const zel::Ref<ICryptoDiskFile> file = GetDisk(path);
        crypto_disk_state state = crypto_disk_state::NotCreated;
        ZEL_CHECK_RESULT(file->GetState(&state));
        bool mounted = false;
        // The object's own state is confirmed by its status. In other states the status is not
        // asked, and the answer is sFalse with the entry kept.
        if (state == crypto_disk_state::Mounted) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Check by status...";
            driver::CryptoDiskStatus status;
            // Unlike in the volume queries, a failed status is returned as an error, because this
            // question concerns just this disk; the entry then stays.
            ZEL_CHECK_RESULT(file->GetStatus(&status));
            mounted = status.isMounted;
            if (!mounted) {
                ZEL_TRACE(Tracer(), zel::traceLevelFailure) << ZEL_FUNCTION << " Invalid state!";
                // The object claims a mount that its status denies, so it is dropped and its stale
                // state cannot answer later calls.
                RemoveDisk(path);
            }
        }
        const zel::result_t result = mounted ? zel::sOk : zel::sFalse;
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Result: " << zel::trace::ShortResult{result};
        return result;
    });
}

// Searches like IsVolumeCryptoDisk, but reports a letter that no registered disk holds as
// eNotFound and leaves the output untouched in that case.
zel::result_t CryptoDiskManagerImpl::GetCryptoDiskPathByVolume(char16_t letter, zel::string16_t* path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_ARGUMENT(path != nullptr, "No output for the path.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Get path for volume: '" << letter << "'.";
        const char16_t key = towlower(letter);
        for (const zel::Ref<ICryptoDiskFile>& file : RegisteredFiles()) {
            if (!IsMountedAt(StatusOrUnmounted(*file), key)) continue;
            ZEL_CHECK_RESULT(file->GetPath(path));
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Path is: " << zel::trace::Quoted(*path) << '.';
            return zel::sOk;
        }
        return zel::eNotFound;
    });
}

zel::result_t CryptoDiskManagerImpl::IsLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_CHECK_ARGUMENT(path.text != nullptr && password.text != nullptr, "No path or password.");
        // Passed on unchanged: Delete compares the result with sFalse to tell the two formats
        // apart.
        return legacyManager_->IsLegacyDisk(path, password);
    });
}

}  // namespace encryption::file_encryption::crypto_disk
