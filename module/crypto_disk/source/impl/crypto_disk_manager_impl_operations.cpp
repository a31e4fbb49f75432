// The manager's operations on disks: each finds or creates the disk object and
// delegates to it.
#include <functional>
#include <utility>

#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/crypto_disk_state.h"
#include "impl/argument_check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_manager_impl.h"

namespace encryption::file_encryption::crypto_disk {

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;

// Rejects a null pointer only; an empty text passes. The check throws, so callers run inside a
// MethodFrame, which turns the exception into the returned result code.
void CheckText(zel::ConstString16 text, const char* what) { ZEL_CHECK_ARGUMENT(text.text, "No ", what, '.'); }

// Drops the waiter of a synchronous mount however the wait ends.
class MountWaiterRegistration {
public:
    // The callable must not be empty, because the destructor calls it unconditionally.
    MountWaiterRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
    // A copy would call remove_ a second time for the same waiter.
    MountWaiterRegistration(const MountWaiterRegistration&) = delete;
    MountWaiterRegistration& operator=(const MountWaiterRegistration&) = delete;
    // Runs on a normal return and while an exception unwinds the stack. A destructor is noexcept
    // by default, so a throw out of remove_ would end the process.
    ~MountWaiterRegistration() { remove_(); }

private:
    std::function<void()> remove_;
};

}  // namespace

// Both texts are checked before the trace, which records path and size but not the password. A
// creation that fails or is cancelled later loses its registry entry in OnOperationOutcome.
zel::result_t CryptoDiskManagerImpl::Create(zel::ConstString16 path, std::uint64_t size, zel::ConstString16 password,
                                            const CryptoDiskSettings& settings) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(password, "password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Create new disk: " << zel::trace::Quoted(path) << ", size=" << size;
        CreateNewDisk(path, size, password, settings);
    });
}

// Adds a base that grows in steps with the size to a share of 1 percent, or to a flat 50 MiB from
// 1000 MiB on. 100 MiB gives (100 - 20) / 20 + 12 = 16 MiB plus 1 MiB, so 17 MiB; 1000 MiB gives
// (1000 - 400) / 200 + 32 = 35 MiB plus 50 MiB, so 85 MiB.
zel::result_t CryptoDiskManagerImpl::GetSizeOverhead(std::uint64_t size, std::uint64_t* overhead) {
    if (!overhead) return zel::eInvalidArgument;
    // Rounds down: a size one byte below 11 MiB counts as 10, and a size of 0 still gets the first
    // base.
    const std::uint64_t wholeMebibytes = size / mebibyte;
    std::uint64_t base = 0;
    if (wholeMebibytes < 11) {
        base = 6 * mebibyte;
    } else if (wholeMebibytes < 20) {
        // 10.5 MiB, written in bytes because it is no whole multiple of mebibyte.
        base = 11010048;
    } else if (wholeMebibytes < 400) {
        // The tests above leave at least 20 here, so the unsigned subtraction cannot wrap. The
        // base is 12 MiB at 20, 13 MiB at 40 and 30 MiB at 399.
        base = ((wholeMebibytes - 20) / 20 + 12) * mebibyte;
    } else {
        // The step widens to 200 MiB: 400 to 599 give 32 MiB, 600 gives 33 MiB.
        base = ((wholeMebibytes - 400) / 200 + 32) * mebibyte;
    }
    *overhead = base + (wholeMebibytes < 1000 ? size / 100 : 50 * mebibyte);
    return zel::sOk;
}

zel::result_t CryptoDiskManagerImpl::Delete(zel::ConstString16 path, zel::ConstString16 password) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(password, "password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Delete crypto disk: " << zel::trace::Quoted(path) << '.';
        zel::Ref<ICryptoDiskFile> file;
        // Only sFalse selects the current format. Other results take the legacy branch, which
        // opens the old container with the password and wraps it in an ICryptoDiskFile, so that
        // one Delete call below serves both formats.
        if (IsLegacyCryptoDisk(path, password) == zel::sFalse) {
            file = GetDisk(path);
        } else {
            const zel::Ref<IMorvaneDisk> legacyDisk = OpenLegacyDisk(path, password);
            file = CreateDiskFromLegacy(path, legacyDisk.Get());
        }
        ZEL_CHECK_RESULT(file->Delete(password));
        // Reached only if the deletion succeeded, as the check above throws otherwise; a disk that
        // could not be deleted keeps its entry.
        RemoveDisk(path);
    });
}

