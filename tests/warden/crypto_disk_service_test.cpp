/*
 * Exercises the disk service through its interfaces on real container files. A manager creates or
 * opens a container by drive path and returns a disk object; that object mounts it on a letter,
 * opens direct writers, changes meta and moves the file. Data written through a direct writer is
 * read back through the mounted volume, which is found by letter from the manager itself. A second
 * manager, a second process or plain file system calls play the outsider, to check holds, file
 * identity and what survives a fresh open. The closing test uses the default environment and the
 * process's own drive map.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/crypto_disk_move_over.h"
#include "encryption/driver/direct_writer.h"
#include "encryption/driver/volume.h"
#include "warden/container/container_layout.h"
#include "warden_test_support.h"
#include "win32/drive_map.h"
#include "win32/file.h"

namespace encryption::warden {
namespace {

using driver::ICryptoDisk;
using driver::IDirectWriter;
using driver::IVolume;
using driver::IVolumeDirectory;

// 262144 bytes, which is 512 sectors of 512 bytes.
constexpr std::uint64_t volumeSize = 256 * 1024;
// The manager is given the size of the whole file, header included, whereas ContainerFile::Create
// takes the volume size alone.
constexpr std::uint64_t fileSize = headerSize + volumeSize;

// The helpers record a failure and return what they have, since ASSERT_EQ cannot be used in a
// function with a result. The references they return keep disks, writers and volumes in use, so
// tests end a hold by letting a reference go.
class CryptoDiskServiceTest : public ::testing::Test {
protected:
    zel::Ref<ICryptoDisk> CreateDisk(test::TestManager& service, const std::string& name) {
        zel::Ref<ICryptoDisk> disk;
        const auto path = test::DrivePath(directory.File(name));
        EXPECT_EQ(service.manager->CreateContainer(path.c_str(), fileSize, meta, disk.Receive()), zel::sOk);
        return disk;
    }
    // The manager's Create opens a container that already exists; for a missing file it gives
    // eFileNotFound.
    zel::Ref<ICryptoDisk> OpenDisk(test::TestManager& service, const std::string& name) {
        zel::Ref<ICryptoDisk> disk;
        const auto path = test::DrivePath(directory.File(name));
        EXPECT_EQ(service.manager->Create(path.c_str(), disk.Receive()), zel::sOk);
        return disk;
    }
    // The disk hands out a plain object that has to be queried for the writer interface. The first
    // key used on a fresh container becomes its key, so this call also decides which key later
    // mounts need.
    zel::Ref<IDirectWriter> OpenWriter(ICryptoDisk& disk, const std::vector<unsigned char>& key) {
        zel::Ref<zel::IObject> object;
        EXPECT_EQ(disk.OpenDirectWriter(key, object.Receive()), zel::sOk);
        zel::Ref<IDirectWriter> writer;
        EXPECT_EQ(object.QueryInto(writer), zel::sOk);
        return writer;
    }
    // The manager object also serves as the volume directory. The volume returned counts as a
    // user: while it is held, an unforced unmount is refused.
    zel::Ref<IVolume> OpenVolume(test::TestManager& service, char16_t letter) {
        zel::Ref<IVolumeDirectory> volumes;
        EXPECT_EQ(service.manager.QueryInto(volumes), zel::sOk);
        zel::Ref<IVolume> volume;
        EXPECT_EQ(volumes->OpenVolume(letter, volume.Receive()), zel::sOk);
        return volume;
    }
    // Reads exactly the given length; a range that runs past the end of the volume is an error and
    // not a short read.
    std::vector<unsigned char> ReadVolume(IVolume& volume, std::uint64_t offset, std::size_t length) {
        std::vector<unsigned char> bytes(length);
        EXPECT_EQ(volume.Read(offset, bytes.data(), bytes.size()), zel::sOk);
        return bytes;
    }

    // Members are destroyed in reverse order, so declaring the directory first lets the service go
    // before the folder that holds its files.
    test::TemporaryDirectory directory;
    test::TestManager service;
    const std::vector<unsigned char> meta = test::RandomBytes(420, 5);
    const std::vector<unsigned char> key = test::MakeKey(1, 80);
    // Same length as the right key, so it is refused for its content and not for its size.
    const std::vector<unsigned char> wrongKey = test::MakeKey(2, 80);
};

TEST_F(CryptoDiskServiceTest, MetaGivenAtCreationComesBackAfterCreate) {
    CreateDisk(service, "vault.cd");
    // A second manager starts without knowledge of the first one's disks, so the meta has to come
    // from the file.
    test::TestManager later;
    const auto disk = OpenDisk(later, "vault.cd");
    zel::ConstByteRange range;
    ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
    // The range points at memory it does not own, so the bytes are compared while the disk object
    // is alive.
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
    EXPECT_EQ(std::filesystem::file_size(directory.File("vault.cd")), fileSize);
    zel::string16_t path;
    ASSERT_EQ(disk->GetPath(&path), zel::sOk);
    EXPECT_EQ(path, test::DrivePath(directory.File("vault.cd")));
}

TEST_F(CryptoDiskServiceTest, MetaRangeStaysValidUntilTheNextSetMetaInfo) {
    const auto disk = CreateDisk(service, "vault.cd");
    // A second object for the same container within one service.
    const auto other = OpenDisk(service, "vault.cd");
    zel::ConstByteRange range;
    ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
    const auto replacement = test::RandomBytes(100, 6);
    ASSERT_EQ(other->SetMetaInfo(replacement), zel::sOk);
    // Another object's change leaves this object's range intact.
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
    // Asking again is what picks up the change made through the other object.
    ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), replacement);
    const std::vector<unsigned char> oversized(maximumMetaSize + 1);
    EXPECT_EQ(disk->SetMetaInfo(oversized), zel::eInvalidSize);
}

TEST_F(CryptoDiskServiceTest, FailedSetMetaInfoKeepsThePreviousMeta) {
    auto faults = std::make_shared<test::FaultPlan>();
    test::TestManager faultyService(std::make_shared<test::FaultyFileSystem>(faults));
    const auto disk = CreateDisk(faultyService, "vault.cd");
    // Set only after creation, so that the limit hits the meta write alone.
    faults->writeBudget = 100;
    EXPECT_EQ(disk->SetMetaInfo(test::RandomBytes(maximumMetaSize, 4)), zel::eMediaError);
    zel::ConstByteRange range;
    ASSERT_EQ(disk->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
    // Uses the ordinary file system, so this checks what the failed write left in the file.
    test::TestManager later;
    const auto reopened = OpenDisk(later, "vault.cd");
    ASSERT_EQ(reopened->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
}

TEST_F(CryptoDiskServiceTest, DirectWriterDataReadsBackThroughTheMountedVolume) {
    struct Piece {
        std::uint64_t offset;
        std::size_t length;
    };
    // An aligned start, one byte inside sector 9 (4608 to 5119), a range with both ends unaligned,
    // one from 65519 to 135519 that crosses two 64 KiB boundaries, and one that ends exactly with
    // the volume. They do not overlap, so no piece disturbs another's check.
    const Piece pieces[] = {{0, 4096}, {5000, 1}, {10'001, 3000}, {65'536 - 17, 70'000}, {volumeSize - 100, 100}};
    {
        // Disk and writer live only in this block: the writer's hold would make the other
        // manager's mount fail.
        const auto disk = CreateDisk(service, "vault.cd");
        const auto writer = OpenWriter(*disk, key);
        unsigned seed = 10;
        for (const auto& piece : pieces) {
            const auto data = test::RandomBytes(piece.length, seed++);
            ASSERT_EQ(writer->Write(piece.offset, data), zel::sOk);
        }
        // Ten bytes remain from this offset, so eleven are one too many.
        EXPECT_EQ(writer->Write(volumeSize - 10, test::RandomBytes(11, 1)), zel::eInvalidSize);
    }
    test::TestManager later;  // a new service reads the file afresh
    const auto disk = OpenDisk(later, "vault.cd");
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    // A lower-case letter finds the volume mounted as K.
    const auto volume = OpenVolume(later, u'k');
    std::uint64_t size = 0;
    ASSERT_EQ(volume->GetSize(&size), zel::sOk);
    EXPECT_EQ(size, volumeSize);
    // Starting from the same seed reproduces the written data without keeping it.
    unsigned seed = 10;
    for (const auto& piece : pieces)
        EXPECT_EQ(ReadVolume(*volume, piece.offset, piece.length), test::RandomBytes(piece.length, seed++))
            << "offset " << piece.offset;
    std::vector<unsigned char> pastTheEnd(10);
    EXPECT_EQ(volume->Read(volumeSize - 5, pastTheEnd.data(), pastTheEnd.size()), zel::eInvalidSize);
    // The offset is the largest 64-bit number. Adding the length of 10 wraps round to 9, so
    // comparing only the sum with the volume size would let the write through.
    EXPECT_EQ(volume->Write(~std::uint64_t{0}, pastTheEnd), zel::eInvalidSize);
}

TEST_F(CryptoDiskServiceTest, WrongKeyIsRefusedAndWritesNothing) {
    const auto disk = CreateDisk(service, "vault.cd");
    // This first use binds the key. The writer is a temporary and is gone at the end of the
    // statement.
    OpenWriter(*disk, key)->Write(0, test::RandomBytes(4096, 1));
    // Taken after the key was bound, because that changes the header.
    const auto before = test::ReadWholeFile(directory.File("vault.cd"));

    zel::Ref<zel::IObject> writer;
    EXPECT_EQ(disk->OpenDirectWriter(wrongKey, writer.Receive()), zel::eAccessDenied);
    EXPECT_FALSE(writer);
    EXPECT_EQ(disk->Mount(u"K:\\", wrongKey), zel::eAccessDenied);
    // Sixteen bytes are too few for a key, which is reported as a bad argument and not as a denied
    // one, even on a container with a bound key.
    EXPECT_EQ(disk->Mount(u"K:\\", test::MakeKey(1, 16)), zel::eInvalidArgument);
    driver::CryptoDiskStatus status;
    ASSERT_EQ(disk->GetStatus(&status), zel::sOk);
    EXPECT_FALSE(status.isMounted);
    // A refused mount must not leave its letter bound.
    EXPECT_FALSE(service.environment.driveMap->Query(u'K'));
    EXPECT_EQ(test::ReadWholeFile(directory.File("vault.cd")), before);
}

TEST_F(CryptoDiskServiceTest, MountReportsStatusAndRefusesASecondMountOrABoundLetter) {
    const auto disk = CreateDisk(service, "vault.cd");
    const auto other = CreateDisk(service, "other.cd");
    // The mount point has to be a root such as K:\; the letter alone is not accepted.
    EXPECT_EQ(disk->Mount(u"K", key), zel::eInvalidPathName);
    ASSERT_EQ(disk->Mount(u"k:\\", key), zel::sOk);

    driver::CryptoDiskStatus status;
    // Asked through a new disk object: being mounted is a property of the container, not of the
    // object that mounted it. The letter comes back in upper case although it was given in lower
    // case.
    ASSERT_EQ(OpenDisk(service, "vault.cd")->GetStatus(&status), zel::sOk);
    EXPECT_TRUE(status.isMounted);
    EXPECT_EQ(status.currentDiskLetter, u"K:\\");
    EXPECT_TRUE(service.environment.driveMap->Query(u'K'));

    // L is free, so the refusal is about the container, which is already mounted.
    EXPECT_EQ(OpenDisk(service, "vault.cd")->Mount(u"L:\\", key), zel::eLocked);
    EXPECT_EQ(other->Mount(u"K:\\", key), zel::eAlreadyExists);
    // This test mounted nothing on Z, yet the letter is taken: bindings that are not mounts count
    // too.
    EXPECT_EQ(other->Mount(u"Z:\\", key), zel::eAlreadyExists);
    ASSERT_EQ(other->GetStatus(&status), zel::sOk);
    EXPECT_FALSE(status.isMounted);

    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    // A repeated unmount is told apart by sFalse and is not treated as a failure.
    EXPECT_EQ(disk->Unmount(false), zel::sFalse);
    ASSERT_EQ(disk->GetStatus(&status), zel::sOk);
    EXPECT_FALSE(status.isMounted);
    EXPECT_TRUE(status.currentDiskLetter.empty());
    EXPECT_FALSE(service.environment.driveMap->Query(u'K'));
    // The letter is free again, and the refused attempts above did not spoil the other disk.
    EXPECT_EQ(other->Mount(u"K:\\", key), zel::sOk);
}

// Another open of the file stands for another process: it sees the hold of a
// mount or a direct writer and is refused at once, with the file unchanged.
TEST_F(CryptoDiskServiceTest, AHeldContainerIsRefusedToEveryOtherOpenUntilReleased) {
    const auto disk = CreateDisk(service, "vault.cd");
    const auto path = test::DrivePath(directory.File("vault.cd"));
    const auto renamed = test::DrivePath(directory.File("renamed.cd"));
    test::TestManager elsewhere;
    // Opened before the hold exists. An open by itself holds nothing, or the first mount below
    // would be refused.
    const auto otherOpen = OpenDisk(elsewhere, "vault.cd");
    // Runs the same attempts against each kind of hold; the holder's name only labels failures.
    auto refusedEverything = [&](const char* holder) {
        SCOPED_TRACE(holder);
        const auto before = test::ReadWholeFile(directory.File("vault.cd"));
        EXPECT_EQ(otherOpen->Mount(u"L:\\", key), zel::eSharingViolation);
        EXPECT_EQ(otherOpen->MoveTo(renamed.c_str()), zel::eSharingViolation);
        EXPECT_EQ(otherOpen->SetMetaInfo(test::RandomBytes(10, 9)), zel::eSharingViolation);
        zel::Ref<zel::IObject> writer;
        EXPECT_EQ(otherOpen->OpenDirectWriter(key, writer.Receive()), zel::eSharingViolation);
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        // Has to be read straight after the failed call, because later calls may overwrite the
        // error.
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(MoveFileW(path.c_str(), renamed.c_str()));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        // Covers header and volume at once: neither the meta change nor the key check may have
        // written anything.
        EXPECT_EQ(test::ReadWholeFile(directory.File("vault.cd")), before);
        EXPECT_FALSE(std::filesystem::exists(directory.File("renamed.cd")));
        driver::CryptoDiskStatus status;
        EXPECT_EQ(otherOpen->GetStatus(&status), zel::sOk) << "queries stay open to everyone";
    };

    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    // The holder itself still rewrites its header while mounted.
    EXPECT_EQ(disk->SetMetaInfo(meta), zel::sOk);
    refusedEverything("mounted");
    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    {
        // The hold lasts as long as this reference, so it ends with the block.
        const auto writer = OpenWriter(*disk, key);
        refusedEverything("direct writer");
    }
    // Roles are swapped now: the second manager holds the file and the first is refused.
    ASSERT_EQ(otherOpen->Mount(u"L:\\", key), zel::sOk);
    EXPECT_EQ(disk->Mount(u"K:\\", key), zel::eSharingViolation);
    ASSERT_EQ(otherOpen->Unmount(false), zel::sOk);
    // With no hold left, the plain file calls work again, on the very file they were refused
    // before.
    EXPECT_TRUE(MoveFileW(path.c_str(), renamed.c_str()));
    EXPECT_TRUE(DeleteFileW(renamed.c_str()));
}

// The lock belongs to the open file, so a process that dies leaves nothing behind.
TEST_F(CryptoDiskServiceTest, AHoldEndsWithTheProcessThatTookIt) {
    CreateDisk(service, "vault.cd");
    const std::string file = directory.File("vault.cd");
    // The child reports through this pipe once it has tried to take the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child opens the file itself, so its lock belongs to an open file that the parent
        // does not share and that closes when the child dies.
        const int descriptor = ::open(file.c_str(), O_RDWR);
        // The zeroed fields matter: a start and length of 0 cover the whole file whatever its
        // size, and this kind of lock requires a process id of 0.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const char done = descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &whole) == 0 ? 'y' : 'n';
        [[maybe_unused]] const auto written = ::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    char done = 0;
    // Blocks until the child has written its byte, so the mount below cannot run before the lock
    // attempt.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // Opening succeeds while the child holds the file; only the mount is refused.
    const auto disk = OpenDisk(service, "vault.cd");
    EXPECT_EQ(done, 'y');
    EXPECT_EQ(disk->Mount(u"K:\\", key), zel::eSharingViolation);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The child has been waited for, so its descriptor is closed and the lock is gone. The same
    // disk object can mount now.
    EXPECT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
}

TEST_F(CryptoDiskServiceTest, UnmountWaitsForUsersUnlessForced) {
    const auto disk = CreateDisk(service, "vault.cd");
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    // This reference is the user that the unforced unmount has to respect.
    const auto volume = OpenVolume(service, u'K');
    const auto data = test::RandomBytes(1000, 3);
    ASSERT_EQ(volume->Write(700, data), zel::sOk);

    EXPECT_EQ(disk->Unmount(false), zel::eSharingViolation);
    // A refused unmount leaves the volume fully working.
    EXPECT_EQ(ReadVolume(*volume, 700, data.size()), data);

    ASSERT_EQ(disk->Unmount(true), zel::sOk);
    std::vector<unsigned char> buffer(10);
    // The reference is still valid after the forced unmount, but its calls now fail with
    // eNotReady.
    EXPECT_EQ(volume->Read(0, buffer.data(), buffer.size()), zel::eNotReady);
    EXPECT_EQ(volume->Write(0, data), zel::eNotReady);
    EXPECT_FALSE(service.environment.driveMap->Query(u'K'));
    zel::Ref<IVolumeDirectory> volumes;
    ASSERT_EQ(service.manager.QueryInto(volumes), zel::sOk);
    zel::Ref<IVolume> gone;
    // The letter no longer leads to a volume, even though the old reference is still held.
    EXPECT_EQ(volumes->OpenVolume(u'K', gone.Receive()), zel::eNotFound);

    // What was written before the forced unmount is in the container.
    ASSERT_EQ(disk->Mount(u"M:\\", key), zel::sOk);
    EXPECT_EQ(ReadVolume(*OpenVolume(service, u'M'), 700, data.size()), data);
}

// The container behind a letter is the file the service opened, even after
// its path names another file.
TEST_F(CryptoDiskServiceTest, VolumeContainerIsTheFileThatWasOpened) {
    const auto disk = CreateDisk(service, "vault.cd");
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    // The device and inode are noted before the rename, because they stay with the file and not
    // with its name.
    struct stat opened {};
    ASSERT_EQ(::stat(directory.File("vault.cd").c_str(), &opened), 0);
    // Renamed directly in the file system, without telling the service as MoveTo would.
    std::filesystem::rename(directory.File("vault.cd"), directory.File("moved.cd"));
    // Now the path names a different container while the first one is still mounted.
    CreateDisk(service, "vault.cd");

    zel::Ref<IVolumeDirectory> volumes;
    ASSERT_EQ(service.manager.QueryInto(volumes), zel::sOk);
    driver::VolumeContainer container;
    ASSERT_EQ(volumes->GetVolumeContainer(u'k', &container), zel::sOk);
    // The new file at the old path has another inode, so looking the path up again would give the
    // wrong answer.
    EXPECT_EQ(container, (driver::VolumeContainer{std::uint64_t(opened.st_dev), std::uint64_t(opened.st_ino)}));
    EXPECT_EQ(volumes->GetVolumeContainer(u'L', &container), zel::eNotFound);
    ASSERT_EQ(disk->Unmount(true), zel::sOk);
    // The identity is available only while the letter is mounted.
    EXPECT_EQ(volumes->GetVolumeContainer(u'K', &container), zel::eNotFound);
}

TEST_F(CryptoDiskServiceTest, EnumeratorReportsTheMountedContainers) {
    ASSERT_EQ(CreateDisk(service, "a.cd")->Mount(u"K:\\", key), zel::sOk);  // no disk object is kept
    // Exists but is not mounted, so it must not be listed.
    CreateDisk(service, "b.cd");
    const auto third = CreateDisk(service, "c.cd");
    ASSERT_EQ(third->Mount(u"L:\\", key), zel::sOk);

    zel::Ref<driver::ICryptoDiskEnumerator> enumerator;
    ASSERT_EQ(service.manager->GetEnumerator(enumerator.Receive()), zel::sOk);
    // A set, because the test does not rely on the order of the containers.
    std::set<zel::string16_t> found;
    zel::Ref<ICryptoDisk> disk;
    while (enumerator->Next(disk.Receive()) == zel::sOk) {
        zel::string16_t path;
        ASSERT_EQ(disk->GetPath(&path), zel::sOk);
        driver::CryptoDiskStatus status;
        ASSERT_EQ(disk->GetStatus(&status), zel::sOk);
        EXPECT_TRUE(status.isMounted);
        found.insert(path);
    }
    EXPECT_EQ(found, (std::set{test::DrivePath(directory.File("a.cd")), test::DrivePath(directory.File("c.cd"))}));
    // Asking again after the end gives the same answer.
    EXPECT_EQ(enumerator->Next(disk.Receive()), zel::sFalse);

    ASSERT_EQ(third->Unmount(false), zel::sOk);
    // Reset brings the list up to date: c.cd, unmounted just before, is no longer reported.
    ASSERT_EQ(enumerator->Reset(), zel::sOk);
    ASSERT_EQ(enumerator->Next(disk.Receive()), zel::sOk);
    zel::string16_t path;
    ASSERT_EQ(disk->GetPath(&path), zel::sOk);
    EXPECT_EQ(path, test::DrivePath(directory.File("a.cd")));
    // One container is left, so the second call already reaches the end.
    EXPECT_EQ(enumerator->Next(disk.Receive()), zel::sFalse);
}

TEST_F(CryptoDiskServiceTest, MoveToRenamesTheOpenContainer) {
    const auto disk = CreateDisk(service, "temp");
    const auto data = test::RandomBytes(5000, 8);
    ASSERT_EQ(OpenWriter(*disk, key)->Write(123, data), zel::sOk);
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);

    CreateDisk(service, "taken.cd");
    const auto taken = test::DrivePath(directory.File("taken.cd"));
    // MoveTo does not replace an existing file; MoveOver is the call for that.
    EXPECT_EQ(disk->MoveTo(taken.c_str()), zel::eAlreadyExists);
    const auto target = test::DrivePath(directory.File("vault.cd"));
    // The disk is mounted on K during the move, and the volume must keep working.
    ASSERT_EQ(disk->MoveTo(target.c_str()), zel::sOk);

    zel::string16_t path;
    ASSERT_EQ(disk->GetPath(&path), zel::sOk);
    EXPECT_EQ(path, target);
    EXPECT_FALSE(std::filesystem::exists(directory.File("temp")));
    EXPECT_EQ(ReadVolume(*OpenVolume(service, u'K'), 123, data.size()), data);
    // The moved container is the one opened under its new name.
    driver::CryptoDiskStatus status;
    // An open by the new path must reach the mounted container and not start a separate, unmounted
    // one.
    ASSERT_EQ(OpenDisk(service, "vault.cd")->GetStatus(&status), zel::sOk);
    EXPECT_TRUE(status.isMounted);
    zel::Ref<ICryptoDisk> old;
    const auto oldPath = test::DrivePath(directory.File("temp"));
    // The old path must not lead to the moved container through anything the service remembers.
    EXPECT_EQ(service.manager->Create(oldPath.c_str(), old.Receive()), zel::eFileNotFound);
}

// A container replaces only a regular file that nobody holds, and takes its
// path in one rename.
TEST_F(CryptoDiskServiceTest, MoveOverReplacesAnOlderFileInOneStep) {
    const auto disk = CreateDisk(service, "temp");
    const auto data = test::RandomBytes(5000, 8);
    ASSERT_EQ(OpenWriter(*disk, key)->Write(123, data), zel::sOk);
    // Replacing a file is offered by a separate interface of the same disk object.
    zel::Ref<driver::ICryptoDiskMoveOver> movable;
    ASSERT_EQ(disk.QueryInto(movable), zel::sOk);
    auto drivePath = [&](const char* name) { return test::DrivePath(directory.File(name)); };

    std::filesystem::create_directory(directory.File("directory"));
    // A link whose target does not exist, so following it finds nothing.
    std::filesystem::create_symlink(directory.File("elsewhere"), directory.File("dangling"));
    // Held by another open of its file, as another process would hold it.
    test::TestManager otherService;
    const auto held = CreateDisk(otherService, "held.cd");
    ASSERT_EQ(held->Mount(u"K:\\", key), zel::sOk);
    // Only kept open in the same service, neither mounted nor written. That is enough to protect
    // it from being replaced.
    const auto open = CreateDisk(service, "open.cd");
    // Targets that must be refused. The last one is the disk's own path, which is a bad argument
    // and not a sharing conflict.
    const struct {
        const char* target;
        zel::result_t expected;
    } refusals[] = {
        {"missing", zel::eFileNotFound},
        {"directory", zel::eFileNotFound},
        {"dangling", zel::eFileNotFound},
        {"held.cd", zel::eSharingViolation},
        {"open.cd", zel::eSharingViolation},
        {"temp", zel::eInvalidArgument},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.target);
        EXPECT_EQ(movable->MoveOver(drivePath(refusal.target).c_str()), refusal.expected);
        // The source must still be under its own name after each refusal.
        EXPECT_TRUE(std::filesystem::exists(directory.File("temp")));
    }
    // Looks at the link itself; exists would follow it and report false.
    EXPECT_TRUE(std::filesystem::is_symlink(directory.File("dangling")));

    { std::ofstream(directory.File("old.lgd")) << "an older disk"; }
    // Read-only on purpose: a rename needs write permission on the directory and not on the file
    // it replaces.
    ASSERT_EQ(::chmod(directory.File("old.lgd").c_str(), 0400), 0);
    ASSERT_EQ(movable->MoveOver(drivePath("old.lgd").c_str()), zel::sOk);
    zel::string16_t path;
    ASSERT_EQ(disk->GetPath(&path), zel::sOk);
    EXPECT_EQ(path, drivePath("old.lgd"));
    EXPECT_FALSE(std::filesystem::exists(directory.File("temp")));
    // The short text is gone and the whole container stands in its place.
    EXPECT_EQ(std::filesystem::file_size(directory.File("old.lgd")), fileSize);
    ASSERT_EQ(disk->Mount(u"L:\\", key), zel::sOk);
    // Data written before the move is read through a mount made after it.
    EXPECT_EQ(ReadVolume(*OpenVolume(service, u'L'), 123, data.size()), data);
    driver::CryptoDiskStatus status;
    ASSERT_EQ(OpenDisk(service, "old.lgd")->GetStatus(&status), zel::sOk);
    EXPECT_TRUE(status.isMounted);

    // A link is replaced itself; the file it names stays as it was.
    { std::ofstream(directory.File("linked")) << "linked"; }
    std::filesystem::create_symlink(directory.File("linked"), directory.File("link"));
    const auto second = CreateDisk(service, "second");
    // From here on the interface belongs to the second disk; the first has already moved.
    ASSERT_EQ(second.QueryInto(movable), zel::sOk);
    ASSERT_EQ(movable->MoveOver(drivePath("link").c_str()), zel::sOk);
    EXPECT_FALSE(std::filesystem::is_symlink(directory.File("link")));
    // file_size follows links, so this proves something only together with the check above that
    // the link is gone.
    EXPECT_EQ(std::filesystem::file_size(directory.File("link")), fileSize);
    EXPECT_EQ(std::filesystem::file_size(directory.File("linked")), 6u);
}

TEST_F(CryptoDiskServiceTest, BadRequestsGiveClearErrors) {
    // A request and its expected result; size is that of the whole file. The largest size used,
    // ~511, is 2^64 - 512: a multiple of 512, so it is not refused as a partial sector, but more
    // than a signed 64-bit file offset can express.
    struct Case {
        const char* name;
        zel::string16_t path;
        std::uint64_t size;
        std::size_t metaSize;
        zel::result_t expected;
    } cases[] = {
        {"zero size", test::DrivePath(directory.File("a.cd")), 0, 10, zel::eInvalidSize},
        {"header only", test::DrivePath(directory.File("a.cd")), headerSize, 10, zel::eInvalidSize},
        {"partial sector", test::DrivePath(directory.File("a.cd")), headerSize + 1000, 10, zel::eInvalidSize},
        {"meta too large", test::DrivePath(directory.File("a.cd")), fileSize, maximumMetaSize + 1,
         zel::eInvalidSize},
        {"missing directory", test::DrivePath(directory.File("none/a.cd")), fileSize, 10, zel::ePathNotFound},
        {"not a drive path", u"relative\\a.cd", fileSize, 10, zel::eInvalidPathName},
        {"unbound letter", u"Q:\\a.cd", fileSize, 10, zel::ePathNotFound},
        {"beyond the largest file", test::DrivePath(directory.File("a.cd")), ~std::uint64_t{511}, 10,
         zel::eInvalidSize},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        zel::Ref<ICryptoDisk> disk;
        const std::vector<unsigned char> blob(testCase.metaSize, 1);
        EXPECT_EQ(service.manager->CreateContainer(testCase.path.c_str(), testCase.size, blob, disk.Receive()),
                  testCase.expected);
        // A failed call must leave no disk object behind.
        EXPECT_FALSE(disk);
    }
    // Checked once after the whole table: none of the refused requests may leave a file, not even
    // a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));

    CreateDisk(service, "exists.cd");
    const auto before = test::ReadWholeFile(directory.File("exists.cd"));
    zel::Ref<ICryptoDisk> disk;
    const auto existing = test::DrivePath(directory.File("exists.cd"));
    EXPECT_EQ(service.manager->CreateContainer(existing.c_str(), fileSize, meta, disk.Receive()),
              zel::eAlreadyExists);
    EXPECT_EQ(test::ReadWholeFile(directory.File("exists.cd")), before);

    // A null path is a bad argument, while a malformed one is reported as eInvalidPathName.
    EXPECT_EQ(service.manager->CreateContainer(nullptr, fileSize, meta, disk.Receive()), zel::eInvalidArgument);
}

// A disk object that outlives its file must not stand for a new container
// made at the same path.
TEST_F(CryptoDiskServiceTest, ANewFileAtAnOldPathIsANewContainer) {
    const auto stale = CreateDisk(service, "vault.cd");
    // Removed directly in the file system while the first disk object is still held.
    std::filesystem::remove(directory.File("vault.cd"));
    const auto fresh = CreateDisk(service, "vault.cd");
    const auto replacement = test::RandomBytes(50, 9);
    ASSERT_EQ(fresh->SetMetaInfo(replacement), zel::sOk);
    zel::ConstByteRange range;
    // The open by path must find the new container, although the stale object was made for the
    // same path.
    ASSERT_EQ(OpenDisk(service, "vault.cd")->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), replacement);

    // Replaced behind the service's back by another container.
    test::TestManager other;
    zel::Ref<ICryptoDisk> elsewhere;
    const auto otherPath = test::DrivePath(directory.File("other.cd"));
    const auto otherMeta = test::RandomBytes(70, 10);
    // Made by a separate manager, so the first service has no record of this container.
    ASSERT_EQ(other.manager->CreateContainer(otherPath.c_str(), fileSize, otherMeta, elsewhere.Receive()), zel::sOk);
    // Takes over the name in one step, while the first service still has disk objects for the file
    // that had it.
    std::filesystem::rename(directory.File("other.cd"), directory.File("vault.cd"));
    const auto reopened = OpenDisk(service, "vault.cd");
    ASSERT_EQ(reopened->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), otherMeta);
    // The oldest object still answers with the meta of its own file, which no longer has a name.
    ASSERT_EQ(stale->GetMetaInfo(&range), zel::sOk);
    EXPECT_EQ(std::vector<unsigned char>(range.begin, range.end), meta);
    // The stale object cannot move the file that took its place.
    const auto elsewherePath = test::DrivePath(directory.File("moved.cd"));
    // A move by path alone would carry off the new container; the object's own file is no longer
    // there.
    EXPECT_EQ(stale->MoveTo(elsewherePath.c_str()), zel::eFileNotFound);
    EXPECT_TRUE(std::filesystem::exists(directory.File("vault.cd")));
}

TEST_F(CryptoDiskServiceTest, ConcurrentMountsOfOneContainerLetOneThrough) {
    CreateDisk(service, "vault.cd");
    constexpr int threads = 8;
    // Sized beforehand, so that each thread writes its own element and no lock is needed.
    std::vector<zel::result_t> results(threads);
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            // Each thread takes its own letter, K to R, so a refusal can come only from the
            // container and not from a letter already in use.
            const auto root = zel::string16_t{static_cast<char16_t>(u'K' + index), u':', u'\\'};
            // Each thread opens its own disk object and drops it at once. The successful mount
            // outlives that object, so late threads still find the container mounted.
            results[index] = OpenDisk(service, "vault.cd")->Mount(root.c_str(), key);
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), zel::sOk), 1);
    // Each loser gets eLocked and no other error, which makes seven with eight threads.
    EXPECT_EQ(std::count(results.begin(), results.end(), zel::eLocked), threads - 1);
}

TEST_F(CryptoDiskServiceTest, ConcurrentUnalignedWritersOnOneVolume) {
    const auto disk = CreateDisk(service, "vault.cd");
    const auto writer = OpenWriter(*disk, key);
    // Known contents to begin with: bytes lost at a shared sector would show up as zeros.
    ASSERT_EQ(writer->Write(0, std::vector<unsigned char>(volumeSize, 0)), zel::sOk);
    // A direct writer and a mount of the same disk can exist side by side within one service.
    ASSERT_EQ(disk->Mount(u"K:\\", key), zel::sOk);
    const auto volume = OpenVolume(service, u'K');

    // Neighbouring threads share the edge sectors of their ranges.
    constexpr int threads = 8;
    // Not a multiple of 512: block 0 ends at byte 999 and block 1 starts at 1000, both inside the
    // sector from 512 to 1023. Each write therefore has to preserve its neighbour's bytes.
    constexpr std::size_t stride = 1000;
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            for (int round = 0; round < 20; ++round) {
                // Depends on the thread only, so each round writes the same bytes and the final
                // contents do not depend on who came last.
                const auto data = test::RandomBytes(stride, static_cast<unsigned>(index));
                // Thread 2 of 8 takes blocks 2, 10, 18 and so on, so no two threads write the same
                // byte. 262 whole blocks fit, and the last 144 bytes of the volume stay zero.
                for (std::size_t block = index; block * stride + stride <= volumeSize; block += threads) {
                    // Alternates between the volume and the direct writer, so both routes have to
                    // agree on who may change a shared sector.
                    if (round % 2 == 0) volume->Write(block * stride, data);
                    else writer->Write(block * stride, data);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const auto contents = ReadVolume(*volume, 0, volumeSize);
    for (std::size_t block = 0; block * stride + stride <= volumeSize; ++block) {
        // The remainder gives the thread that owns the block, and with it the seed of its data.
        const auto expected = test::RandomBytes(stride, static_cast<unsigned>(block % threads));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), contents.begin() + block * stride))
            << "block " << block;
    }
}

}  // namespace
}  // namespace encryption::warden

namespace encryption::warden {
namespace {

// The default environment binds letters in the process's platform drive map,
// where the rest of the process sees them.
TEST(CryptoDiskPlatformDriveMapTest, MountBindsAndUnmountUnbindsTheProcessLetter) {
    test::TemporaryDirectory directory;
    const auto manager = CreateCryptoDiskManager(WardenEnvironment::Default());
    const auto path = test::DrivePath(directory.File("vault.cd"));
    zel::Ref<driver::ICryptoDisk> disk;
    // The size is that of the whole file; the volume is what remains after the header.
    ASSERT_EQ(manager->CreateContainer(path.c_str(), 64 * 1024 + 8192, test::RandomBytes(10, 1), disk.Receive()),
              zel::sOk);
    const auto key = test::MakeKey(1);
    ASSERT_EQ(disk->Mount(u"W:\\", key), zel::sOk);
    char device[256] = {};
    // The query returns 0 for a letter that is not bound, as the check after the unmount shows.
    EXPECT_GT(ZelQueryDriveDevice(u'W', device, sizeof device), 0u);
    // The container is already mounted, and that is reported before the letter being taken.
    EXPECT_EQ(disk->Mount(u"W:\\", key), zel::eLocked);

    ASSERT_EQ(disk->Unmount(false), zel::sOk);
    EXPECT_EQ(ZelQueryDriveDevice(u'W', device, sizeof device), 0u);
    // Bound outside the service this time, so the mount below is refused because of the letter
    // itself.
    ASSERT_TRUE(ZelBindDriveLetter(u'W', "/dev/other", nullptr));
    EXPECT_EQ(disk->Mount(u"W:\\", key), zel::eAlreadyExists);
    // The map belongs to the whole process, so a binding left here would be seen by tests that run
    // later.
    ZelUnbindDriveLetter(u'W');
}

}  // namespace
}  // namespace encryption::warden
