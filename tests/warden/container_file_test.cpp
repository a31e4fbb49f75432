/*
 * Drives ContainerFile against real files in a temporary directory: creation, reopening, replacing
 * the meta blob, binding the first key, and recovery from damage or interrupted writes. A test
 * makes a container through the fixture, changes bytes behind its back or limits writes through a
 * shared fault plan, then opens the file again and compares meta, result codes or whole-file
 * snapshots. The header keeps two superblocks and two meta slots, so damage to one copy must leave
 * the other usable, while damage to both must give a specific error.
 */
#include "warden/container/container_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "warden/container/container_layout.h"
#include "warden_test_support.h"

namespace encryption::warden {
namespace {

// 65536 bytes make 128 whole sectors of 512 bytes; a size that is not a multiple, such as 1000, is
// refused at creation.
constexpr std::uint64_t volumeSize = 64 * 1024;

// The members are public because the damage lambdas in the table test reach them through a
// ContainerFileTest reference, which the derived test class could not do if they were protected.
class ContainerFileTest : public ::testing::Test {
public:
    // A function that returns a value cannot use ASSERT_EQ, so a failed creation is recorded and
    // the test runs on. A caller that drops the result closes the container at once.
    std::unique_ptr<ContainerFile> CreateContainer(const std::vector<unsigned char>& meta) {
        std::unique_ptr<ContainerFile> container;
        EXPECT_EQ(ContainerFile::Create(fileSystem, path, volumeSize, meta, &container), zel::sOk);
        return container;
    }
    // Hands back the result unchecked, so that tests can expect an error as well as success.
    zel::result_t Reopen(std::unique_ptr<ContainerFile>* container) {
        return ContainerFile::Open(fileSystem, path, container);
    }
    // Reads through a fresh open, so the answer comes from the file and not from what a live
    // object remembers. A failed open yields an empty vector instead of a null dereference.
    zel::ByteVector ReopenedMeta() {
        std::unique_ptr<ContainerFile> container;
        EXPECT_EQ(Reopen(&container), zel::sOk);
        return container ? *container->Meta() : zel::ByteVector();
    }
    void Patch(std::uint64_t offset, const std::vector<unsigned char>& bytes) {
        // Opening for both reading and writing keeps the existing contents; output mode alone
        // would truncate the file.
        std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(static_cast<std::streamoff>(offset));
        stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Inverts one byte, so that the damage never depends on what was there.
    void Flip(std::uint64_t offset) {
        std::fstream stream(path, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekg(static_cast<std::streamoff>(offset));
        const int byte = stream.get();
        // Reading moved the shared file position one byte on, and a file stream also needs a seek
        // between a read and a write.
        stream.seekp(static_cast<std::streamoff>(offset));
        stream.put(static_cast<char>(~byte));
    }

    test::TemporaryDirectory directory;
    // Initialised from directory, which therefore has to be declared first.
    std::string path = directory.File("vault.cd");
    PosixFileSystem fileSystem;
    const std::vector<unsigned char> firstMeta = test::RandomBytes(300, 1);
    // The largest blob allowed, so a write of it reaches the end of its slot.
    const std::vector<unsigned char> secondMeta = test::RandomBytes(maximumMetaSize, 2);
};

TEST_F(ContainerFileTest, CreatesASparseFileWhoseMetaSurvivesAReopen) {
    CreateContainer(firstMeta);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), headerSize + volumeSize);
    // st_blocks counts units of 512 bytes. Fewer than 128 of them for a file longer than 65536
    // bytes means that the volume area is a hole.
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, volumeSize);
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));
}

TEST_F(ContainerFileTest, NewerMetaReplacesOlderAcrossReopens) {
    auto container = CreateContainer(firstMeta);
    ASSERT_EQ(container->SetMeta(secondMeta), zel::sOk);
    EXPECT_EQ(*container->Meta(), zel::ByteVector(secondMeta.begin(), secondMeta.end()));
    // The first object is still open here: opening the file a second time does not conflict with
    // it.
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(secondMeta.begin(), secondMeta.end()));
    // A third write goes to the slot of the first one.
    ASSERT_EQ(container->SetMeta(firstMeta), zel::sOk);
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));
}

