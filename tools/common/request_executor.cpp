/*
 * Carries out one Request by calling the crypto disk manager and packs what comes back into a
 * Reply. Execute keeps exceptions in, while ExecuteUnsafe converts the path and both secrets and
 * then picks the handler for the command. Operations whose result comes later go through
 * StartAndWait, which ties the start to a ticket of the OutcomeWaiter; the others answer with the
 * manager's return code. Threads share the mask of reserved letters, guarded by reservedMutex_,
 * and unmountMutex_ keeps question and start together in Unmount.
 */
#include "request_executor.h"

#include <sys/random.h>

#include "drive_path.h"
#include "encryption/crypto_disk/crypto_disk_conversion_control.h"
#include "encryption/crypto_disk/result_codes.h"
#include "host/task_origin.h"
#include "mounted_disk_table.h"
#include "win32/drive_map.h"

namespace cryptodisk {

namespace crypto_disk = encryption::file_encryption::crypto_disk;

// Lives in ExecuteUnsafe until the reply is made, so a View into its secrets stays valid through
// the whole wait.
struct RequestExecutor::Prepared {
    zel::string16_t path;
    SecureText password;
    SecureText newPassword;
};

namespace {

bool NeedsPath(Command command) { return command != Command::VolumeInfo; }

zel::result_t PrepareSecret(const SecureBytes& utf8, SecureText& utf16) {
    return ConvertSecret(utf8, utf16) ? zel::sOk : zel::eInvalidArgument;
}

void DescribeVolume(Reply& reply, char16_t letter) {
    reply.root = DriveRoot(letter).value_or("");
    reply.device = DriveDevice(letter).value_or("");
}

// ConvertSecret leaves a terminating zero after the text.
zel::ConstString16 View(const SecureText& text) {
    // Leaves the terminating zero out of the length: 'a', 'b', 0 give a length of 2. A text that
    // was never converted has size 0, where size() - 1 would wrap around, hence the separate case.
    // The result points into `text` and must not outlive it.
    return text.empty() ? zel::ConstString16{u"", 0} : zel::ConstString16{text.data(), text.size() - 1};
}

// Whether a volume of this process or of another one on the machine uses `letter`.
bool LetterInUse(char16_t letter, const MountedDiskTable& machine) {
    // Bit 0 of the mask is A, so 'E' tests bit 4 (0x10). The letter must lie between A and Z for
    // the shift to make sense.
    return (GetLogicalDrives() & (DWORD{1} << (letter - u'A'))) != 0 || machine.AtLetter(letter).has_value();
}

// Asks the warden for the mount point of the volume about to be mounted under
// a letter, for as long as the mount takes.
class MountPointRequest final {
public:
    MountPointRequest(char16_t letter, const std::string& directory) : letter_(letter) {
        if (!directory.empty()) ZelSetDriveMountPoint(letter_, directory.c_str());
    }
    // Runs even when no directory was named, so the caller must hold the letter's reservation:
    // without it this could clear the mount point of another mount under the same letter.
    ~MountPointRequest() { ZelSetDriveMountPoint(letter_, nullptr); }
    MountPointRequest(const MountPointRequest&) = delete;
    MountPointRequest& operator=(const MountPointRequest&) = delete;

private:
    const char16_t letter_;
};

std::optional<crypto_disk::DiskId> NewDiskId() {
    crypto_disk::DiskId id{};
    if (::getrandom(id.data(), id.size(), 0) != ssize_t(id.size())) return std::nullopt;
    return id;
}

}  // namespace

RequestExecutor::RequestExecutor(zel::Ref<crypto_disk::ICryptoDiskManager> manager, OutcomeWaiter& waiter)
    : manager_(std::move(manager)), waiter_(waiter) {}

Reply RequestExecutor::Execute(const Request& request, const ProgressSink& progress) {
    try {
        return ExecuteUnsafe(request, progress);
    } catch (const std::bad_alloc&) {
        return ReplyWith(zel::eOutOfMemory);
    } catch (...) {
        return ReplyWith(zel::eUnexpected);
    }
}

Reply RequestExecutor::ExecuteUnsafe(const Request& request, const ProgressSink& progress) {
    Prepared prepared;
    if (NeedsPath(request.command)) {
        std::optional<zel::string16_t> path = ToDrivePath(request.path);
        if (!path) return ReplyWith(zel::eInvalidPathName);
        prepared.path = std::move(*path);
    }
    // Both secrets are converted whatever the command, so a malformed new password is refused even
    // where it would not be used. An absent secret is empty and passes.
    if (zel::Failed(PrepareSecret(request.password, prepared.password)) ||
        zel::Failed(PrepareSecret(request.newPassword, prepared.newPassword)))
        return ReplyWith(zel::eInvalidArgument);

    auto& manager = *manager_;
    const zel::string16_t& path = prepared.path;
    switch (request.command) {
        case Command::Create:
            return Create(prepared, request);
        case Command::Mount:
            return Mount(prepared, request);
        case Command::Unmount:
            return Unmount(prepared, request);
        case Command::GetSettings:
        case Command::SetSettings:
            return Settings(prepared, request);
        case Command::Info:
            return Info(prepared);
        case Command::VolumeInfo:
            return VolumeInfo(request);
        case Command::Delete:
            return ReplyWith(StartAndWait(operation_type::Delete, progress, request.command,
                                          [&] { return manager.Delete(path, View(prepared.password)); }));
        case Command::Format: {
            Reply reply = ReplyWith(
                StartAndWait(operation_type::Format, progress, request.command, [&] { return manager.Format(path); }));
            // The letter is looked up by the disk's path once the format has ended; the caller's
            // letter serves only when that lookup finds none. A failed format skips both.
            if (zel::Succeeded(reply.result)) reply.letter = MountedLetter(path);
            if (zel::Succeeded(reply.result) && !reply.letter) reply.letter = request.letter;
            if (reply.letter) DescribeVolume(reply, reply.letter);
            return reply;
        }
        case Command::CancelFormat:
            return ReplyWith(manager.CancelFormating(path));
        case Command::ChangePassword:
            return ReplyWith(StartAndWait(operation_type::ChangePassword, progress, request.command, [&] {
                return manager.ChangePassword(path, View(prepared.password), View(prepared.newPassword));
            }));
        case Command::Convert:
            return ReplyWith(StartAndWait(operation_type::ConvertLegacyCryptoDisk, progress, request.command, [&] {
                return manager.ConvertLegacyCryptoDisk(path, View(prepared.password));
            }));
        case Command::CancelConvert:
            return CancelConversion(prepared);
        // The executor has no handler for List, so one that gets this far falls out of the switch
        // to eInvalidArgument.
        case Command::List:
            break;
        case Command::Rename: {
            const std::optional<zel::string16_t> newPath = ToDrivePath(request.newPath);
            if (!newPath) return ReplyWith(zel::eInvalidPathName);
            // The manager renames any file; a rename by this name is meant
            // for crypto disks only.
            const zel::result_t isCryptoDisk = manager.IsCryptoDisk(path);
            // A failure code is passed on as it is, a success code other than sOk means the file
            // is no crypto disk, and sOk alone lets the rename go ahead.
            if (zel::Failed(isCryptoDisk)) return ReplyWith(isCryptoDisk);
            if (isCryptoDisk != zel::sOk) return ReplyWith(crypto_disk::eNotValidMagicHeader);
            return ReplyWith(manager.Rename(path, *newPath));
        }
    }
    return ReplyWith(zel::eInvalidArgument);
}

zel::result_t RequestExecutor::StartAndWait(operation_type operation, const ProgressSink& progress, Command command,
                                            const std::function<zel::result_t()>& start) {
    OutcomeWaiter::ProgressSink percentSink;
    if (progress) percentSink = [&progress, command](std::uint32_t percent) { progress(Progress{command, percent}); };
    // The ticket is taken before the start, because the outcome of an asynchronous operation can
    // arrive before start() has returned, and a later ticket could miss it.
    const OutcomeWaiter::Ticket ticket = waiter_.Expect(operation, percentSink);
    zel::result_t started;
    {
        // The inner block ends the origin as soon as start() returns, so it marks the start and
        // not the wait.
        const zel::host::TaskOrigin origin(OutcomeWaiter::OriginOf(ticket));
        started = start();
    }
    // The code of a refused start is already the final answer, so the ticket is dropped and Wait
    // is not entered.
    if (zel::Failed(started)) {
        waiter_.Forget(ticket);
        return started;
    }
    return waiter_.Wait(ticket);
}

Reply RequestExecutor::CancelConversion(Prepared& prepared) {
    zel::Ref<crypto_disk::ICryptoDiskConversionControl> control;
    const zel::result_t answered =
        manager_->QueryInterface(crypto_disk::ICryptoDiskConversionControl::iid, control.ReceiveVoid());
    // A manager that does not offer the conversion interface fails the query, and that code
    // becomes the reply.
    if (zel::Failed(answered)) return ReplyWith(answered);
    return ReplyWith(control->CancelConversion(prepared.path));
}

Reply RequestExecutor::Create(Prepared& prepared, const Request& request) {
    if (request.size == 0) return ReplyWith(zel::eInvalidArgument);
    const std::optional<crypto_disk::DiskId> id = NewDiskId();
    if (!id) return ReplyWith(zel::eUnexpected);
    CryptoDiskSettings settings;
    settings.id = *id;
    // Keep counts as off here, since a new disk has no earlier setting to keep.
    settings.autoActivation = request.autoActivation == AutoActivationChange::On;
    return ReplyWith(StartAndWait(operation_type::Create, {}, request.command, [&] {
        return manager_->Create(prepared.path, request.size, View(prepared.password), settings);
    }));
}

// A letter claimed by RequestExecutor::ReserveLetter, given back at the end of the mount.
class RequestExecutor::LetterReservation final {
public:
    // Takes over a letter already claimed and does not claim one itself. Built for a letter that
    // ReserveLetter refused, it would release another mount's claim.
    LetterReservation(RequestExecutor& executor, char16_t letter) : executor_(executor), letter_(letter) {}
    ~LetterReservation() { executor_.ReleaseLetter(letter_); }
    LetterReservation(const LetterReservation&) = delete;
    LetterReservation& operator=(const LetterReservation&) = delete;

private:
    RequestExecutor& executor_;
    const char16_t letter_;
};

Reply RequestExecutor::Mount(Prepared& prepared, const Request& request) {
    // A letter named is refused when a volume of this process has it (the
    // module answers eAlreadyExists); a letter chosen is free on the whole machine.
    const char16_t letter = ReserveLetter(request.letter, prepared.path);
    // For a named letter, 0 means that another mount in flight holds it; for an unnamed one, that
    // no letter was free.
    if (letter == 0) return ReplyWith(request.letter ? zel::eAlreadyExists : zel::eInsufficientResources);
    Reply reply;
    {
        // Declared first and therefore destroyed last: the mount point is cleared while the letter
        // is still claimed. The other way round, a second mount could take the letter in between
        // and lose its own mount point. Both objects last until the outcome is known, not just
        // until the start.
        const LetterReservation reservation(*this, letter);
        const MountPointRequest mountPoint(letter, request.mountPoint);
        reply = ReplyWith(StartAndWait(operation_type::Mount, {}, request.command, [&] {
            return manager_->Mount(prepared.path, View(prepared.password), letter);
        }));
    }
    reply.letter = letter;
    if (zel::Succeeded(reply.result)) {
        reply.mounted = true;
        DescribeVolume(reply, letter);
    }
    return reply;
}

// Call it with reservedMutex_ held, as ReserveLetter does, because Reserved reads the shared mask.
// Settings that cannot be read, or that hold no letter, lead to the scan. The range D to Y binds
// the scan alone, not the disk's last letter.
char16_t RequestExecutor::DefaultLetter(const zel::string16_t& path) {
    const MountedDiskTable machine = MountedDiskTable::Read();
    const auto free = [&](char16_t letter) { return !Reserved(letter) && !LetterInUse(letter, machine); };
    CryptoDiskSettings settings;
    if (zel::Succeeded(manager_->GetSettings(path, &settings)) && settings.lastMountDiskLetter &&
        free(*settings.lastMountDiskLetter))
        return *settings.lastMountDiskLetter;
    for (char16_t letter = u'D'; letter <= u'Y'; ++letter)
        if (free(letter)) return letter;
    return 0;
}

// Choosing and claiming happen under one lock, so two mounts without a letter cannot both settle
// on D: the second sees bit 3 (0x8) set by the first. A named letter is checked against the mask
// alone; the mount itself shows whether a volume already has it.
char16_t RequestExecutor::ReserveLetter(char16_t letter, const zel::string16_t& path) {
    const std::lock_guard lock(reservedMutex_);
    if (letter == 0) letter = DefaultLetter(path);
    if (letter == 0 || Reserved(letter)) return 0;
    reservedLetters_ |= std::uint32_t{1} << (letter - u'A');
    return letter;
}

void RequestExecutor::ReleaseLetter(char16_t letter) {
    const std::lock_guard lock(reservedMutex_);
    reservedLetters_ &= ~(std::uint32_t{1} << (letter - u'A'));
}

Reply RequestExecutor::Unmount(Prepared& prepared, const Request& request) {
    // An unmount of a disk that is not mounted answers at once and sends no
    // outcome; ask first so that the wait below always ends. No other unmount
    // may end between the question and the start, or nothing would come.
    std::unique_lock unmounting(unmountMutex_);
    const zel::result_t mounted = manager_->IsMounted(prepared.path);
    if (zel::Failed(mounted)) return ReplyWith(mounted);
    if (mounted != zel::sOk) return ReplyWith(crypto_disk::eNotMounted);
    if (!request.force)
        return ReplyWith(StartAndWait(operation_type::Unmount, {}, request.command, [&] {
            const zel::result_t started = manager_->Unmount(prepared.path);
            // Unlocking right after the start lets other unmounts begin while this one waits for
            // its outcome. On the early returns and after a forced unmount, the lock goes when the
            // function is left.
            unmounting.unlock();
            return started;
        }));
    // A forced unmount publishes its outcome on this thread before it returns;
    // without a ticket of this thread's origin nobody takes it.
    return ReplyWith(manager_->ForceUnmount(prepared.path));
}

// Serves both the read and the write. The stored settings are read first and changed in place, so
// fields the request does not touch, the disk's id among them, are written back as they were. The
// reply carries the values after the change.
Reply RequestExecutor::Settings(Prepared& prepared, const Request& request) {
    CryptoDiskSettings settings;
    const zel::result_t read = manager_->GetSettings(prepared.path, &settings);
    if (zel::Failed(read)) return ReplyWith(read);
    if (request.command == Command::SetSettings) {
        if (request.autoActivation != AutoActivationChange::Keep)
            settings.autoActivation = request.autoActivation == AutoActivationChange::On;
        if (request.lastLetterChange == LastLetterChange::Clear) settings.lastMountDiskLetter.reset();
        if (request.lastLetterChange == LastLetterChange::Set) settings.lastMountDiskLetter = request.lastLetter;
        const zel::result_t written = manager_->SetSettings(prepared.path, settings);
        if (zel::Failed(written)) return ReplyWith(written);
    }
    Reply reply;
    reply.settings = settings;
    return reply;
}

// Asks the manager for the file behind each letter in turn and stops at the first match. Both
// paths go through ComparisonForm, so differences in spelling that it removes do not hide a match.
char16_t RequestExecutor::MountedLetter(const zel::string16_t& path) {
    const zel::string16_t wanted = ComparisonForm(path);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        zel::string16_t backing;
        if (manager_->GetCryptoDiskPathByVolume(letter, &backing) == zel::sOk && ComparisonForm(backing) == wanted)
            return letter;
    }
    return 0;
}

