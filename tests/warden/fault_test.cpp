// Every operation of the service that writes, against a file system that runs
// out of space or fails with an I/O error part way through a write or at a
// sync: the operation reports that cause, and the container still opens with
// the data and meta information that were synced before.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/direct_writer.h"
#include "encryption/driver/volume.h"
#include "small_file_system.h"
#include "warden/container/container_file.h"
#include "warden/container/container_layout.h"
#include "warden/volume/allocation_mark.h"
#include "warden/volume/encrypted_volume.h"
#include "warden_test_support.h"

namespace encryption::warden {
namespace {

using driver::ICryptoDisk;

// Large enough that the 64 KiB writes starting at `syncedLength` end inside it (8192 + 65536 =
// 73728 of 262144 bytes), so an error comes from the fault and not from the range.
constexpr std::uint64_t volumeSize = 256 * 1024;
constexpr std::uint64_t fileSize = headerSize + volumeSize;
// The volume write and the direct writer in the operation table start at this offset, so the bytes
// below it belong to no failing write and must survive each fault.
constexpr std::size_t syncedLength = 8192;

// Public: the operations of the table below run against it.
class FaultTest : public ::testing::Test {
public:
    zel::string16_t PathOf(const std::string& name) const { return test::DrivePath(directory.File(name)); }

    // A disk whose first `syncedLength` bytes hold `synced`, written and
    // flushed through a mounted volume before any fault.
    zel::Ref<ICryptoDisk> DiskWithSyncedData() {
        // Must run while no fault is set. The checks are EXPECT because a function that returns a
        // value cannot use ASSERT, so the caller tests the returned disk. The disk comes back
        // still mounted as K:, which the operations rely on, while the volume reference ends here.
        zel::Ref<ICryptoDisk> disk;
        EXPECT_EQ(faulty.manager->CreateContainer(PathOf("vault.cd").c_str(), fileSize, meta, disk.Receive()),
                  zel::sOk);
        EXPECT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
        const auto volume = OpenVolume(faulty, u'K');
        EXPECT_EQ(volume->Write(0, synced), zel::sOk);
        EXPECT_EQ(volume->Flush(), zel::sOk);
        return disk;
    }
    zel::Ref<driver::IVolume> OpenVolume(test::TestManager& service, char16_t letter) {
        zel::Ref<driver::IVolumeDirectory> volumes;
        EXPECT_EQ(service.manager.QueryInto(volumes), zel::sOk);
        zel::Ref<driver::IVolume> volume;
        EXPECT_EQ(volumes->OpenVolume(letter, volume.Receive()), zel::sOk);
        return volume;
    }
    // A fresh service, without faults, finds the meta information and the
    // synced data, and the key still opens the container.
    void ExpectIntact(const std::string& name, bool withData) {
        // An ASSERT that fails below leaves only this helper, and the calling loop goes on to its
        // next round. The name in the message tells which container was being opened.
        test::TestManager later;
        zel::Ref<ICryptoDisk> disk;
        ASSERT_EQ(later.manager->Create(PathOf(name).c_str(), disk.Receive()), zel::sOk) << name;
        zel::ConstByteRange range;
        ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
        EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
        ASSERT_EQ(disk->Mount(u"L:\\", key), zel::sOk);
        // False for a container that was created but never written through a volume, where there
        // are no synced bytes to compare.
        if (withData) {
            std::vector<unsigned char> bytes(syncedLength);
            // The volume is a temporary that dies with this statement, so no reference to it is
            // left when the disk is unmounted below.
            ASSERT_EQ(OpenVolume(later, u'L')->Read(0, bytes.data(), bytes.size()), zel::sOk);
            EXPECT_EQ(bytes, synced);
        }
        EXPECT_EQ(disk->Unmount(false), zel::sOk);
    }