TEST_F(ContainerFileTest, RefusesBadSizesAndOversizedMetaLeavingNoFile) {
    std::unique_ptr<ContainerFile> container;
    const std::vector<unsigned char> oversized(maximumMetaSize + 1, 1);
    EXPECT_EQ(ContainerFile::Create(fileSystem, path, 0, firstMeta, &container), zel::eInvalidSize);
    EXPECT_EQ(ContainerFile::Create(fileSystem, path, 1000, firstMeta, &container), zel::eInvalidSize);
    EXPECT_EQ(ContainerFile::Create(fileSystem, path, volumeSize, oversized, &container), zel::eInvalidSize);
    // A refused size must leave the name free, or the creation below would fail with
    // eAlreadyExists.
    EXPECT_FALSE(std::filesystem::exists(path));

    container = CreateContainer(firstMeta);
    const auto before = test::ReadWholeFile(path);
    EXPECT_EQ(container->SetMeta(oversized), zel::eInvalidSize);
    EXPECT_EQ(test::ReadWholeFile(path), before);
}

TEST_F(ContainerFileTest, BadFilesGiveClearErrorsAndStayUnmodified) {
    // One way to damage a fresh container and the result that opening it must give.
    struct Case {
        const char* name;
        std::function<void(ContainerFileTest&)> damage;
        zel::result_t expected;
    };
    const std::vector<unsigned char> garbage = test::RandomBytes(headerSize, 9);
    // Wrong magic, an unknown version and other superblock damage are told apart by their result
    // codes, although each case changes bytes in both copies.
    const Case cases[] = {
        {"shorter than the header", [](ContainerFileTest& t) { std::filesystem::resize_file(t.path, 4000); },
         zel::eInvalidSize},
        {"volume cut short", [](ContainerFileTest& t) { std::filesystem::resize_file(t.path, headerSize + 512); },
         zel::eInvalidSize},
        {"wrong magic in both superblocks",
         [](ContainerFileTest& t) {
             t.Patch(superblockOffsets[0], {'N', 'O', 'T', 'O', 'U', 'R', 'S', '!'});
             t.Patch(superblockOffsets[1], {'N', 'O', 'T', 'O', 'U', 'R', 'S', '!'});
         },
         zel::eInvalidSignature},
        {"unknown version",
         [](ContainerFileTest& t) {
             // The version follows the eight magic bytes, so the magic still matches and only the
             // version can be the reason for refusal.
             t.Patch(superblockOffsets[0] + 8, {2, 0, 0, 0});
             t.Patch(superblockOffsets[1] + 8, {2, 0, 0, 0});
         },
         zel::eInvalidVersion},
        {"garbage header", [&](ContainerFileTest& t) { t.Patch(0, garbage); }, zel::eInvalidSignature},
        {"superblocks damaged",
         [](ContainerFileTest& t) {
             // Byte 40 lies beyond the magic at 0 to 7 and the version at 8 to 11, so both of
             // those still pass and the damage itself is reported.
             t.Flip(superblockOffsets[0] + 40);
             t.Flip(superblockOffsets[1] + 40);
         },
         zel::eBasesCorrupted},
        {"both meta slots damaged",
         [](ContainerFileTest& t) {
             // Creation filled slot 0 with a 300-byte blob, so byte 100 is within what was
             // written. Slot 1 gets filler that must not be taken for a valid slot.
             t.Flip(metaSlotOffsets[0] + 100);
             t.Patch(metaSlotOffsets[1], std::vector<unsigned char>(metaSlotSize, 0xAA));
         },
         zel::eMetaInformationNotFound},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Create refuses an existing file, so the previous case's file has to go; on the first
        // pass there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        CreateContainer(firstMeta);
        testCase.damage(*this);
        // Taken after the damage: a failing open must not repair or rewrite anything.
        const auto before = test::ReadWholeFile(path);
        std::unique_ptr<ContainerFile> container;
        EXPECT_EQ(Reopen(&container), testCase.expected);
        EXPECT_FALSE(container);
        EXPECT_EQ(test::ReadWholeFile(path), before);
    }
}

TEST_F(ContainerFileTest, DamagedPrimarySuperblockFallsBackToTheBackup) {
    CreateContainer(firstMeta);
    // The same byte as in the table's damaged superblocks case, but in one copy only.
    Flip(superblockOffsets[0] + 40);
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));
}

TEST_F(ContainerFileTest, TheFirstKeyIsBoundAndOthersAreRefused) {
    auto container = CreateContainer(firstMeta);
    ContainerKeys keys;
    // A key of 31 bytes is refused before it can be bound; otherwise the next call, with a
    // different key, would be denied.
    EXPECT_EQ(container->Unlock(test::MakeKey(1, 31), &keys), zel::eInvalidArgument);
    ASSERT_EQ(container->Unlock(test::MakeKey(1), &keys), zel::sOk);
    const auto bound = test::ReadWholeFile(path);

    std::unique_ptr<ContainerFile> reopened;
    ASSERT_EQ(Reopen(&reopened), zel::sOk);
    EXPECT_EQ(reopened->Unlock(test::MakeKey(2), &keys), zel::eAccessDenied);
    // The same seed with another length is another key.
    EXPECT_EQ(reopened->Unlock(test::MakeKey(1, 32), &keys), zel::eAccessDenied);
    EXPECT_EQ(reopened->Unlock(test::MakeKey(1), &keys), zel::sOk);
    // Once a key is bound, neither a refused nor an accepted Unlock changes the file.
    EXPECT_EQ(test::ReadWholeFile(path), bound);
}

