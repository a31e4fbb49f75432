/*
 * Runs file system services obtained from a real Host against files in a temporary directory, with
 * no fakes in between. Each test lays out directories through POSIX paths, then asks a service
 * about the same places through drive-letter paths and compares the answers. The host maps paths
 * through its drive map, where Z: reaches the temporary directory and a test may bind a further
 * letter to a part of it. Failures come back as result codes, so the tests check which code is
 * returned as well as the success paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "drive_binding.h"
#include "encryption/class_ids.h"
#include "encryption/common/file_system.h"
#include "host/host.h"
#include "temporary_directory.h"
#include "win32/unicode.h"
#include "win32/volume.h"
#include "zel/file_factory.h"
#include "zel/reparse_point_resolver.h"
#include "zel/volume_list.h"
#include "zel/volume_path_resolver.h"

namespace {

namespace fs = std::filesystem;
using encryption::file_encryption::common::IFileSystem;

class HostFileSystemTest : public ::testing::Test {
protected:
    HostFileSystemTest() {
        zel::host::HostOptions options;
        options.modulePath = MODULE_PATH;
        options.stateDirectory = directory_.Posix("state");
        host_ = std::make_unique<zel::host::Host>(options);
    }

    // Declared before the host, so it is built first and destroyed last: the constructor takes the
    // host's state directory from it, and the directory is still there while the host shuts down.
    files_test::TemporaryDirectory directory_;
    std::unique_ptr<zel::host::Host> host_;
};

TEST_F(HostFileSystemTest, ResolvesDirectoryLinksIntoDriveLetterForm) {
    fs::create_directories(directory_.Posix("real/disks"));
    fs::create_directory_symlink(directory_.Posix("real"), directory_.Posix("link"));
    auto resolver = host_->Service<zel::IReparsePointResolver>();
    ASSERT_TRUE(resolver);

    // Resolving follows the link, and finalizing turns the result into drive-letter form, so
    // link\disks comes out as real\disks.
    zel::string16_t resolved, finalPath;
    ASSERT_EQ(resolver->ResolvePath(directory_.Windows(u"link\\disks"), resolved), zel::sOk);
    ASSERT_EQ(resolver->FinalizePath(resolved, finalPath), zel::sOk);
    EXPECT_EQ(finalPath, directory_.Windows(u"real\\disks"));
    // Finalizing also folds dot segments by text: x was not created, yet real\.\x\..\disks still
    // becomes real\disks.
    ASSERT_EQ(resolver->FinalizePath(directory_.Windows(u"real\\.\\x\\..\\disks"), finalPath), zel::sOk);
    EXPECT_EQ(finalPath, directory_.Windows(u"real\\disks"));

    // Three ways to fail with three codes: a missing name on a bound drive, a drive letter that
    // nothing is bound to, and a null character inside the path, which must not simply cut the
    // path short.
    EXPECT_EQ(resolver->ResolvePath(directory_.Windows(u"missing"), resolved), zel::eFileNotFound);
    EXPECT_EQ(resolver->ResolvePath(std::u16string_view(u"Q:\\unbound"), resolved), zel::ePathNotFound);
    EXPECT_EQ(resolver->ResolvePath(directory_.Windows(u"real") + u'\0' + u"x", resolved), zel::eInvalidPathName);
}

TEST_F(HostFileSystemTest, VolumesComeFromTheDriveMap) {
    fs::create_directory(directory_.Posix("volume"));
    const files_test::DriveBinding drive(u'V', directory_.Posix("volume").string());
    ASSERT_TRUE(drive.Bound());
    auto volumes = host_->Service<zel::IVolumeList>();
    auto paths = host_->Service<zel::IVolumePathResolver>();
    ASSERT_TRUE(volumes && paths);

    zel::vector_t<zel::VolumeRecord> records;
    ASSERT_EQ(volumes->GetVolumes(records), zel::sOk);
    std::set<std::u16string> names;
    for (const auto& record : records) names.insert(record.volumeName);
    EXPECT_TRUE(names.count(u"V:\\"));
    EXPECT_TRUE(names.count(u"Z:\\"));

    zel::string16_t volume;
    // Nothing below V: was created, so the volume is found without the path having to exist.
    ASSERT_EQ(paths->GetVolumeNameForPath(std::u16string_view(u"V:\\not\\there\\yet"), volume), zel::sOk);
    EXPECT_EQ(volume, u"V:\\");
    // The volume's directory seen through Z: is still the volume's.
    ASSERT_EQ(paths->GetVolumeNameForPath(directory_.Windows(u"volume\\x"), volume), zel::sOk);
    EXPECT_EQ(volume, u"V:\\");
    // A sibling of the bound directory lies outside V: and falls back to the volume that holds the
    // whole tree.
    ASSERT_EQ(paths->GetVolumeNameForPath(directory_.Windows(u"x"), volume), zel::sOk);
    EXPECT_EQ(volume, u"Z:\\");

    auto fileSystem = host_->Service<IFileSystem>();
    ASSERT_TRUE(fileSystem);
    zel::string16_t type;
    ASSERT_EQ(fileSystem->GetFileSystemType(u"V:\\", type), zel::sOk);
    // The expected type is taken from the Win32 call at run time, as it depends on the machine's
    // file system. The service gives the name in lower case, hence the conversion before
    // comparing.
    char16_t systemName[64] = {};
    ASSERT_TRUE(GetVolumeInformationW(u"V:\\", nullptr, 0, nullptr, nullptr, nullptr, systemName, 64));
    zel::string16_t lower(systemName);
    for (char16_t& unit : lower) unit = towlower(unit);
    EXPECT_EQ(type, lower);
}

TEST_F(HostFileSystemTest, TheModulesFileServicesWorkThroughTheHost) {
    zel::Ref<zel::IFileFactory> factory;
    ASSERT_EQ(host_->CreateInstance(encryption::file_encryption::clsidFileFactory, zel::IFileFactory::iid,
                                    factory.ReceiveVoid()),
              zel::sOk);
    const std::u16string path = directory_.Windows(u"stream");
    zel::Ref<zel::IIO> stream;
    ASSERT_EQ(factory->CreateFileW(path.c_str(), zel::fileAccessRead | zel::fileAccessWrite, 0, zel::fileCreateAlways,
                                   0, stream.Receive()),
              zel::sOk);
    ASSERT_EQ(stream->Write("abc", 3, nullptr), zel::sOk);
    // Releasing the first stream before opening again makes the size below come from the file
    // through a new stream, not from state kept in the old one.
    stream.Reset();
    ASSERT_EQ(factory->CreateFileW(path.c_str(), zel::fileAccessRead, 0, zel::fileOpenExisting, 0, stream.Receive()),
              zel::sOk);
    std::uint64_t size = 0;
    ASSERT_EQ(stream->GetSize(&size), zel::sOk);
    EXPECT_EQ(size, 3u);

    auto fileSystem = host_->Service<IFileSystem>();
    ASSERT_TRUE(fileSystem);
    EXPECT_EQ(fileSystem->Exists(path), zel::sOk);
    // Removing a path that does not exist is an error here, unlike std::filesystem::remove_all,
    // which reports zero removed entries.
    EXPECT_EQ(fileSystem->RemoveAll(directory_.Windows(u"missing")), zel::ePathNotFound);
}

}  // namespace