    // Members are built in this order and destroyed in reverse: `faults` has to exist before
    // `faulty` takes it, and the directory outlives the service that has files in it.
    test::TemporaryDirectory directory;
    // Shared with the file system inside `faulty`, so a test switches faults on and off after the
    // service has been built.
    std::shared_ptr<test::FaultPlan> faults = std::make_shared<test::FaultPlan>();
    test::TestManager faulty{std::make_shared<test::FaultyFileSystem>(faults)};
    const std::vector<unsigned char> meta = test::RandomBytes(300, 7);
    const std::vector<unsigned char> key = test::MakeKey(3, 64);
    const std::vector<unsigned char> synced = test::RandomBytes(syncedLength, 8);
};

// One way for the file system to fail. The tests copy the last three fields into the shared plan,
// and `failure` is also the result the operation is expected to report.
struct Fault {
    const char* name;
    zel::result_t failure;
    std::int64_t writeBudget;  // -1: writes work
    bool failSync;
};

// The first three rows let a write fail and leave syncs alone; the last two leave writes alone and
// fail the sync. An operation that only syncs therefore passes the first three.
constexpr Fault faultKinds[] = {
    {"short write, then no space", zel::eOutOfSpace, 100, false},
    {"short write, then I/O error", zel::eMediaError, 100, false},
    {"no space at the first byte", zel::eOutOfSpace, 0, false},
    {"sync fails with an I/O error", zel::eMediaError, -1, true},
    {"sync finds no space", zel::eOutOfSpace, -1, true},
};

// Runs each operation under each fault, 5 by 5 rounds, each on a new container: prepare synced
// data, set the fault, run, clear the fault, then reopen through a fresh service.
TEST_F(FaultTest, EveryWritingOperationReportsTheCauseAndKeepsWhatWasSynced) {
    struct Operation {
        const char* name;
        // Runs under the fault; answers the operation's result.
        std::function<zel::result_t(FaultTest&, ICryptoDisk&)> run;
        bool writes;  // meets a failing write
        // Matters only where the fault is not met, which is for unmount and MoveTo under the write
        // faults. Rows with `writes` set fail under each fault and are looked for under the old
        // name.
        const char* containerAfterSuccess;
    };
    const Operation operations[] = {
        {"SetMetaInfo", [](FaultTest&, ICryptoDisk& disk) { return disk.SetMetaInfo(test::RandomBytes(900, 9)); },
         true, "vault.cd"},
        {"volume write and flush",
         [](FaultTest& fixture, ICryptoDisk&) {
             const auto volume = fixture.OpenVolume(fixture.faulty, u'K');
             const auto data = test::RandomBytes(64 * 1024, 10);
             const zel::result_t written = volume->Write(syncedLength, data);
             // A failed write is answered at once, as a later flush could hide its cause. When the
             // write succeeds, the flush brings out a failing sync.
             return zel::Failed(written) ? written : volume->Flush();
         },
         true, "vault.cd"},
        {"unmount", [](FaultTest&, ICryptoDisk& disk) { return disk.Unmount(false); }, false, "vault.cd"},
        {"MoveTo",
         [](FaultTest& fixture, ICryptoDisk& disk) { return disk.MoveTo(fixture.PathOf("moved.cd").c_str()); },
         false, "moved.cd"},
        {"direct writer",
         [](FaultTest& fixture, ICryptoDisk& disk) {
             // The direct writer is opened on an unmounted disk. With a failing sync this unmount
             // already returns the expected error and the writer is not reached; with a failing
             // write it succeeds and the error comes from Write below.
             if (const zel::result_t unmounted = disk.Unmount(false); zel::Failed(unmounted)) return unmounted;
             zel::Ref<zel::IObject> object;
             if (const zel::result_t opened = disk.OpenDirectWriter(fixture.key, object.Receive());
                 zel::Failed(opened))
                 return opened;
             zel::Ref<driver::IDirectWriter> writer;
             object.QueryInto(writer);
             return writer->Write(syncedLength, test::RandomBytes(64 * 1024, 11));
         },
         true, "vault.cd"},
    };
    for (const Fault& fault : faultKinds) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " with " + fault.name);
            // Both names are cleared because a successful MoveTo leaves its container under the
            // second one. Removing a file that does not exist is no error here.
            std::filesystem::remove(directory.File("vault.cd"));
            std::filesystem::remove(directory.File("moved.cd"));
            zel::Ref<ICryptoDisk> disk = DiskWithSyncedData();
            ASSERT_TRUE(disk);
            // Set only after the disk is prepared, so that creation, mount and first flush run
            // without faults.
            faults->failure = fault.failure;
            faults->writeBudget = fault.writeBudget;
            faults->failSync = fault.failSync;
            const zel::result_t result = operation.run(*this, *disk);
            // Cleared before the clean-up, so the forced unmount below does not meet the fault as
            // well.
            faults->writeBudget = -1;
            faults->failSync = false;
            // Every operation here syncs what it changes; only some write.
            const bool meetsFault = fault.failSync || operation.writes;
            // For example, unmount with a write budget of 100 must answer sOk, while unmount with
            // a failing sync must answer that row's failure.
            EXPECT_EQ(result, meetsFault ? fault.failure : zel::sOk);
            // The result is ignored because the operation may have unmounted the disk already.
            // Dropping the reference next lets go of the container before another service opens
            // it.
            disk->Unmount(true);
            disk = nullptr;
            // A MoveTo that failed must have left the container under its old name; one that
            // succeeded is found under the new name. The meta information expected is the old one
            // in both cases, since SetMetaInfo fails in each round.
            ExpectIntact(meetsFault ? "vault.cd" : operation.containerAfterSuccess, true);
        }
    }
}

