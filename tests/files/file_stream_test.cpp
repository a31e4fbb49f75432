/*
 * Tests the factory that opens files as streams, and those streams, on files in a temporary
 * directory. The fixture offers a fake placeholder service through the locator before it creates
 * the factory, and its Open helper turns a plain name into a full path for it. Tests set the
 * fake's answers and read its counters and the trace to see when the service is asked and what its
 * failure does to an open. Others check position, size and write access on the stream, and run the
 * same resizing steps with and without the system's size function.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "encryption/common/file_factory_impl.h"
#include "encryption/common/file_io.h"
#include "fake_host.h"
#include "temporary_directory.h"

namespace {

using encryption::file_encryption::common::FileFactoryImp;
using encryption::file_encryption::common::IOneDriveCommander;
namespace fs = std::filesystem;

// The placeholder service as the factory sees it: answers and calls counted.
class FakePlaceholders final : public zel::testing::Counted<IOneDriveCommander> {
public:
    zel::result_t IsFilePlaceholder(const char16_t*) override {
        ++tests;
        return placeholderAnswer;
    }
    zel::result_t ForceHydrateFile(const char16_t*) override {
        ++hydrations;
        return hydrationAnswer;
    }
    zel::result_t placeholderAnswer = zel::sFalse;
    zel::result_t hydrationAnswer = zel::sOk;
    int tests = 0;
    int hydrations = 0;
};

class FileStreamTest : public ::testing::Test {
protected:
    // The service must be on offer before the factory is created, because creation throws without
    // it. factory_ is declared after placeholders_, so it is destroyed first and the fake outlives
    // it.
    FileStreamTest() {
        locator_.Offer(IOneDriveCommander::iid, &placeholders_);
        factory_ = zel::MakeObject<FileFactoryImp>(&locator_);
    }

    zel::result_t Open(const std::u16string& name, std::uint32_t mode, zel::Ref<zel::IIO>& stream,
                       std::uint32_t attributes = 0, std::uint32_t access = zel::fileAccessRead | zel::fileAccessWrite) {
        const std::u16string path = directory_.Windows(name);
        return factory_->CreateFileW(path.c_str(), access, zel::fileShareRead, mode, attributes, stream.Receive());
    }

    zel::testing::FakeLocator locator_;
    FakePlaceholders placeholders_;
    zel::Ref<zel::IFileFactory> factory_;
    files_test::TemporaryDirectory directory_;
};

TEST_F(FileStreamTest, OpenModesAndThePlaceholderService) {
    zel::Ref<zel::IIO> stream;
    // With this answer a lookup would lead to a hydration; the zero count afterwards shows that
    // fileCreateAlways does not ask the service at all.
    placeholders_.placeholderAnswer = zel::sOk;
    ASSERT_EQ(Open(u"new", zel::fileCreateAlways, stream), zel::sOk);
    EXPECT_EQ(placeholders_.tests, 0);

    placeholders_.placeholderAnswer = zel::sFalse;
    ASSERT_EQ(Open(u"new", zel::fileOpenExisting, stream), zel::sOk);
    EXPECT_EQ(placeholders_.tests, 1);
    EXPECT_EQ(placeholders_.hydrations, 0);

    EXPECT_EQ(Open(u"missing", zel::fileOpenExisting, stream), zel::eFileNotFound);
    EXPECT_FALSE(stream);
    // These modes are turned down before the service or the disk is touched: no file named refused
    // appears, and the count stays at 2, one for the open of new and one for missing.
    for (std::uint32_t mode : {0u, 2u, 3u, 5u}) {
        EXPECT_EQ(Open(u"refused", mode, stream), zel::eInvalidArgument) << mode;
        EXPECT_FALSE(stream);
    }
    EXPECT_FALSE(fs::exists(directory_.Posix("refused")));
    EXPECT_EQ(placeholders_.tests, 2);
}

TEST_F(FileStreamTest, APlaceholderIsHydratedFirstAndNotOpenedWhenThatFails) {
    directory_.WriteFile("cloud");
    zel::Ref<zel::IIO> stream;
    placeholders_.placeholderAnswer = zel::sOk;
    ASSERT_EQ(Open(u"cloud", zel::fileOpenExisting, stream), zel::sOk);
    EXPECT_EQ(placeholders_.hydrations, 1);
    const std::u16string cloud = directory_.Windows(u"cloud");
    const std::string cloudPath(cloud.begin(), cloud.end());
    const auto lines = locator_.tracer.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "encryption::file_encryption::common::FileIoImpl::Init Came across a PLACEHOLDER file=[" +
                            cloudPath + "]. Will try to force a hydration."),
              lines.end());

    // stream still holds the file opened above, so finding it empty proves that a failed open
    // leaves no earlier stream behind. Attributes 0x21 must appear in the trace as 21, in
    // hexadecimal and without a prefix.
    placeholders_.hydrationAnswer = zel::eNotSupported;
    EXPECT_EQ(Open(u"cloud", zel::fileOpenExisting, stream, 0x21, 0x3), zel::eNotSupported);
    EXPECT_FALSE(stream);
    bool traced = false;
    for (const std::string& line : locator_.tracer.Lines()) {
        traced = traced || (line.find("FileFactoryImp::CreateFileW Failed to create file=[") != std::string::npos &&
                               line.find("cloud], access mode=[3], share mode=[1], disposition=[4], attributes=[21].") !=
                                   std::string::npos);
    }
    EXPECT_TRUE(traced);

    // An error from the placeholder test itself ends the open too and is returned unchanged.
    placeholders_.placeholderAnswer = zel::eAccessDenied;
    EXPECT_EQ(Open(u"cloud", zel::fileOpenExisting, stream), zel::eAccessDenied);
}

TEST_F(FileStreamTest, AttributeBitsBeyondTheFourAreDropped) {
    zel::Ref<zel::IIO> stream;
    ASSERT_EQ(Open(u"read-only", zel::fileCreateAlways, stream, zel::fileAttributeReadOnly), zel::sOk);
    EXPECT_EQ(fs::status(directory_.Posix("read-only")).permissions() & fs::perms::all & fs::perms::owner_write,
              fs::perms::none);
    ASSERT_EQ(Open(u"normal", zel::fileCreateAlways, stream, 0x80), zel::sOk);
    EXPECT_NE(fs::status(directory_.Posix("normal")).permissions() & fs::perms::owner_write, fs::perms::none);
    // 0x02000000 would let a directory be opened; it never reaches the system.
    fs::create_directory(directory_.Posix("dir"));
    EXPECT_EQ(Open(u"dir", zel::fileOpenExisting, stream, 0x02000000, zel::fileAccessRead), zel::eAccessDenied);
}

TEST_F(FileStreamTest, ReadWriteSeekAndSize) {
    zel::Ref<zel::IIO> stream;
    ASSERT_EQ(Open(u"data", zel::fileCreateAlways, stream), zel::sOk);
    const std::string text = "0123456789";
    std::uint32_t done = 0;
    ASSERT_EQ(stream->Write(text.data(), 10, &done), zel::sOk);
    EXPECT_EQ(done, 10u);
    std::uint64_t position = 0, size = 0;
    // Origin 7 is none of 0, 1 and 2 and counts from the start, giving 3. Origin 1 adds 2 to the
    // current position, giving 5, and origin 2 counts from the end, so -1 in ten bytes gives 9.
    ASSERT_EQ(stream->Seek(7, 3, &position), zel::sOk);
    EXPECT_EQ(position, 3u);
    ASSERT_EQ(stream->Seek(1, 2, &position), zel::sOk);
    EXPECT_EQ(position, 5u);
    ASSERT_EQ(stream->Seek(2, -1, nullptr), zel::sOk);
    ASSERT_EQ(stream->GetPosition(&position), zel::sOk);
    EXPECT_EQ(position, 9u);
    char read[4] = {};
    // One byte is left at position 9 of 10, so asking for four succeeds and reports 1; a short
    // read is no error.
    ASSERT_EQ(stream->Read(read, 4, &done), zel::sOk);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(read[0], '9');
    EXPECT_EQ(stream->Seek(0, -1, nullptr), zel::MakeWin32Result(131));
    ASSERT_EQ(stream->Flush(), zel::sOk);
    ASSERT_EQ(stream->GetSize(&size), zel::sOk);
    EXPECT_EQ(size, 10u);

    zel::Ref<zel::IIO> readOnly;
    ASSERT_EQ(Open(u"data", zel::fileOpenExisting, readOnly, 0, zel::fileAccessRead), zel::sOk);
    EXPECT_EQ(readOnly->Write(text.data(), 1, &done), zel::eAccessDenied);
    EXPECT_EQ(readOnly->SetSize(1), zel::eAccessDenied);
}

// Holds both ways of resizing to one result. The position is set to 4 and has to stay there while
// the file grows to 4096 bytes and shrinks to 2, although it then lies past the end. A failing
// ASSERT leaves just this function; the caller goes on.
void ExpectSetSizeKeepsThePosition(zel::IIO& stream, const fs::path& file) {
    ASSERT_EQ(stream.Write("abcdef", 6, nullptr), zel::sOk);
    ASSERT_EQ(stream.Seek(0, 4, nullptr), zel::sOk);
    ASSERT_EQ(stream.SetSize(4096), zel::sOk);
    EXPECT_EQ(fs::file_size(file), 4096u);
    ASSERT_EQ(stream.SetSize(2), zel::sOk);
    EXPECT_EQ(fs::file_size(file), 2u);
    std::uint64_t position = 0;
    ASSERT_EQ(stream.GetPosition(&position), zel::sOk);
    EXPECT_EQ(position, 4u);
}

TEST_F(FileStreamTest, SetSizeWithTheSystemsSizeFunction) {
    ASSERT_NE(encryption::file_encryption::common::detail::SizeFunction(), nullptr);
    zel::Ref<zel::IIO> stream;
    ASSERT_EQ(Open(u"sized", zel::fileCreateAlways, stream), zel::sOk);
    ExpectSetSizeKeepsThePosition(*stream, directory_.Posix("sized"));
}

TEST_F(FileStreamTest, SetSizeWithoutTheSizeFunction) {
    namespace common = encryption::file_encryption::common;
    const std::string fake = FAKE_SYSTEM_DIRECTORY "/kernel32.dll";
    // The lookup result is kept outside the fixture, so it is switched before the file is opened
    // and set back to the real library at the end for the tests that follow.
    common::detail::LookUpSizeFunctionIn(std::u16string(fake.begin(), fake.end()).c_str());
    ASSERT_EQ(common::detail::SizeFunction(), nullptr);
    zel::Ref<zel::IIO> stream;
    ASSERT_EQ(Open(u"moved", zel::fileCreateAlways, stream), zel::sOk);
    ExpectSetSizeKeepsThePosition(*stream, directory_.Posix("moved"));
    common::detail::LookUpSizeFunctionIn(u"kernel32.dll");
    EXPECT_NE(common::detail::SizeFunction(), nullptr);
}

TEST(FileFactoryTest, CreationFailsWithoutThePlaceholderService) {
    zel::testing::FakeLocator locator;
    EXPECT_THROW(zel::MakeObject<FileFactoryImp>(&locator), zel::ResultCodeException);
}

}  // namespace
