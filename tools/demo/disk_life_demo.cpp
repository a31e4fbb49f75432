/*
 * Takes crypto disks through a fixed script on one manager and sorts what happens into verified,
 * unavailable and failed. Run sets the order, and most steps build on the state the previous one
 * left: a password, a path, an unmounted disk. Operations that finish in the background go through
 * StartAndWait, which blocks until events_ has the outcome for that path and operation, so the
 * constructor subscribes events_ before any operation starts. Steps share diskPath_, which the
 * rename moves, and the pattern of bytes that WriteAndReadVolume expects on both disks. Summarise
 * prints the three lists, and the failures alone decide what Run returns.
 */
#include "disk_life_demo.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "drive_path.h"
#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/volume.h"
#include "format/secure_bytes.h"
#include "legacy_disk_writer.h"
#include "result_words.h"
#include "win32/unicode.h"
#include "zel/event_subscription.h"

namespace demo {

namespace crypto_disk = encryption::file_encryption::crypto_disk;
namespace driver = encryption::driver;

namespace {

using cryptodisk::ToPosixPath;

// The demo's files are below an absolute temporary directory, so that each has a drive form.
zel::string16_t DrivePath(const std::filesystem::path& path) {
    // A path without a drive form becomes an empty string here, not an exception.
    return cryptodisk::ToDrivePath(std::filesystem::absolute(path).string()).value_or(zel::string16_t());
}

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t diskSize = 64 * mebibyte;
constexpr std::uint64_t legacyDataSize = 4 * mebibyte;
constexpr char16_t letter = u'M';
constexpr const char16_t* firstPassword = u"correct horse battery";
constexpr const char16_t* secondPassword = u"staple and more";
// The one answer that counts as a refused password. Steps compare with it exactly, so a disk that
// fails to open for another reason is not taken for a correct refusal, and DeleteDisks retries
// only on this code.
constexpr zel::result_t wrongPassword = zel::MakeResult(0xAF160002);

zel::ConstString16 Text(const char16_t* text) { return zel::ConstString16(std::u16string_view(text)); }

// The bytes the demo writes, and those of the older-format disk it writes:
// every 8-byte little-endian word holds its own offset.
std::vector<unsigned char> Pattern(std::uint64_t offset, std::size_t size) {
    // Each byte depends only on its absolute offset, so the expected content of a range can be
    // computed without keeping what was written. In the word at offset 0x208 the bytes are 08 02
    // followed by six zeros, so data from the wrong place shows up as a difference.
    std::vector<unsigned char> bytes(size);
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = encryption::legacy_disk::OffsetPatternByte(offset + index);
    return bytes;
}

}  // namespace

DiskLifeDemo::DiskLifeDemo(zel::host::Host& host, const std::filesystem::path& directory, std::ostream& out,
                           bool terminal)
    : host_(host), directory_(directory), out_(out), events_(out, terminal) {
    // Subscribing comes before the manager exists, so no outcome of its operations can be missed.
    // Either failure throws, as no step can run without both.
    const zel::result_t subscribed = host_.Service<zel::IEventSubscription>()->Subscribe(
        &events_, crypto_disk::ICryptoDiskManagerEvents::iid);
    if (zel::Failed(subscribed)) throw std::runtime_error("cannot listen to the disk events: " + ResultInWords(subscribed));
    const zel::result_t created = host_.CreateManager(manager_.Receive());
    if (zel::Failed(created)) throw std::runtime_error("cannot create the crypto disk manager: " + ResultInWords(created));
    diskPath_ = DrivePath(directory_ / "vault.cd");
    legacyPath_ = DrivePath(directory_ / "old-format.img");
}

// The manager goes first, while its listener is still subscribed. The unsubscribing must happen in
// this body because events_ is destroyed right after it, and the reference count of an
// EventPrinter does not keep it alive.
DiskLifeDemo::~DiskLifeDemo() {
    manager_.Reset();
    host_.Service<zel::IEventSubscription>()->Unsubscribe(&events_);
}

bool DiskLifeDemo::Run() {
    out_ << "Crypto disk demo: the life of a crypto disk through the crypto disk manager.\n"
         << "Everything happens in " << directory_.string() << " and goes away at the end.\n";
    // Without a disk, steps 2 to 6 have no subject and are skipped. The rename needs only the
    // created file, so it runs even if mounting or the password change went wrong. The
    // older-format disk is independent of the first one, and deletion and summary run in each
    // case.
    if (CreateDisk()) {
        if (MountAndUseVolume()) ChangePasswordAndMountAgain();
        RenameDisk();
    }
    ConvertOlderFormatDisk();
    DeleteDisks();
    Summarise();
    // Taken from the list and not from the steps' answers, since a step also answers false when
    // the module merely lacks an operation.
    return failures_.empty();
}

bool DiskLifeDemo::CreateDisk() {
    out_ << "\n1. Create a crypto disk of " << diskSize / mebibyte << " MiB at " << ToPosixPath(diskPath_) << "\n";
    std::uint64_t overhead = 0;
    manager_->GetSizeOverhead(diskSize, &overhead);
    // The overhead only feeds this text. The min keeps the unsigned subtraction from wrapping: an
    // overhead of 3 MiB leaves 61 of 64 MiB, and one larger than the disk leaves 0.
    out_ << "   The manager reckons that the file system's own structures take about " << overhead / 1024
         << " KiB of a disk of that size, so about " << (diskSize - std::min(overhead, diskSize)) / mebibyte
         << " MiB are left for files once it is formatted.\n";
    const zel::result_t result = StartAndWait("create", manager_->Create(diskPath_, diskSize, Text(firstPassword), {}),
                                              diskPath_, operation_type::Create);
    // The comma expression records the failure and then yields false; the steps below use the same
    // form.
    if (zel::Failed(result)) return Failed("creating the disk", result), false;
    // Compared with sOk itself, because a plain "no" need not be a failure code and would pass a
    // test for failure.
    if (manager_->IsCryptoDisk(diskPath_) != zel::sOk) return Failed("recognising the new disk", zel::eUnexpected), false;
    Verified("a new disk is created and recognised as a crypto disk");
    return true;
}

bool DiskLifeDemo::MountAndUseVolume() {
    out_ << "\n2. Mount it at " << static_cast<char>(letter) << ": and use the volume\n";
    if (!MountAndWait(diskPath_, firstPassword)) return false;
    // The disk is mounted at the upper-case letter and asked for in lower case, to show that the
    // query ignores case.
    const bool queriesAgree = manager_->IsMounted(diskPath_) == zel::sOk &&
                              manager_->IsVolumeCryptoDisk(u'm') == zel::sOk;
    zel::string16_t backing;
    manager_->GetCryptoDiskPathByVolume(letter, &backing);
    out_ << "   The manager says " << static_cast<char>(letter) << ": is a crypto disk backed by " << ToPosixPath(backing)
         << "\n";
    // A mismatch is recorded without leaving the step, so the volume is still used and, above all,
    // unmounted.
    if (!queriesAgree || backing != diskPath_) Failed("the queries about the mounted volume", zel::eUnexpected);
    else Verified("the mounted volume is known by its letter in either case, with its container");
    const bool used = WriteAndReadVolume(true);
    out_ << "\n3. Unmount it\n";
    // Unmounting stands first in the condition so that it happens even when the volume check
    // failed; the other order would skip it and leave the disk mounted for the steps that follow.
    return UnmountAndWait(diskPath_) && used;
}

bool DiskLifeDemo::ChangePasswordAndMountAgain() {
    out_ << "\n4. Change the password\n";
    const zel::result_t changed =
        StartAndWait("change password", manager_->ChangePassword(diskPath_, Text(firstPassword), Text(secondPassword)),
                     diskPath_, operation_type::ChangePassword);
    // When the operation is not offered, the disk keeps its first password, and the step ends
    // without a failure. DeleteDisks copes with that case.
    if (!Available("changing a disk's password", changed)) return false;
    if (zel::Failed(changed)) return Failed("changing the password", changed), false;

    out_ << "\n5. Mount with the old password (and wait for the answer)\n";
    // This call returns the final answer itself, so no event is awaited, unlike in MountAndWait.
    const zel::result_t refused = manager_->MountSynchronously(diskPath_, Text(firstPassword), letter);
    out_ << "   Answer: " << ResultInWords(refused) << "\n";
    if (refused != wrongPassword) return Failed("refusing the old password", refused), false;
    Verified("the old password no longer opens the disk");

    out_ << "   Mount with the new password\n";
    const zel::result_t mounted = manager_->MountSynchronously(diskPath_, Text(secondPassword), letter);
    out_ << "   Answer: " << ResultInWords(mounted) << "\n";
    if (zel::Failed(mounted)) return Failed("mounting with the new password", mounted), false;
    // Nothing is written this time: the bytes compared are those that step 2 wrote under the first
    // password, which is what makes this a test of the password change.
    const bool kept = WriteAndReadVolume(false);
    if (kept) Verified("the data written before the password change is intact under the new password");
    return UnmountAndWait(diskPath_) && kept;
}

bool DiskLifeDemo::RenameDisk() {
    const zel::string16_t renamed = DrivePath(directory_ / "renamed.cd");
    out_ << "\n6. Rename it to " << ToPosixPath(renamed) << "\n";
    const zel::result_t result = manager_->Rename(diskPath_, renamed);
    out_ << "   Answer: " << ResultInWords(result) << "\n";
    if (zel::Failed(result)) return Failed("renaming the disk", result), false;
    // Both halves are needed: a copy would satisfy the first check but leave the old file in
    // place.
    if (manager_->IsCryptoDisk(renamed) != zel::sOk || std::filesystem::exists(directory_ / "vault.cd"))
        return Failed("finding the disk under its new name", zel::eUnexpected), false;
    // Later steps know the disk only by this member, so it moves to the new name once the rename
    // is confirmed; after a refused rename DeleteDisks still looks under the old one.
    diskPath_ = renamed;
    Verified("the renamed disk is a crypto disk under its new name only");
    return true;
}

bool DiskLifeDemo::ConvertOlderFormatDisk() {
    out_ << "\n7. Write a disk of the older format with " << legacyDataSize / mebibyte << " MiB of data at "
         << ToPosixPath(legacyPath_) << "\n";
    encryption::legacy_disk::LegacyDiskWriterOptions options;
    options.iterations = 20000;
    // The writer takes the password as bytes and the manager as UTF-16, so the same constant is
    // encoded here as UTF-8.
    const std::string password = zel::platform::Utf16ToUtf8(firstPassword).value_or("");
    const encryption::legacy_disk::SecureBytes secret(password.begin(), password.end());
    auto source = encryption::legacy_disk::DiskDataSource::FromPattern("offset", legacyDataSize);
    encryption::legacy_disk::LegacyDiskWriter(options).Write(ToPosixPath(legacyPath_), secret, *source);
    // Two questions about one file: the right password must give sOk and the wrong one
    // wrongPassword, so a file of another kind and a wrong password stay distinguishable.
    const zel::result_t legacy = manager_->IsLegacyCryptoDisk(legacyPath_, Text(firstPassword));
    const zel::result_t wrong = manager_->IsLegacyCryptoDisk(legacyPath_, Text(secondPassword));
    out_ << "   Is it of the older format? " << (legacy == zel::sOk ? "yes" : ResultInWords(legacy))
         << "; with another password: " << ResultInWords(wrong) << "\n";
    if (legacy != zel::sOk || wrong != wrongPassword) return Failed("recognising the older-format disk", legacy), false;
    Verified("the older-format disk is recognised, and a wrong password for it is told apart");

    out_ << "   Convert it into a crypto disk\n";
    const zel::result_t converted =
        StartAndWait("convert", manager_->ConvertLegacyCryptoDisk(legacyPath_, Text(firstPassword)), legacyPath_,
                     operation_type::ConvertLegacyCryptoDisk);
    if (!Available("converting an older-format disk", converted)) return false;
    if (zel::Failed(converted)) return Failed("converting the older-format disk", converted), false;
    // The conversion is asked about under the same path, since the converted disk is expected to
    // take the older one's place.
    if (manager_->IsCryptoDisk(legacyPath_) != zel::sOk) return Failed("recognising the converted disk", zel::eUnexpected), false;
    if (!MountAndWait(legacyPath_, firstPassword)) return false;
    // The source filled the older disk with the offset pattern, so the comparison needs no write
    // first. Of its 4 MiB, the first 1 MiB is compared.
    const bool same = WriteAndReadVolume(false);
    if (same) Verified("the converted disk mounts with the old password and holds the older disk's data");
    return UnmountAndWait(legacyPath_) && same;
}

void DiskLifeDemo::DeleteDisks() {
    out_ << "\n8. Delete the disks\n";
    for (const zel::string16_t& path : {diskPath_, legacyPath_}) {
        // A disk whose creation failed or was never reached has no file and is passed over without
        // a failure.
        if (!std::filesystem::exists(ToPosixPath(path))) continue;
        // A conversion keeps the first password, while the other disk should have the second by
        // now. If the change did not take place, the answer is wrongPassword and the first one is
        // tried below.
        const char16_t* password = path == legacyPath_ ? firstPassword : secondPassword;
        zel::result_t result = StartAndWait("delete", manager_->Delete(path, Text(password)), path, operation_type::Delete);
        if (result == wrongPassword) {  // the password change did not happen
            result = StartAndWait("delete", manager_->Delete(path, Text(firstPassword)), path, operation_type::Delete);
        }
        if (!Available("deleting a disk", result)) continue;
        // Success alone is not enough; the file must be gone as well.
        if (zel::Failed(result) || std::filesystem::exists(ToPosixPath(path))) {
            Failed("deleting " + ToPosixPath(path), result);
            continue;
        }
        Verified("the disk " + std::filesystem::path(ToPosixPath(path)).filename().string() + " is deleted with its file");
    }
}

void DiskLifeDemo::Summarise() {
    out_ << "\nWhat the demo verified:\n";
    for (const std::string& fact : verified_) out_ << "  - " << fact << "\n";
    // The list of verified facts is the only one shown when empty; the other two headings appear
    // only if they have entries.
    if (verified_.empty()) out_ << "  (nothing)\n";
    if (!unavailable_.empty()) {
        out_ << "Not offered by this build of the module yet:\n";
        for (const std::string& what : unavailable_) out_ << "  - " << what << "\n";
    }
    if (!failures_.empty()) {
        out_ << "Failed:\n";
        for (const std::string& what : failures_) out_ << "  - " << what << "\n";
    }
}

// The caller's manager call has already run when this is entered, so the outcome may arrive before
// the wait; EventPrinter queues it, and it is not lost. An operation that did not start is
// answered at once, as waiting for its event could last the full five minutes. A wait that ends
// without an outcome becomes eOperationTimeout. The path must equal the one in the event, unit for
// unit.
zel::result_t DiskLifeDemo::StartAndWait(const char* what, zel::result_t started, const zel::string16_t& path,
                                         operation_type operation) {
    out_ << "   " << what << ": " << (zel::Failed(started) ? ResultInWords(started) : std::string("started")) << "\n";
    if (zel::Failed(started)) return started;
    const std::optional<OperationOutcome> outcome = events_.WaitForOutcome(path, operation);
    return outcome ? outcome->result : zel::eOperationTimeout;
}

bool DiskLifeDemo::MountAndWait(const zel::string16_t& path, const char16_t* password) {
    const zel::result_t result =
        StartAndWait("mount", manager_->Mount(path, Text(password), letter), path, operation_type::Mount);
    if (!Available("mounting a disk", result)) return false;
    if (zel::Failed(result)) return Failed("mounting " + ToPosixPath(path), result), false;
    return true;
}

bool DiskLifeDemo::UnmountAndWait(const zel::string16_t& path) {
    const zel::result_t result = StartAndWait("unmount", manager_->Unmount(path), path, operation_type::Unmount);
    if (!Available("unmounting a disk", result)) return false;
    if (zel::Failed(result)) return Failed("unmounting " + ToPosixPath(path), result), false;
    // Only the explicit "no" counts; an error from the query is not proof that the disk is
    // unmounted.
    if (manager_->IsMounted(path) != zel::sFalse) return Failed("seeing the disk unmounted", zel::eUnexpected), false;
    return true;
}

// The volume is opened through the driver-side service, as a program on the
// machine would open the mounted drive, and released before any unmount.
bool DiskLifeDemo::WriteAndReadVolume(bool writeFirst) {
    zel::Ref<driver::IVolumeDirectory> volumes;
    zel::Ref<driver::IVolume> volume;
    // The volume directory is looked up as a service of its own first, then as an interface of the
    // driver-side manager. If neither route yields it, the error flows through to the check after
    // OpenVolume.
    zel::result_t result = host_.GetService(driver::IVolumeDirectory::iid, volumes.ReceiveVoid());
    if (zel::Failed(result)) {
        const zel::Ref<driver::ICryptoDiskManager> service = host_.Service<driver::ICryptoDiskManager>();
        result = service ? service->QueryInterface(driver::IVolumeDirectory::iid, volumes.ReceiveVoid()) : zel::eNotFound;
    }
    if (zel::Succeeded(result)) result = volumes->OpenVolume(letter, volume.Receive());
    if (zel::Failed(result)) return Failed("opening the mounted volume", result), false;
    std::uint64_t size = 0;
    volume->GetSize(&size);
    // Bounds the buffers: a 4 MiB volume is checked over its first 1 MiB, a smaller one than that
    // over its whole length.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, mebibyte));
    const std::vector<unsigned char> expected = Pattern(0, length);
    if (writeFirst) {
        result = volume->Write(0, zel::ConstByteRange(expected));
        // Flushed before the write counts as done, so an error that shows only when buffered data
        // is written out is reported too.
        if (zel::Succeeded(result)) result = volume->Flush();
        if (zel::Failed(result)) return Failed("writing to the volume", result), false;
        // The header size is worked out from diskSize, which holds because only the 64 MiB disk is
        // written to; a volume of 63 MiB would show a header of 1024 KiB.
        out_ << "   Wrote " << length / 1024 << " KiB to the volume of " << size / 1024
             << " KiB (the disk less its " << (diskSize - std::min(size, diskSize)) / 1024 << " KiB header).\n";
    }
    std::vector<unsigned char> read(length);
    result = volume->Read(0, read.data(), read.size());
    if (zel::Failed(result)) return Failed("reading the volume", result), false;
    const bool same = read == expected;
    out_ << "   Read " << length / 1024 << " KiB back: " << (same ? "the same bytes" : "different bytes") << ".\n";
    if (!same) return Failed("reading back what was written", zel::eUnexpected), false;
    if (writeFirst) Verified("data written to the mounted volume reads back the same");
    return true;
}

void DiskLifeDemo::Verified(const std::string& fact) { verified_.push_back(fact); }

// Prints at once and keeps the text for the summary. Callers pass eUnexpected when the calls
// succeeded but what they showed was wrong.
void DiskLifeDemo::Failed(const std::string& what, zel::result_t result) {
    out_ << "   FAILED: " << what << ": " << ResultInWords(result) << "\n";
    failures_.push_back(what + ": " + ResultInWords(result));
}

// Only eNotImplemented gives false. True does not mean success, so callers still have to test the
// result for failure.
bool DiskLifeDemo::Available(const std::string& what, zel::result_t result) {
    if (result != zel::eNotImplemented) return true;
    out_ << "   (" << what << " is not built into the module yet; the steps that need it are left out)\n";
    // Mounting is tried in steps 2 and 7, so the same entry can come up twice; it is listed once.
    if (std::find(unavailable_.begin(), unavailable_.end(), what) == unavailable_.end()) unavailable_.push_back(what);
    return false;
}

}  // namespace demo