// Each fault is applied twice: first to the creation, which must leave no file behind, then to the
// first mount of a container created without faults.
TEST_F(FaultTest, AFailedCreationOrKeyBindingReportsTheCauseAndLeavesNoHalfContainer) {
    for (const Fault& fault : faultKinds) {
        SCOPED_TRACE(fault.name);
        faults->failure = fault.failure;
        faults->writeBudget = fault.writeBudget;
        faults->failSync = fault.failSync;
        zel::Ref<ICryptoDisk> disk;
        EXPECT_EQ(faulty.manager->CreateContainer(PathOf("new.cd").c_str(), fileSize, meta, disk.Receive()),
                  fault.failure);
        EXPECT_FALSE(std::filesystem::exists(directory.File("new.cd")));

        faults->writeBudget = -1;
        faults->failSync = false;
        // Uses the same path as the failed attempt, so it also shows that nothing was left in the
        // way.
        ASSERT_EQ(faulty.manager->CreateContainer(PathOf("new.cd").c_str(), fileSize, meta, disk.Receive()),
                  zel::sOk);
        // `failure` still holds this row's value from above; only the two switches were reset and
        // need setting again.
        faults->writeBudget = fault.writeBudget;
        faults->failSync = fault.failSync;
        EXPECT_EQ(disk->Mount(u"K:\\", key), fault.failure) << "binding the first key writes the superblocks";
        faults->writeBudget = -1;
        faults->failSync = false;
        disk = nullptr;
        // The fresh service mounts with the same key, so a binding that failed half way must not
        // have shut that key out. No data was written, hence false.
        ExpectIntact("new.cd", false);
        std::filesystem::remove(directory.File("new.cd"));
    }
}

// A real full file system: the kernel takes part of a write and then refuses
// the rest, which must be reported as no space, never as a success.
TEST(FullFileSystemTest, AShortWriteOnAFullFileSystemIsNoSpaceAndTheContainerStaysReadable) {
    std::string why;
    // Mounting a file system may be impossible where the test runs; the test is then skipped with
    // the reason instead of failing.
    const auto small = zel_test::SmallFileSystem::Mount(2 * 1024 * 1024, &why);
    if (!small) GTEST_SKIP() << why;
    const std::string path = small->File("vault.cd");
    test::TestManager service;
    zel::Ref<ICryptoDisk> disk;
    const std::vector<unsigned char> meta = test::RandomBytes(200, 1);
    const auto key = test::MakeKey(5, 64);
    ASSERT_EQ(service.manager->CreateContainer(test::DrivePath(path).c_str(), headerSize + 16 * 1024 * 1024, meta,
                                               disk.Receive()),
              zel::sOk)
        << "a sparse container larger than its file system";
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    zel::Ref<driver::IVolumeDirectory> volumes;
    ASSERT_EQ(service.manager.QueryInto(volumes), zel::sOk);
    zel::Ref<driver::IVolume> volume;
    ASSERT_EQ(volumes->OpenVolume(u'K', volume.Receive()), zel::sOk);
    // Written and flushed before the file system is filled, so these 64 KiB already have their
    // blocks.
    const auto first = test::RandomBytes(64 * 1024, 2);
    ASSERT_EQ(volume->Write(0, first), zel::sOk);
    ASSERT_EQ(volume->Flush(), zel::sOk);

    // From here a write succeeds only where blocks are already allocated. The write at 1 MiB
    // reaches a part of the sparse file not written before and needs new ones.
    small->Fill();
    EXPECT_EQ(volume->Write(1024 * 1024, test::RandomBytes(1024 * 1024, 3)), zel::eOutOfSpace);
    EXPECT_EQ(disk->SetMetaInfo(test::RandomBytes(400, 4)), zel::sOk) << "the header's blocks are its own";
    // The volume reference is dropped before the unmount, and the disk before a second service
    // opens the same file.
    volume = nullptr;
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
    disk = nullptr;

    test::TestManager later;
    ASSERT_EQ(later.manager->Create(test::DrivePath(path).c_str(), disk.Receive()), zel::sOk);
    ASSERT_EQ(disk->Mount(u"L:\\", key), zel::sOk);
    ASSERT_EQ(later.manager.QueryInto(volumes), zel::sOk);
    ASSERT_EQ(volumes->OpenVolume(u'L', volume.Receive()), zel::sOk);
    std::vector<unsigned char> bytes(first.size());
    ASSERT_EQ(volume->Read(0, bytes.data(), bytes.size()), zel::sOk);
    EXPECT_EQ(bytes, first);
    volume = nullptr;
    EXPECT_EQ(disk->Unmount(false), zel::sOk);
}