// Success means that the disk accepted the mount, not that the volume is there: the outcome
// arrives through the OnCryptoDiskOperation callbacks, and a failed one drops the entry.
// MountSynchronously is the variant that waits for it.
zel::result_t CryptoDiskManagerImpl::Mount(zel::ConstString16 path, zel::ConstString16 password, char16_t letter) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(password, "password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Mount crypto disk: " << zel::trace::Quoted(path) << '.';
        ZEL_CHECK_RESULT(CreateDisk(path)->Mount(letter, password));
    });
}

// Shared by Unmount and ForceUnmount, whose MethodFrame catches what is thrown here. FindDisk only
// looks the path up, so an unregistered one is answered with eNotMounted. The entry is not removed
// here but in OnOperationOutcome, once the unmount is reported as finished.
zel::result_t CryptoDiskManagerImpl::UnmountDisk(zel::ConstString16 path, bool force) {
    CheckText(path, "path");
    zel::Ref<ICryptoDiskFile> file;
    if (!FindDisk(path, &file)) ZEL_THROW_RESULT(eNotMounted, zel::trace::Quoted(path), " is not registered.");
    ZEL_CHECK_RESULT(file->Unmount(force));
    return zel::sOk;
}

zel::result_t CryptoDiskManagerImpl::Unmount(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Unmount crypto disk: " << zel::trace::Quoted(path) << '.';
        return UnmountDisk(path, false);
    });
}

zel::result_t CryptoDiskManagerImpl::ForceUnmount(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Force unmount crypto disk: " << zel::trace::Quoted(path) << '.';
        return UnmountDisk(path, true);
    });
}

zel::result_t CryptoDiskManagerImpl::Format(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        ZEL_CHECK_RESULT(GetDisk(path)->StartFormatting());
    });
}

zel::result_t CryptoDiskManagerImpl::CancelFormating(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        ZEL_CHECK_RESULT(GetDisk(path)->CancelFormatting());
    });
}

// The last letter is a single character without a terminator, so it is traced as a view of length
// 1; a disk that has none yields an empty view.
void CryptoDiskManagerImpl::TraceSettings(const char* function, const CryptoDiskSettings& settings) const {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << function << " Settings: auto=" << (settings.autoActivation ? 1 : 0)
        << ", id=" << zel::trace::Identifier(settings.id)
        << ", lastLetter=" << std::u16string_view(settings.lastMountDiskLetter ? &*settings.lastMountDiskLetter : u"",
                                                  settings.lastMountDiskLetter ? 1 : 0);
}

zel::result_t CryptoDiskManagerImpl::GetSettings(zel::ConstString16 path, CryptoDiskSettings* settings) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        ZEL_CHECK_ARGUMENT(settings != nullptr, "No output for the settings.");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Get settings for crypto disk: " << zel::trace::Quoted(path) << '.';
        ZEL_CHECK_RESULT(GetDisk(path)->GetSettings(settings));
        // Traced only after the check above, when the output has been filled.
        TraceSettings(ZEL_FUNCTION, *settings);
    });
}

zel::result_t CryptoDiskManagerImpl::SetSettings(zel::ConstString16 path, const CryptoDiskSettings& settings) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Set new settings for " << zel::trace::Quoted(path) << '.';
        // Fetched before the settings are traced, so that a path without a usable disk fails
        // first.
        const zel::Ref<ICryptoDiskFile> file = GetDisk(path);
        TraceSettings(ZEL_FUNCTION, settings);
        ZEL_CHECK_RESULT(file->SetSettings(settings));
    });
}

// Moves the container file and forgets the disk object of the old path. No entry is made for the
// new path here.
zel::result_t CryptoDiskManagerImpl::Rename(zel::ConstString16 path, zel::ConstString16 newPath) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(newPath, "new path");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Rename " << zel::trace::Quoted(path)
                                                   << " to '" << newPath << "'.";
        const zel::string16_t source(path.View());
        const zel::string16_t destination(newPath.View());
        // A query that fails counts as a missing source, just as the test below takes every answer
        // but a clear sFalse as an existing destination. In doubt nothing is moved.
        if (fileSystem_->Exists(source) != zel::sOk)
            ZEL_THROW_RESULT(zel::eFileNotFound, zel::trace::Quoted(source), " does not exist.");
        if (fileSystem_->Exists(destination) != zel::sFalse)
            ZEL_THROW_RESULT(zel::eAlreadyExists, zel::trace::Quoted(destination), " exists.");
        zel::Ref<ICryptoDiskFile> file;
        // A source that is not registered has no disk object whose state could forbid the move, so
        // it goes straight to MoveFile.
        if (FindDisk(path, &file)) {
            crypto_disk_state state = crypto_disk_state::NotCreated;
            ZEL_CHECK_RESULT(file->GetState(&state));
            // Created is the one state that lets the move go on; a mounted disk or one with a
            // running operation is refused with eNotIdle.
            if (state != crypto_disk_state::Created)
                ZEL_THROW_RESULT(eNotIdle, zel::trace::Quoted(source), " is busy or mounted.");
            // The registry finds disks by path, so the entry must not outlive the old name. It
            // goes before the move and is not restored if the move fails.
            RemoveDisk(path);
        }
        ZEL_CHECK_RESULT(fileSystem_->MoveFile(source, destination));
    });
}