// A crash while the superblock is rewritten for the first key leaves the
// backup, which has no key yet: the container still opens and binds again.
TEST_F(ContainerFileTest, TornKeyBindingLeavesAnUnboundContainer) {
    // The plan is shared with the file system, so a budget set later also applies to files that
    // are already open.
    auto faults = std::make_shared<test::FaultPlan>();
    test::FaultyFileSystem faulty(faults);
    CreateContainer(firstMeta);
    std::unique_ptr<ContainerFile> container;
    ASSERT_EQ(ContainerFile::Open(faulty, path, &container), zel::sOk);
    faults->writeBudget = 100;
    ContainerKeys keys;
    EXPECT_EQ(container->Unlock(test::MakeKey(1), &keys), zel::eMediaError);

    std::unique_ptr<ContainerFile> reopened;
    ASSERT_EQ(Reopen(&reopened), zel::sOk);
    EXPECT_EQ(*reopened->Meta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));
    // A key other than the one whose binding failed: it would be denied if the first had been
    // kept.
    EXPECT_EQ(reopened->Unlock(test::MakeKey(2), &keys), zel::sOk);
}

// A crash at any byte of a meta write, or a failed sync, leaves the previous
// meta information readable; the next write then succeeds.
TEST_F(ContainerFileTest, InterruptedMetaWriteKeepsThePreviousMeta) {
    CreateContainer(firstMeta);
    auto faults = std::make_shared<test::FaultPlan>();
    test::FaultyFileSystem faulty(faults);
    // From nothing written at all to everything but the slot's last byte.
    for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{1}, std::int64_t{8}, std::int64_t{24}, std::int64_t{55},
                                      std::int64_t{56}, std::int64_t{57}, std::int64_t{1000},
                                      static_cast<std::int64_t>(metaSlotSize) - 1}) {
        SCOPED_TRACE(budget);
        std::unique_ptr<ContainerFile> container;
        ASSERT_EQ(ContainerFile::Open(faulty, path, &container), zel::sOk);
        // A copy, because the object's own meta is replaced later in the round.
        const auto previous = *container->Meta();
        faults->writeBudget = budget;
        // A full-size blob: every byte of the slot counts, the last one too.
        EXPECT_EQ(container->SetMeta(test::RandomBytes(maximumMetaSize, static_cast<unsigned>(budget))),
                  zel::eMediaError);
        EXPECT_EQ(*container->Meta(), previous);
        EXPECT_EQ(ReopenedMeta(), previous);

        // -1 lifts the limit. The same object must be able to write again after its failure,
        // without being reopened.
        faults->writeBudget = -1;
        // The seed differs in each round, so a blob left over from an earlier round cannot pass
        // for this one.
        const auto next = test::RandomBytes(500, 77 + static_cast<unsigned>(budget));
        ASSERT_EQ(container->SetMeta(next), zel::sOk);
        EXPECT_EQ(ReopenedMeta(), zel::ByteVector(next.begin(), next.end()));
    }
    std::unique_ptr<ContainerFile> container;
    ASSERT_EQ(ContainerFile::Open(faulty, path, &container), zel::sOk);
    const auto previous = *container->Meta();
    // The budget is unlimited again by now, so the sync is the only thing that fails.
    faults->failSync = true;
    EXPECT_EQ(container->SetMeta(secondMeta), zel::eMediaError);
    EXPECT_EQ(*container->Meta(), previous);
}

TEST_F(ContainerFileTest, CorruptedOrTruncatedNewestSlotFallsBackToTheOlder) {
    auto container = CreateContainer(firstMeta);
    ASSERT_EQ(container->SetMeta(secondMeta), zel::sOk);  // slot 1 is the newest now
    const auto intact = test::ReadWholeFile(path);

    Patch(metaSlotOffsets[1] + metaSlotPreambleSize + 10, {0x00, 0x01});
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));

    // Writes the whole snapshot back, so that the second kind of damage is tested alone.
    Patch(0, intact);
    // The tail of the slot never reached the disk.
    Patch(metaSlotOffsets[1] + 1000, std::vector<unsigned char>(metaSlotSize - 1000, 0));
    // The blob has the maximum size, so the slot's first 1000 bytes are intact and the loss has to
    // be noticed from the zeroed rest.
    EXPECT_EQ(ReopenedMeta(), zel::ByteVector(firstMeta.begin(), firstMeta.end()));
}