// What a failed format took in a sparse container is given back; what the
// container held before stays allocated and readable.
TEST(FullFileSystemTest, AnAllocationMarkGivesBackOnlyWhatWasWrittenSince) {
    std::string why;
    // Twice the size of the 4 MiB volume, so the full write below fits and the test does not run
    // out of space.
    const auto small = zel_test::SmallFileSystem::Mount(8 * 1024 * 1024, &why);
    if (!small) GTEST_SKIP() << why;
    const std::string path = small->File("vault.cd");
    PosixFileSystem files;
    std::unique_ptr<ContainerFile> created;
    ASSERT_EQ(ContainerFile::Create(files, path, 4 * 1024 * 1024, test::RandomBytes(100, 1), &created), zel::sOk);
    std::shared_ptr<ContainerFile> container = std::move(created);
    ContainerKeys keys;
    const auto key = test::MakeKey(6, 64);
    ASSERT_EQ(container->Unlock(key, &keys), zel::sOk);
    std::unique_ptr<EncryptedVolume> volume;
    ASSERT_EQ(EncryptedVolume::Create(container, keys, &volume), zel::sOk);
    const auto before = test::RandomBytes(256 * 1024, 2);
    ASSERT_EQ(volume->Write(1024 * 1024, before), zel::sOk);
    ASSERT_EQ(volume->Flush(), zel::sOk);
    // Measured after the flush, so the baseline includes the 256 KiB just written. The final
    // comparison is exact and depends on this.
    const std::uint64_t allocatedBefore = zel_test::AllocatedBytes(path);

    // Has to be taken before the format, because it separates what was allocated earlier from what
    // the format adds.
    AllocationMark mark;
    ASSERT_EQ(AllocationMark::Take(*volume, &mark), zel::sOk);
    const std::vector<unsigned char> zeros(volume->Size());
    EXPECT_EQ(volume->Write(0, zeros), zel::sOk) << "a full format writes every sector";
    // The format covers 4 MiB, of which 256 KiB were allocated before, so about 3.75 MiB are new;
    // the bound of 3 MiB leaves some room.
    EXPECT_GT(zel_test::AllocatedBytes(path), allocatedBefore + 3 * 1024 * 1024);
    ASSERT_EQ(mark.GiveBack(*volume), zel::sOk);
    EXPECT_EQ(zel_test::AllocatedBytes(path), allocatedBefore);

    // A range allocated before the mark is not freed: it reads what was
    // written there last (a freed one would read as never written).
    std::vector<unsigned char> bytes(before.size());
    ASSERT_EQ(volume->Read(1024 * 1024, bytes), zel::sOk);
    // The expected vector is all zeros, as the format wrote them: giving back restores the
    // allocation, not the earlier random contents.
    EXPECT_EQ(bytes, std::vector<unsigned char>(before.size()));
}

}  // namespace
}  // namespace encryption::warden
