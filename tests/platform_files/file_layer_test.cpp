/*
 * Exercises the Win32-style file calls against a real temporary directory. Tests set up files,
 * directories and symbolic links through the POSIX spelling of a path, call the layer with the
 * Windows spelling, and often check the outcome again with std::filesystem. Much of the checking
 * concerns the last error, which has to be read straight after the call that set it. The later
 * tests keep one handle or search record through a series of steps, so the order of those steps
 * matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "temporary_directory.h"
#include "win32/directory.h"
#include "win32/file.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no test sees the entries of another. `Path`
// gives the Windows spelling of an entry, and `directory_.Posix` names the same entry for direct
// checks.
class FileLayerTest : public ::testing::Test {
protected:
    std::u16string Path(const std::u16string& relative) const { return directory_.Windows(relative); }
    files_test::TemporaryDirectory directory_;
};

// Runs a call that must fail and answers its last error.
template <class Call>
DWORD ErrorOf(Call call) {
    // Cleared first, so a call that fails without setting an error shows up as 0 and not as an
    // older code. The callable has to return true on success, which is why callers compare handles
    // and attributes with their failure values inside the lambda.
    SetLastError(0);
    EXPECT_FALSE(call());
    return GetLastError();
}

TEST_F(FileLayerTest, MissingEntriesAndBadPathsReportTheWindowsErrors) {
    directory_.WriteFile("file");
    struct Case {
        std::u16string path;
        DWORD error;
    };
    // A missing last component is "file not found", while a missing parent, or a file used as one,
    // is "path not found". The lone surrogate is an invalid name. The length rows go past two
    // limits: a very long path of 32768 added units, and a single component of 256 units, one more
    // than the 255 a volume reports. Q: has no binding in this test.
    const Case cases[] = {
        {Path(u"missing"), ERROR_FILE_NOT_FOUND},
        {Path(u"missing\\child"), ERROR_PATH_NOT_FOUND},
        {Path(u"file\\child"), ERROR_PATH_NOT_FOUND},
        {Path(u"bad") + u'\xDC00', ERROR_INVALID_NAME},
        {Path(u"") + std::u16string(32768, u'a'), ERROR_FILENAME_EXCED_RANGE},
        {Path(u"") + u"\\" + std::u16string(256, u'a'), ERROR_FILENAME_EXCED_RANGE},
        {u"Q:\\unbound", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\file", ERROR_BAD_NETPATH},
        {u"\\\\?\\UNC\\server\\share\\file", ERROR_BAD_NETPATH},
    };
    for (const Case& test : cases) {
        // Only for the failure message: units are narrowed one by one, and the cut at 50 keeps the
        // long rows readable.
        const std::string name(test.path.begin(), test.path.begin() + std::min<std::size_t>(test.path.size(), 50));
        EXPECT_EQ(ErrorOf([&] { return GetFileAttributesW(test.path.c_str()) != INVALID_FILE_ATTRIBUTES; }), test.error)
            << name;
        EXPECT_EQ(ErrorOf([&] { return DeleteFileW(test.path.c_str()); }), test.error) << name;
        // Three different calls have to agree on the error for each path, so a path is judged the
        // same way whatever is done with it.
        EXPECT_EQ(ErrorOf([&] {
                      return CreateFileW(test.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                             INVALID_HANDLE_VALUE;
                  }),
                  test.error)
            << name;
    }
    // Null is an invalid parameter, unlike the empty string above, which is a path that is not
    // found.
    EXPECT_EQ(ErrorOf([] { return GetFileAttributesW(nullptr) != INVALID_FILE_ATTRIBUTES; }), ERROR_INVALID_PARAMETER);
}

TEST_F(FileLayerTest, AttributesOfFilesDirectoriesAndLinks) {
    directory_.WriteFile("file");
    fs::create_directory(directory_.Posix("dir"));
    fs::create_directory_symlink(directory_.Posix("dir"), directory_.Posix("dir-link"));
    fs::create_symlink(directory_.Posix("file"), directory_.Posix("file-link"));
    // The target does not exist, yet the link itself does. It is reported as a file link below and
    // not as a missing entry.
    fs::create_symlink(directory_.Posix("gone"), directory_.Posix("dangling"));
    EXPECT_EQ(GetFileAttributesW(Path(u"file").c_str()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributesW(Path(u"dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    // A link combines the kind of its target with the reparse flag, so callers can tell a linked
    // directory from a real one.
    EXPECT_EQ(GetFileAttributesW(Path(u"dir-link").c_str()), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(GetFileAttributesW(Path(u"file-link").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(GetFileAttributesW(Path(u"dangling").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);

    // Only the read-only bit survives this call. The hidden bit is accepted but not reported back,
    // and the archive bit appears although it was not asked for.
    ASSERT_TRUE(SetFileAttributesW(Path(u"file").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(Path(u"file").c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    // Read-only is stored as the loss of all three write permissions, so one that remained would
    // break the mapping.
    EXPECT_EQ(fs::status(directory_.Posix("file")).permissions() & (fs::perms::owner_write | fs::perms::group_write |
                                                                    fs::perms::others_write),
              fs::perms::none);
    // POSIX unlink goes by the permissions of the directory and not those of the file, so the
    // layer has to make this refusal itself.
    EXPECT_EQ(ErrorOf([&] { return DeleteFileW(Path(u"file").c_str()); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] {
                  return CreateFileW(Path(u"file").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                         INVALID_HANDLE_VALUE;
              }),
              ERROR_ACCESS_DENIED);
    // FILE_ATTRIBUTE_NORMAL takes the read-only state away again, without which the delete below
    // would be refused.
    ASSERT_TRUE(SetFileAttributesW(Path(u"file").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(Path(u"file").c_str()));
}

TEST_F(FileLayerTest, DirectoriesAndLinksAreRemovedTheWindowsWay) {
    // The child keeps `full` from being empty, which the removal below depends on.
    fs::create_directories(directory_.Posix("full/child"));
    fs::create_directory(directory_.Posix("target"));
    fs::create_directory_symlink(directory_.Posix("target"), directory_.Posix("dir-link"));
    directory_.WriteFile("file");
    EXPECT_EQ(ErrorOf([&] { return CreateDirectoryW(Path(u"full").c_str(), nullptr); }), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { return CreateDirectoryW(Path(u"none\\x").c_str(), nullptr); }), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(ErrorOf([&] { return RemoveDirectoryW(Path(u"full").c_str()); }), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(ErrorOf([&] { return RemoveDirectoryW(Path(u"file").c_str()); }), ERROR_DIRECTORY);
    EXPECT_EQ(ErrorOf([&] { return DeleteFileW(Path(u"full").c_str()); }), ERROR_ACCESS_DENIED);
    // A link to a directory counts as a directory here: DeleteFileW refuses it, and
    // RemoveDirectoryW takes away the link but leaves its target.
    EXPECT_EQ(ErrorOf([&] { return DeleteFileW(Path(u"dir-link").c_str()); }), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(RemoveDirectoryW(Path(u"dir-link").c_str()));
    EXPECT_TRUE(fs::exists(directory_.Posix("target")));
    // symlink_status looks at the link itself. Plain `exists` on the path would follow it and
    // report on the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory_.Posix("dir-link"))));
}

TEST_F(FileLayerTest, MovesNeverReplace) {
    directory_.WriteFile("a", "first");
    directory_.WriteFile("b", "second");
    // POSIX rename would silently replace `b`, so the existing target has to be detected and
    // refused.
    EXPECT_EQ(ErrorOf([&] { return MoveFileW(Path(u"a").c_str(), Path(u"b").c_str()); }), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ErrorOf([&] { return MoveFileW(Path(u"missing").c_str(), Path(u"c").c_str()); }), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ErrorOf([&] { return MoveFileW(Path(u"a").c_str(), Path(u"none\\c").c_str()); }), ERROR_PATH_NOT_FOUND);
    // This also shows that the failed moves left `a` in place under its old name.
    EXPECT_TRUE(MoveFileW(Path(u"a").c_str(), Path(u"c").c_str()));
    EXPECT_TRUE(fs::exists(directory_.Posix("c")));
    EXPECT_FALSE(fs::exists(directory_.Posix("a")));
}

TEST_F(FileLayerTest, SearchesListEntriesWithTheirReparseTags) {
    directory_.WriteFile("one.cd");
    directory_.WriteFile("two.txt");
    // The link leads back to the directory that holds it, so a search has to report it as an entry
    // of its own and not follow it.
    fs::create_directory_symlink(directory_.Posix(""), directory_.Posix("loop"));
    WIN32_FIND_DATAW record{};
    // Collects the names in a set, because directory order is not fixed. A failed first call gives
    // an empty set. `record` lives outside the lambda and keeps the last entry found after a
    // search ends.
    auto search = [&](const std::u16string& pattern) {
        std::set<std::u16string> names;
        HANDLE handle = FindFirstFileExW(Path(pattern).c_str(), FindExInfoStandard, &record, FindExSearchNameMatch,
                                         nullptr, 0);
        if (handle == INVALID_HANDLE_VALUE) return names;
        do {
            names.insert(record.cFileName);
            if (std::u16string(record.cFileName) == u"loop") {
                EXPECT_EQ(record.dwReserved0, IO_REPARSE_TAG_SYMLINK);
            }
        } while (FindNextFileW(handle, &record));
        // The loop also stops on a real error, so the code is checked, and before FindClose can
        // change it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(handle));
        return names;
    };
    EXPECT_EQ(search(u"*"), (std::set<std::u16string>{u".", u"..", u"one.cd", u"two.txt", u"loop"}));
    EXPECT_EQ(search(u"*.cd"), (std::set<std::u16string>{u"one.cd"}));
    // `?` stands for one character and `*` for the rest: t, w, o, the dot, then txt.
    EXPECT_EQ(search(u"t?o.*"), (std::set<std::u16string>{u"two.txt"}));
    EXPECT_EQ(search(u"loop"), (std::set<std::u16string>{u"loop"}));
    // Reads what the search for `loop` left in `record`. With a single match, that is the entry of
    // the link.
    EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(FindFirstFileExW(Path(u"*.none").c_str(), FindExInfoStandard, &record, FindExSearchNameMatch, nullptr, 0),
              INVALID_HANDLE_VALUE);
    // A pattern without a match in an existing directory is "file not found", while a missing
    // directory, as below, is "path not found".
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileExW(Path(u"missing\\*").c_str(), FindExInfoStandard, &record, FindExSearchNameMatch,
                               nullptr, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST_F(FileLayerTest, HandlesReadWriteSeekSizeAndQuery) {
    const std::u16string path = Path(u"data");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The first handle is still open with no sharing, yet the error reported is that the file
    // exists.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    LARGE_INTEGER position{0};
    // Five bytes back from the end of eleven gives offset 6, where "world" starts.
    ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{-5}, &position, FILE_END));
    EXPECT_EQ(position.QuadPart, 6);
    // From offset 6 this would lead to -94. The failed seek has to leave the position alone,
    // because the read below still starts at 6.
    EXPECT_FALSE(SetFilePointerEx(file, LARGE_INTEGER{-100}, &position, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The methods run from 0 to 2 (begin, current, end), so 3 is the first invalid one.
    EXPECT_FALSE(SetFilePointerEx(file, LARGE_INTEGER{0}, &position, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char buffer[16] = {};
    // Asks for 16 bytes where 5 remain. A short read is a success, and `done` tells how much of
    // the buffer counts.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "world");
    ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{5}, nullptr, FILE_BEGIN));
    // Cuts the file at the current position, so the seek to 5 decides the new size and "hello" is
    // left.
    ASSERT_TRUE(SetEndOfFile(file));
    LARGE_INTEGER size{0};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 5);
    // The same information class can also grow a file: from 5 bytes to 1 << 20, which is 1048576.
    FILE_END_OF_FILE_INFO end{LARGE_INTEGER{1 << 20}};
    ASSERT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end));
    EXPECT_EQ(fs::file_size(directory_.Posix("data")), 1u << 20);
    EXPECT_FALSE(SetFileInformationByHandle(file, FileBasicInfo, &end, sizeof end));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
    EXPECT_EQ(standard.EndOfFile.QuadPart, 1 << 20);
    EXPECT_FALSE(standard.Directory);
    ASSERT_TRUE(FlushFileBuffers(file));
    ASSERT_TRUE(CloseHandle(file));
    // The handle value is used after its close on purpose and has to be refused. No other handle
    // is opened in between that could take the same value.
    EXPECT_FALSE(ReadFile(file, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE reopened = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(reopened, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS succeeds on an existing file but still sets this error, which is how a caller
    // learns that old content was dropped.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(fs::file_size(directory_.Posix("data")), 0u);
    // The handle was opened for writing only, so reading is denied although the file exists and
    // the handle is valid.
    EXPECT_FALSE(ReadFile(reopened, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reopened);
}

TEST_F(FileLayerTest, AttributeQueriesOnLinksAndDirectories) {
    fs::create_directory(directory_.Posix("dir"));
    fs::create_directory_symlink(directory_.Posix("dir"), directory_.Posix("link"));
    EXPECT_EQ(CreateFileW(Path(u"dir").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The reparse flag opens the link itself and not the directory behind it. The 7 joins the
    // read, write and delete sharing bits (1 + 2 + 4).
    HANDLE link = CreateFileW(Path(u"link").c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    FILE_ATTRIBUTE_TAG_INFO information{};
    ASSERT_TRUE(GetFileInformationByHandleEx(link, FileAttributeTagInfo, &information, sizeof information));
    EXPECT_EQ(information.FileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(information.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    // Four bytes hold only the first of the two DWORD fields, so the length is refused and no
    // partial answer is given.
    EXPECT_FALSE(GetFileInformationByHandleEx(link, FileAttributeTagInfo, &information, 4));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    CloseHandle(link);
    // Backup semantics is what lets a directory be opened, in contrast to the refusal above, and
    // an access of 0 is enough to query attributes.
    HANDLE directory = CreateFileW(Path(u"dir").c_str(), 0, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandleEx(directory, FileAttributeTagInfo, &information, sizeof information));
    EXPECT_EQ(information.FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    // `information` still held the tag of the link, so a zero here proves that the call writes the
    // field for plain directories too.
    EXPECT_EQ(information.ReparseTag, 0u);
    CloseHandle(directory);
}

}  // namespace