TEST_F(ContainerFileTest, FailedCreationLeavesNoFile) {
    auto faults = std::make_shared<test::FaultPlan>();
    test::FaultyFileSystem faulty(faults);
    std::unique_ptr<ContainerFile> container;
    // Enough to begin the creation but not to finish it.
    faults->writeBudget = 5000;
    EXPECT_EQ(ContainerFile::Create(faulty, path, volumeSize, firstMeta, &container), zel::eMediaError);
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path())) << "neither the container nor its partial file";
    // Without this the second creation would stop at the spent budget and not reach the failing
    // sync.
    faults->writeBudget = -1;
    faults->failSync = true;
    EXPECT_EQ(ContainerFile::Create(faulty, path, volumeSize, firstMeta, &container), zel::eMediaError);
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

TEST_F(ContainerFileTest, CreateRefusesAnExistingFileAndAMissingDirectory) {
    CreateContainer(firstMeta);
    const auto before = test::ReadWholeFile(path);
    std::unique_ptr<ContainerFile> container;
    EXPECT_EQ(ContainerFile::Create(fileSystem, path, volumeSize, firstMeta, &container), zel::eAlreadyExists);
    EXPECT_EQ(test::ReadWholeFile(path), before);
    // A missing parent directory is reported differently from a missing file in an existing
    // directory, as the Open below shows.
    EXPECT_EQ(ContainerFile::Create(fileSystem, directory.File("missing/vault.cd"), volumeSize, firstMeta, &container),
              zel::ePathNotFound);
    EXPECT_EQ(ContainerFile::Open(fileSystem, directory.File("absent.cd"), &container), zel::eFileNotFound);
}

// What a creation killed before its rename leaves is its partial file, never
// a file under the disk's name; the next creation of that name removes it. A
// partial file whose creation still runs (its lock held) is left alone.
TEST_F(ContainerFileTest, APartialFileIsRemovedByTheNextCreationUnlessItsCreationRuns) {
    // The partial file sits in the same directory as its target, so the final rename stays within
    // one file system.
    const std::string partial = ContainerFile::PartialPathOf(path);
    EXPECT_EQ(partial, directory.File(".vault.cd.creating"));
    std::ofstream(partial) << "cut short";
    {
        // The lock lasts as long as this object, so the end of the block stands for the end of the
        // running creation.
        std::unique_ptr<File> running;
        ASSERT_EQ(fileSystem.Open(partial, &running), zel::sOk);
        ASSERT_EQ(running->LockExclusive(), zel::sOk);
        std::unique_ptr<ContainerFile> container;
        EXPECT_EQ(ContainerFile::Create(fileSystem, path, volumeSize, firstMeta, &container), zel::eSharingViolation);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::exists(partial));
    }
    // The leftover is still there but no longer locked, so this creation may clear it away.
    CreateContainer(firstMeta);
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(ReopenedMeta(), firstMeta);
}

// SIGKILL at random moments of a creation in a child process: the disk's name
// holds nothing or a whole container, and the next creation always succeeds.
// ZEL_CRASH_ROUNDS asks for more rounds than the CI's few.
TEST_F(ContainerFileTest, ACreationKilledAtAnyMomentLeavesNothingOrAWholeContainer) {
    const char* asked = std::getenv("ZEL_CRASH_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 30;
    // Seeded differently on each run, so the kills fall at other moments every time.
    std::mt19937 random(std::random_device{}());
    int whole = 0;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which skips destructors and exit handlers; a normal
        // return would go on running the test in two processes and clean up the parent's
        // directory.
        if (child == 0) {
            std::unique_ptr<ContainerFile> container;
            ::_exit(zel::Succeeded(ContainerFile::Create(fileSystem, path, volumeSize, firstMeta, &container)) ? 0 : 1);
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        // The signal only requests the end. Waiting makes sure that the child no longer touches
        // the file when it is examined.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (std::filesystem::exists(path)) {
            EXPECT_EQ(ReopenedMeta(), firstMeta) << "round " << round;
            ++whole;
            continue;
        }
        // Succeeds even if the killed child left a partial file, because its lock ended with the
        // process.
        CreateContainer(firstMeta);
        EXPECT_EQ(ReopenedMeta(), firstMeta) << "round " << round;
        EXPECT_FALSE(std::filesystem::exists(ContainerFile::PartialPathOf(path))) << "round " << round;
    }
    // Shows how many kills came too late to prevent the container, which tells whether the random
    // delays covered both outcomes.
    RecordProperty("whole containers", whole);
}

}  // namespace
}  // namespace encryption::warden