Reply RequestExecutor::Info(Prepared& prepared) {
    Reply reply;
    reply.cryptoDisk = manager_->IsCryptoDisk(prepared.path);
    // Only a failure to find out goes into `result`. A file that is not a crypto disk is a valid
    // answer, told by `cryptoDisk`, and merely ends the reply early.
    if (zel::Failed(reply.cryptoDisk)) {
        reply.result = reply.cryptoDisk;
        return reply;
    }
    if (reply.cryptoDisk != zel::sOk) return reply;
    CryptoDiskSettings settings;
    // Settings that cannot be read are left out without failing the reply, and a failing IsMounted
    // below counts as not mounted.
    if (zel::Succeeded(manager_->GetSettings(prepared.path, &settings))) reply.settings = settings;
    reply.mounted = manager_->IsMounted(prepared.path) == zel::sOk;
    if (reply.mounted) {
        reply.letter = MountedLetter(prepared.path);
        if (reply.letter) DescribeVolume(reply, reply.letter);
    }
    return reply;
}

Reply RequestExecutor::VolumeInfo(const Request& request) {
    if (request.letter == 0) return ReplyWith(zel::eInvalidArgument);
    zel::string16_t backing;
    Reply reply = ReplyWith(manager_->GetCryptoDiskPathByVolume(request.letter, &backing));
    if (zel::Failed(reply.result)) return reply;
    reply.mounted = true;
    reply.letter = request.letter;
    // The manager answers with a drive path; the caller gets it in POSIX form, the reverse of
    // ToDrivePath in ExecuteUnsafe.
    reply.path = ToPosixPath(backing);
    DescribeVolume(reply, request.letter);
    return reply;
}

}  // namespace cryptodisk
