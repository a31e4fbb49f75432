/*
 * Tests the file system object against real directories, links and permissions, using Windows
 * paths for the calls and POSIX paths to set up and inspect the disk. The fixture creates the
 * object, a temporary directory and a fake locator whose trace some tests search. Two fakes stand
 * in for the volume services, and a drive binding turns the temporary directory into Y: so that
 * label and permissions can be changed at a drive root. The tests expect Z: to exist and Q: to be
 * unbound. The last one lets eight threads share one object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "drive_binding.h"
#include "encryption/common/file_system_impl.h"
#include "fake_host.h"
#include "temporary_directory.h"
#include "system/file/path.h"
#include "win32/path.h"
#include "win32/volume.h"

namespace {

using encryption::file_encryption::common::FileSystemImpl;
using encryption::file_encryption::common::IFileSystem;
namespace fs = std::filesystem;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// 36 characters: upper-case hexadecimal digits with '-' after bytes 4, 6, 8 and 10.
bool IsGuidText(std::u16string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // The dashes follow from the byte groups: 4 bytes are 8 digits, so the first dash is at 8;
        // 2 more bytes take 9 to 12, the next dash is at 13, and then 18 and 23.
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        const char16_t unit = text[index];
        const bool hex = (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
        if (dash ? unit != u'-' : !hex) return false;
    }
    return true;
}

class FileSystemTest : public ::testing::Test {
protected:
    FileSystemTest() { fileSystem_ = zel::MakeObject<FileSystemImpl>(&locator_); }
    // Runs before the members are destroyed, so the process has left directory_ when that
    // directory is removed, even if a test had made it the current one.
    ~FileSystemTest() override { fs::current_path(savedDirectory_); }

    bool TraceContains(const std::string& text) {
        for (const std::string& line : locator_.tracer.Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    zel::testing::FakeLocator locator_;
    zel::Ref<IFileSystem> fileSystem_;
    files_test::TemporaryDirectory directory_;
    fs::path savedDirectory_ = fs::current_path();
};

TEST_F(FileSystemTest, RemoveAllRemovesLinksButNeverTheirTargets) {
    fs::create_directories(directory_.Posix("tree/sub/deeper"));
    directory_.WriteFile("tree/file");
    directory_.WriteFile("tree/sub/deeper/file");
    fs::create_directory(directory_.Posix("outside"));
    directory_.WriteFile("outside/precious");
    fs::create_directory_symlink(directory_.Posix("outside"), directory_.Posix("tree/sub/link"));
    fs::create_symlink(directory_.Posix("outside/precious"), directory_.Posix("tree/file-link"));

    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows(u"tree")), zel::sOk);
    // symlink_status looks at the entry itself; plain exists would follow a link and report a
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory_.Posix("tree"))));
    EXPECT_TRUE(fs::exists(directory_.Posix("outside/precious")));

    fs::create_directory_symlink(directory_.Posix("outside"), directory_.Posix("top-link"));
    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows(u"top-link")), zel::sOk);
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory_.Posix("top-link"))));
    EXPECT_TRUE(fs::exists(directory_.Posix("outside/precious")));
}

// The locked file survives and keeps sub and tree from being removed. The error is the one of the
// last step, removing the non-empty tree, and not the file's own; entries that can go, like other,
// are deleted all the same.
TEST_F(FileSystemTest, RemoveAllReportsTheFinalRemovalWhenAReadOnlyFileStays) {
    fs::create_directories(directory_.Posix("tree/sub"));
    directory_.WriteFile("tree/other");
    directory_.WriteFile("tree/sub/locked");
    ASSERT_EQ(fileSystem_->SetFileAttributes(directory_.Windows(u"tree/sub/locked"), 0x01), zel::sOk);

    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows(u"tree")), zel::MakeWin32Result(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(fs::exists(directory_.Posix("tree/sub/locked")));
    EXPECT_FALSE(fs::exists(directory_.Posix("tree/other")));
    std::uint32_t attributes = 0;
    ASSERT_EQ(fileSystem_->GetFileAttributes(directory_.Windows(u"tree/sub/locked"), &attributes), zel::sOk);
    EXPECT_TRUE(attributes & 0x01);
}

TEST_F(FileSystemTest, RemoveAllOfAPlainFileRemovesNothing) {
    directory_.WriteFile("file");
    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows(u"file")), zel::ePathNotFound);
    EXPECT_TRUE(fs::exists(directory_.Posix("file")));
    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows(u"missing")), zel::ePathNotFound);
}

TEST_F(FileSystemTest, CreateDirectoriesOfARelativePathStaysInTheCurrentDirectory) {
    fs::current_path(directory_.Posix());
    // The process id keeps the name apart from those of other runs, which matters because the
    // check further down looks in the shared root directory.
    const std::string unique = "zel-files-" + std::to_string(getpid());
    const std::u16string relative(unique.begin(), unique.end());
    EXPECT_EQ(fileSystem_->CreateDirectories(relative + u"\\b/c\\"), zel::sOk);
    EXPECT_TRUE(fs::is_directory(directory_.Posix(unique + "/b/c")));
    EXPECT_FALSE(fs::exists("/" + unique));

    EXPECT_EQ(fileSystem_->CreateDirectories(directory_.Windows(u"x\\y\\z")), zel::sOk);
    EXPECT_TRUE(fs::is_directory(directory_.Posix("x/y/z")));
    // Repeating the call is no error: directories that exist already are accepted. A file in the
    // place of a parent is not, and gives ePathNotFound.
    EXPECT_EQ(fileSystem_->CreateDirectories(directory_.Windows(u"x\\y\\z")), zel::sOk);
    directory_.WriteFile("file");
    EXPECT_EQ(fileSystem_->CreateDirectories(directory_.Windows(u"file\\sub")), zel::ePathNotFound);
}

TEST_F(FileSystemTest, ExistsAnswersFalseForMissingEntriesAndParents) {
    directory_.WriteFile("file");
    EXPECT_EQ(fileSystem_->Exists(directory_.Windows(u"file")), zel::sOk);
    // A missing entry is answered with sFalse, not with an error, even when its parent is missing
    // or is a file. IsFile and IsDirectory differ: they give eFileNotFound.
    EXPECT_EQ(fileSystem_->Exists(directory_.Windows(u"missing")), zel::sFalse);
    EXPECT_EQ(fileSystem_->Exists(directory_.Windows(u"missing\\child")), zel::sFalse);
    EXPECT_EQ(fileSystem_->Exists(directory_.Windows(u"file\\child")), zel::sFalse);
}

TEST_F(FileSystemTest, IsFileAndIsDirectoryOnEntriesAndLinks) {
    directory_.WriteFile("file");
    fs::create_directory(directory_.Posix("dir"));
    fs::create_directory_symlink(directory_.Posix("dir"), directory_.Posix("dir-link"));
    fs::create_symlink(directory_.Posix("file"), directory_.Posix("file-link"));
    struct Case {
        std::u16string path;
        zel::result_t isFile, isDirectory;
    };
    // A link is neither a file nor a directory here, whatever it points to, so sFalse from one
    // query does not mean that the other would say sOk.
    const Case cases[] = {
        {directory_.Windows(u"file"), zel::sOk, zel::sFalse},
        {directory_.Windows(u"dir"), zel::sFalse, zel::sOk},
        {directory_.Windows(u"dir\\"), zel::sFalse, zel::sOk},
        {directory_.Windows(u"dir-link"), zel::sFalse, zel::sFalse},
        {directory_.Windows(u"file-link"), zel::sFalse, zel::sFalse},
        {u"Z:\\", zel::sFalse, zel::sOk},
        {directory_.Windows(u"missing"), zel::eFileNotFound, zel::eFileNotFound},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(fileSystem_->IsFile(test.path), test.isFile) << Narrow(test.path);
        EXPECT_EQ(fileSystem_->IsDirectory(test.path), test.isDirectory) << Narrow(test.path);
    }
}

TEST_F(FileSystemTest, MakeTempPath) {
    // An empty string asks for the system's temporary directory. GetTempPathW returns it with its
    // closing separator, so the prefix follows directly, and length + 2 skips past cd to the 36
    // characters of the GUID.
    std::u16string first;
    ASSERT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u"cd"), first), zel::sOk);
    char16_t temporary[300];
    const DWORD length = GetTempPathW(300, temporary);
    ASSERT_GT(length, 0u);
    ASSERT_TRUE(first.starts_with(std::u16string(temporary, length) + u"cd")) << Narrow(first);
    EXPECT_TRUE(IsGuidText(first.substr(length + 2))) << Narrow(first);
    EXPECT_FALSE(fs::exists(*zel::platform::WindowsPathToPosix(first)));

    std::u16string second = directory_.Windows();
    ASSERT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u""), second), zel::sOk);
    // A string that is not empty names the parent directory; the result adds a separator and 36
    // characters, here without a prefix.
    EXPECT_EQ(second.size(), directory_.Windows().size() + 1 + 36);

    std::u16string tooLong(261, u'x');
    EXPECT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u"cd"), tooLong), zel::eBufferTooSmall);
    EXPECT_EQ(tooLong, std::u16string(261, u'x'));
    // Comes to 251 units whatever the length of the temporary directory, provided that is at most
    // 250. The directory exists, so the refusal is about the result, which would need 251 + 1 + 2
    // + 36 = 290 units.
    std::u16string nearlyFull = directory_.Windows() + u"\\" + std::u16string(250 - directory_.Windows().size(), u'd');
    fs::create_directory(*zel::platform::WindowsPathToPosix(nearlyFull));
    EXPECT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u"cd"), nearlyFull), zel::eBufferTooSmall);

    directory_.WriteFile("file");
    std::u16string file = directory_.Windows(u"file");
    EXPECT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u"cd"), file), zel::ePathNotFound);
    std::u16string missing = directory_.Windows(u"missing");
    EXPECT_EQ(fileSystem_->MakeTempPath(std::u16string_view(u"cd"), missing), zel::ePathNotFound);
}

TEST_F(FileSystemTest, BadPathsFailClearlyAndTouchNothing) {
    directory_.WriteFile("victim");
    // Code that stops at the zero would see the path of victim and delete or change it, so the
    // whole string has to be checked first.
    const std::u16string withZero = directory_.Windows(u"victim") + u'\0' + u"\\..\\other";
    const std::u16string unpaired = directory_.Windows(u"bad") + u'\xD800';
    const std::u16string tooLong = directory_.Windows(u"") + u"\\" + std::u16string(40000, u'a');
    const std::u16string longComponent = directory_.Windows(u"") + u"\\" + std::u16string(300, u'a');
    struct Case {
        std::u16string path;
        zel::result_t expected;
    };
    const Case cases[] = {
        {withZero, zel::eInvalidPathName},
        {unpaired, zel::eInvalidPathName},
        {tooLong, zel::MakeWin32Result(ERROR_FILENAME_EXCED_RANGE)},
        {longComponent, zel::MakeWin32Result(ERROR_FILENAME_EXCED_RANGE)},
        {u"Q:\\unbound\\x", zel::ePathNotFound},
    };
    for (const Case& test : cases) {
        const std::string name = Narrow(test.path.substr(0, 60));
        EXPECT_EQ(fileSystem_->DeleteFile(test.path), test.expected) << name;
        EXPECT_EQ(fileSystem_->RemoveAll(test.path), test.expected) << name;
        EXPECT_EQ(fileSystem_->CreateDirectory(test.path), test.expected) << name;
        EXPECT_EQ(fileSystem_->SetFileAttributes(test.path, 0x01), test.expected) << name;
        EXPECT_EQ(fileSystem_->MoveFile(directory_.Windows(u"victim"), test.path), test.expected) << name;
    }
    // Cut at the zero, this path would be the temporary directory itself, and victim would be
    // gone.
    EXPECT_EQ(fileSystem_->RemoveAll(directory_.Windows() + u'\0'), zel::eInvalidPathName);
    EXPECT_TRUE(fs::exists(directory_.Posix("victim")));
    // Shows that no SetFileAttributes call above reached victim, as 0x01 would have cleared this
    // bit.
    EXPECT_TRUE(fs::perms::owner_write == (fs::status(directory_.Posix("victim")).permissions() & fs::perms::owner_write));
}

TEST_F(FileSystemTest, MoveFileNeverReplaces) {
    directory_.WriteFile("a", "first");
    directory_.WriteFile("b", "second");
    EXPECT_EQ(fileSystem_->MoveFile(directory_.Windows(u"a"), directory_.Windows(u"b")), zel::eAlreadyExists);
    EXPECT_EQ(fileSystem_->MoveFile(directory_.Windows(u"a"), directory_.Windows(u"c")), zel::sOk);
    EXPECT_EQ(fileSystem_->MoveFile(directory_.Windows(u"c"), directory_.Windows(u"missing\\c")), zel::ePathNotFound);
    EXPECT_TRUE(fs::exists(directory_.Posix("c")));
    std::uint64_t free = 0, total = 0, totalFree = 0;
    EXPECT_EQ(fileSystem_->GetDiskFreeSpace(directory_.Windows().c_str(), &free, &total, &totalFree), zel::sOk);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, totalFree);
}

// Volume services that name "Y:\" for every path and list it with a mixed-case name.
class FakeVolumes final : public zel::testing::Counted<zel::IVolumeList> {
public:
    zel::result_t GetVolumes(zel::vector_t<zel::VolumeRecord>& volumes) override {
        // X: comes first to show that the list is searched, and y:/ differs from the resolver's
        // answer in case, kind and number of separators, so a plain string comparison would not
        // match.
        volumes = {{u"X:\\", u"FAT32"}, {u"y:/", u"NTFS"}};
        return zel::sOk;
    }
};
class FakeResolver final : public zel::testing::Counted<zel::IVolumePathResolver> {
public:
    zel::result_t GetVolumeNameForPath(zel::ConstString16, zel::string16_t& volumeName) override {
        volumeName = answer;
        return zel::Failed(result) ? result : zel::sOk;
    }
    std::u16string answer = u"Y:\\\\";
    zel::result_t result = zel::sOk;
};

TEST_F(FileSystemTest, GetFileSystemType) {
    std::u16string name;
    ASSERT_EQ(fileSystem_->GetFileSystemType(u"Z:\\", name), zel::sOk);
    EXPECT_FALSE(name.empty());
    std::u16string lower = name;
    zel::ToComparablePath(lower);
    EXPECT_EQ(name, lower);
    EXPECT_EQ(fileSystem_->GetFileSystemType(u"Q:\\", name), zel::ePathNotFound);

    FakeVolumes volumes;
    FakeResolver resolver;
    locator_.Offer(zel::IVolumeList::iid, &volumes);
    locator_.Offer(zel::IVolumePathResolver::iid, &resolver);
    // fileSystem_ was created before the services were offered, so a second object is made that
    // finds them. The fakes are declared earlier and so outlive it.
    auto withServices = zel::MakeObject<FileSystemImpl>(&locator_);
    std::u16string fromServices;
    ASSERT_EQ(withServices->GetFileSystemType(u"Y:\\dir", fromServices), zel::sOk);
    EXPECT_EQ(fromServices, u"ntfs");
    // W: is not in the list: the call still succeeds, and the text already in the string stays,
    // merely lower-cased from Kept to kept.
    std::u16string unmatched = u"Kept";
    resolver.answer = u"W:\\";
    ASSERT_EQ(withServices->GetFileSystemType(u"W:\\", unmatched), zel::sOk);
    EXPECT_EQ(unmatched, u"kept");
    resolver.result = zel::eNotFound;
    EXPECT_EQ(withServices->GetFileSystemType(u"W:\\", unmatched), zel::eNotFound);
}

TEST_F(FileSystemTest, SetVolumeLabelAndFullAccessActOnTheDriveRoot) {
    // Y: stands for the temporary directory until the end of the test, so the calls on the drive
    // root change that directory's own permissions.
    const files_test::DriveBinding drive(u'Y', directory_.Posix().string());
    ASSERT_TRUE(drive.Bound());
    ASSERT_EQ(fileSystem_->SetVolumeLabelW(u"Y:\\", u"Vault"), zel::sOk);
    char16_t label[64] = {};
    ASSERT_TRUE(GetVolumeInformationW(u"Y:\\", label, 64, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(std::u16string(label), u"Vault");
    EXPECT_EQ(fileSystem_->SetVolumeLabelW(u"Y:\\", std::u16string(33, u'L')), zel::eInvalidPathName);
    // The earlier label was Vault, so this line stems from the refused call with 33 letters: the
    // attempt is traced although it failed.
    EXPECT_TRUE(TraceContains("FileSystemImpl::SetVolumeLabelW disk=Y:\\, label=LLL"));

    for (const std::u16string volume : {u"Y:\\", u"Y:"}) {
        // Narrowed in each round; otherwise the second form of the name could pass on the
        // permissions set for the first.
        fs::permissions(directory_.Posix(), fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(fileSystem_->SetDiskFullAccess(volume), zel::sOk);
        EXPECT_EQ(fs::status(directory_.Posix()).permissions(), fs::perms::all);
    }
    EXPECT_TRUE(TraceContains("encryption::file_encryption::common::FileSystemImpl::SetDiskFullAccess Change permisions for: Y:"));
    EXPECT_EQ(fileSystem_->SetDiskFullAccess(u"Z:\\"), zel::eAccessDenied);
    EXPECT_TRUE(TraceContains("Can't change permisions for Z: (sysErr: 5)."));
    EXPECT_EQ(fileSystem_->SetDiskFullAccess(u""), zel::eInvalidArgument);
}

}  // namespace

namespace {

TEST_F(FileSystemTest, ServesManyThreadsAtOnce) {
    constexpr int threadCount = 8;
    // Each thread writes its own element of a vector that is not resized, so no lock is needed,
    // and one that never gets that far leaves eUnexpected behind.
    std::vector<zel::result_t> results(threadCount, zel::eUnexpected);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&, index] {
            const std::u16string tree = directory_.Windows(u"tree" + std::u16string(1, char16_t(u'0' + index)));
            zel::result_t result = fileSystem_->CreateDirectories(tree + u"\\a\\b\\c");
            for (int round = 0; round < 20 && result == zel::sOk; ++round) {
                std::u16string name = tree;
                // name goes in as the parent directory and comes out as the new path, so it is set
                // to tree again in each round. In the thread with index 3 that is tree3, then
                // tree3\f followed by a GUID.
                result = fileSystem_->MakeTempPath(std::u16string_view(u"f"), name);
                if (result == zel::sOk) result = fileSystem_->CreateDirectory(name);
                if (result == zel::sOk) result = fileSystem_->IsDirectory(name);
            }
            if (result == zel::sOk) result = fileSystem_->RemoveAll(tree);
            // sFalse is the wanted answer here and is turned into sOk, so that the final loop has
            // one value to compare.
            if (result == zel::sOk) result = fileSystem_->Exists(tree) == zel::sFalse ? zel::sOk : zel::eUnexpected;
            results[index] = result;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (zel::result_t result : results) EXPECT_EQ(result, zel::sOk);
    EXPECT_TRUE(fs::is_empty(directory_.Posix()));
}

}  // namespace
