/*
 * Plays the part of the driver's disks for the manager: disks answer queries from stored values,
 * and a mount reports a preset outcome from a thread of its own. The factory copies its current
 * settings into each disk it makes and keeps a reference to it, so a test can inspect the disk
 * later. Disks listed as already mounted reach the manager through an enumerator instead. lock_
 * guards a disk's state and status, which the caller and the publisher thread share, and that
 * thread is joined before it is replaced or destroyed.
 */
#include "scripted_disks.h"

namespace encryption::file_encryption::crypto_disk::scripted {
namespace {

class ScriptedEnumerator final : public Counted<ScriptedEnumerator, ICryptoDiskFileEnumerator> {
public:
    explicit ScriptedEnumerator(std::vector<zel::Ref<ScriptedDisk>> disks) : disks_(std::move(disks)) {}
    zel::result_t Next(ICryptoDiskFile** file) override {
        // At the end the output pointer is left alone, and further calls give the same answer
        // until Reset.
        if (next_ == disks_.size()) return zel::sFalse;
        return disks_[next_++]->QueryInterface(ICryptoDiskFile::iid, reinterpret_cast<void**>(file));
    }
    zel::result_t Reset() override {
        next_ = 0;
        return zel::sOk;
    }

private:
    std::vector<zel::Ref<ScriptedDisk>> disks_;
    std::size_t next_ = 0;
};

}  // namespace

ScriptedDisk::~ScriptedDisk() {
    // Destroying a std::thread that is still joinable ends the program.
    if (publisher_.joinable()) publisher_.join();
}

zel::result_t ScriptedDisk::GetPath(zel::string16_t* path) {
    *path = path_;
    return zel::sOk;
}

zel::result_t ScriptedDisk::GetState(crypto_disk_state* state) {
    std::scoped_lock guard(lock_);
    *state = state_;
    return zel::sOk;
}

zel::result_t ScriptedDisk::GetStatus(driver::CryptoDiskStatus* status) {
    // A preset failure comes back before anything is written, so the caller's status stays as it
    // was.
    if (zel::Failed(statusResult)) return statusResult;
    std::scoped_lock guard(lock_);
    *status = status_;
    return zel::sOk;
}

zel::result_t ScriptedDisk::GetSettings(CryptoDiskSettings* settings) {
    *settings = CryptoDiskSettings{};
    return zel::sOk;
}

void ScriptedDisk::SetStatus(bool mounted, char16_t letter) {
    // state_ is deliberately not touched, so a test can make the driver status contradict the
    // disk's own state.
    std::scoped_lock guard(lock_);
    status_.isMounted = mounted;
    // The letter P is stored as "P:\"; an unmounted disk has an empty string.
    status_.currentDiskLetter = mounted ? zel::string16_t{letter, u':', u'\\'} : zel::string16_t();
}

// Called without lock_ held, so whoever receives the record can ask this disk for its state or
// status.
void ScriptedDisk::Publish(operation_type operation, zel::result_t result) {
    CryptoDiskOperationResult record{operation, path_, result};
    if (zel::Succeeded(result)) {
        broadcaster_->OnCryptoDiskOperationFinished(&record);
    } else {
        broadcaster_->OnCryptoDiskOperationFailed(&record);
    }
}

zel::result_t ScriptedDisk::Mount(char16_t letter, zel::ConstString16) {
    {
        std::scoped_lock guard(lock_);
        // Only an idle disk can be mounted. A refusal is returned directly and no outcome is
        // published for it.
        if (state_ != crypto_disk_state::Created) return zel::MakeResult(0xAF160005);
        state_ = crypto_disk_state::Mounting;
    }
    // An earlier mount's thread may have finished its work and still be joinable, and assigning
    // over it would end the program. The join happens outside lock_, since that thread takes the
    // lock itself and would otherwise never finish.
    if (publisher_.joinable()) publisher_.join();
    publisher_ = std::thread([this, letter] {
        // The hook runs while the state is still Mounting, so a test can slip in other records
        // ahead of the real outcome.
        if (beforeMountOutcome) beforeMountOutcome();
        {
            std::scoped_lock guard(lock_);
            // Set before publishing, so whoever receives the outcome finds the disk already
            // Mounted, or back in Created after a failure.
            state_ = zel::Succeeded(mountOutcome) ? crypto_disk_state::Mounted : crypto_disk_state::Created;
        }
        if (zel::Succeeded(mountOutcome)) SetStatus(true, letter);
        Publish(operation_type::Mount, mountOutcome);
    });
    return zel::sOk;
}

zel::result_t ScriptedDisk::Unmount(bool) {
    // Takes effect at once and publishes no outcome; a test that needs one sends it through the
    // broadcaster.
    std::scoped_lock guard(lock_);
    state_ = crypto_disk_state::Created;
    status_ = {};
    return zel::sOk;
}

zel::result_t ScriptedDisk::Shutdown() {
    ++shutdownCalls;
    // Must not run on the publisher thread, which cannot join itself.
    JoinPublisher();
    return zel::sOk;
}

void ScriptedDisk::JoinPublisher() {
    if (publisher_.joinable()) publisher_.join();
}

zel::result_t ScriptedFactory::Make(zel::ConstString16 path, crypto_disk_state state, ICryptoDiskFile** file) {
    zel::Ref<ScriptedDisk> disk(new ScriptedDisk(zel::string16_t(path.View()), state, broadcaster_));
    // Copied when the disk is made, so changing the factory's settings later affects only disks
    // made after that.
    disk->mountOutcome = mountOutcomeForNext;
    disk->beforeMountOutcome = beforeMountOutcomeForNext;
    {
        std::scoped_lock guard(lock_);
        made_.push_back(disk);
    }
    return disk->QueryInterface(ICryptoDiskFile::iid, reinterpret_cast<void**>(file));
}

zel::result_t ScriptedFactory::CreateNewFile(zel::ConstString16 path, std::uint64_t, zel::ConstString16,
                                             const CryptoDiskSettings&, ICryptoDiskFile** file) {
    // Nothing here finishes the creation: the disk stays in Creating, and the test supplies the
    // outcome.
    return Make(path, crypto_disk_state::Creating, file);
}

zel::result_t ScriptedFactory::CreateFileW(zel::ConstString16 path, ICryptoDiskFile** file) {
    return Make(path, crypto_disk_state::Created, file);
}

zel::result_t ScriptedFactory::GetCryptoDiskFileEnumerator(ICryptoDiskFileEnumerator** enumerator) {
    // The enumerator gets its own copy of the list, so later changes to mounted do not disturb a
    // walk in progress.
    zel::Ref<ScriptedEnumerator> created(new ScriptedEnumerator(mounted));
    return created->QueryInterface(ICryptoDiskFileEnumerator::iid, reinterpret_cast<void**>(enumerator));
}

std::vector<zel::Ref<ScriptedDisk>> ScriptedFactory::Made() {
    // The copy is made under the lock, so the caller can go through it while other disks are being
    // made.
    std::scoped_lock guard(lock_);
    return made_;
}

}  // namespace encryption::file_encryption::crypto_disk::scripted