zel::result_t CryptoDiskManagerImpl::ChangePassword(zel::ConstString16 path, zel::ConstString16 oldPassword,
                                                    zel::ConstString16 newPassword) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(oldPassword, "old password");
        CheckText(newPassword, "new password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Change password for " << zel::trace::Quoted(path) << '.';
        ZEL_CHECK_RESULT(GetDisk(path)->ChangePassword(oldPassword, newPassword));
    });
}

zel::result_t CryptoDiskManagerImpl::ConvertLegacyCryptoDisk(zel::ConstString16 path, zel::ConstString16 password) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        CheckText(password, "password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Convert old disk: " << zel::trace::Quoted(path) << '.';
        // Held in a local, so the legacy disk stays referenced until Convert has returned. If the
        // conversion later fails or is cancelled, OnOperationOutcome drops the entry.
        const zel::Ref<IMorvaneDisk> legacyDisk = OpenLegacyDisk(path, password);
        ZEL_CHECK_RESULT(CreateDiskFromLegacy(path, legacyDisk.Get())->Convert(password));
    });
}

// The registered disk object stops its running task through zel::IShutdown,
// which waits for the task's completion; only a disk that is converting is
// asked, so that no other operation is stopped this way.
zel::result_t CryptoDiskManagerImpl::CancelConversion(zel::ConstString16 path) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        CheckText(path, "path");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Cancel conversion: " << zel::trace::Quoted(path) << '.';
        zel::Ref<ICryptoDiskFile> file;
        // A conversion runs on a registered object, so a path without an entry has nothing to
        // cancel.
        if (!FindDisk(path, &file)) ZEL_THROW_RESULT(eNotConverting, zel::trace::Quoted(path), " is not registered.");
        crypto_disk_state state = crypto_disk_state::NotCreated;
        ZEL_CHECK_RESULT(file->GetState(&state));
        if (state != crypto_disk_state::Converting)
            ZEL_THROW_RESULT(eNotConverting, zel::trace::Quoted(path), " is in state '", state, "'.");
        zel::Ref<zel::IShutdown> shutdown;
        ZEL_CHECK_RESULT(file->QueryInterface(zel::IShutdown::iid, shutdown.ReceiveVoid()));
        // The registry lock is not taken around this wait, because OnOperationOutcome needs it to
        // record the cancellation.
        ZEL_CHECK_RESULT(shutdown->Shutdown());
    });
}

// The waiter is this call's own and is registered before the mount starts, so
// only the outcome of a mount of this disk that ends after the call began can
// wake it.
zel::result_t CryptoDiskManagerImpl::MountSynchronously(zel::ConstString16 path, zel::ConstString16 password,
                                                        char16_t letter) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&]() -> zel::result_t {
        CheckText(path, "path");
        CheckText(password, "password");
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << ' ' << zel::trace::Quoted(path) << " to '" << letter << "'.";
        const zel::Ref<ICryptoDiskFile> file = CreateDisk(path);
        // Must be the same form that OnOperationOutcome computes from the reported path, or the
        // outcome would not find the waiter.
        const zel::string16_t key = LookupKey(path);
        const zel::Ref<common::ISharedEvent> waiter = AddMountWaiter(key);
        // Removal needs the event as well as the key, since several calls may wait for one disk
        // under equal keys. The lambda refers to key and waiter, which are declared earlier and so
        // are destroyed later. A Mount that throws below also removes the waiter.
        const MountWaiterRegistration registration([&] { RemoveMountWaiter(key, waiter.Get()); });
        ZEL_CHECK_RESULT(file->Mount(letter, password));
        // Holds a failure until the wait supplies the real result, so an unset outcome cannot pass
        // for success.
        zel::result_t outcome = zel::eUnexpected;
        // Two results are kept apart: a failure of the wait itself is thrown, while the outcome of
        // the mount is returned as it came.
        ZEL_CHECK_RESULT(waiter->WaitForResult(&outcome));
        return outcome;
    });
}

}  // namespace encryption::file_encryption::crypto_disk
