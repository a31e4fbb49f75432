/*
 * Tests how OneDriveCommanderImpl detects and hydrates cloud placeholders, and how FileFactoryImp
 * relies on it when opening a file. The plain tests build a commander on a system that lacks the
 * functions it looks up, or on a fake library without a needed one. The fixture instead points the
 * commander at fake libraries and holds pointers to the result and call counter inside one of
 * them, so a test can script a hydration failure and count attempts. Results come back as codes,
 * while the route taken is checked through the trace lines gathered by the locator's tracer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "encryption/common/file_factory_impl.h"
#include "encryption/common/onedrive_support_impl.h"
#include "fake_host.h"
#include "temporary_directory.h"
#include "win32/library.h"

namespace {

using encryption::file_encryption::common::CloudFileLibraries;
using encryption::file_encryption::common::FileFactoryImp;
using encryption::file_encryption::common::IOneDriveCommander;
using encryption::file_encryption::common::OneDriveCommanderImpl;
namespace fs = std::filesystem;

// Widens the path unit by unit, which is correct for ASCII paths, where each byte is one UTF-16
// unit.
std::u16string Fake(const std::string& name) {
    const std::string path = std::string(FAKE_SYSTEM_DIRECTORY "/") + name;
    return std::u16string(path.begin(), path.end());
}

// Matches a substring, so a test can leave out whatever else the tracer puts on the line.
bool Traced(zel::testing::FakeLocator& locator, const std::string& text) {
    for (const std::string& line : locator.tracer.Lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(PlaceholderTest, ThisSystemHasNoPlaceholders) {
    zel::testing::FakeLocator locator;
    auto commander = zel::MakeObject<OneDriveCommanderImpl>(&locator);
    files_test::TemporaryDirectory directory;
    const std::u16string missing = directory.Windows(u"missing");
    // The path names no file, yet the answer is "no placeholder" and not an error: without the
    // system functions the file's absence goes unnoticed. With them, the same question ends in
    // eFileNotFound, as TestsThroughBothFunctions checks.
    EXPECT_EQ(commander->IsFilePlaceholder(missing.c_str()), zel::sFalse);
    EXPECT_EQ(commander->ForceHydrateFile(missing.c_str()), zel::eNotSupported);
    EXPECT_TRUE(Traced(locator, "OneDriveCommanderImpl::OneDriveCommanderImpl RtlIsCloudFilesPlaceholder() is not available."));
    EXPECT_TRUE(Traced(locator, "OneDriveCommanderImpl::OneDriveCommanderImpl CldApi.dll is not available."));
    EXPECT_TRUE(Traced(locator, "==> No placeholders. File \"" + std::string(missing.begin(), missing.end()) + "\"."));
    EXPECT_EQ(commander->IsFilePlaceholder(nullptr), zel::eInvalidArgument);
}

TEST(PlaceholderTest, ASystemWithoutTheAttributeQueryRefusesConstruction) {
    zel::testing::FakeLocator locator;
    // Kept in a named string because CloudFileLibraries is handed a raw pointer to its characters.
    const std::u16string kernel32 = Fake("kernel32.dll");
    try {
        zel::MakeObject<OneDriveCommanderImpl>(&locator, CloudFileLibraries{u"ntdll.dll", kernel32.c_str()});
        FAIL() << "constructed";
    } catch (const zel::ResultCodeException& exception) {
        EXPECT_EQ(exception.Result(), zel::eSymbolNotFound);
    }
}

// A system with the cloud file functions (fakes: a read-only file counts as
// a partial placeholder).
class CloudSystemTest : public ::testing::Test {
protected:
    CloudSystemTest() {
        // Loaded from the same path that the commander receives, so both share one loaded module
        // and these pointers reach the variables that the commander's calls use.
        cloudLibrary_ = LoadLibraryW(cloudFiles_.c_str());
        hydrationResult_ = reinterpret_cast<std::int32_t*>(GetProcAddress(cloudLibrary_, "fakeHydrationResult"));
        hydrationCalls_ = reinterpret_cast<int*>(GetProcAddress(cloudLibrary_, "fakeHydrationCalls"));
        commander_ = zel::MakeObject<OneDriveCommanderImpl>(
            &locator_, CloudFileLibraries{ntdll_.c_str(), u"kernel32.dll", cloudFiles_.c_str()});
    }
    // The result is zeroed before this reference to the library is dropped, because the pointer
    // leads into the library. A failure code left behind could reach the next test if the module
    // stays loaded.
    ~CloudSystemTest() override {
        *hydrationResult_ = 0;
        FreeLibrary(cloudLibrary_);
    }

    std::u16string ntdll_ = Fake("ntdll.dll");
    std::u16string cloudFiles_ = Fake("CldApi.dll");
    HMODULE cloudLibrary_ = nullptr;
    std::int32_t* hydrationResult_ = nullptr;
    int* hydrationCalls_ = nullptr;
    // Declared before commander_, so it is destroyed after it: the commander was built with this
    // locator's address.
    zel::testing::FakeLocator locator_;
    zel::Ref<IOneDriveCommander> commander_;
    files_test::TemporaryDirectory directory_;
};

TEST_F(CloudSystemTest, TestsThroughBothFunctions) {
    ASSERT_TRUE(hydrationResult_ && hydrationCalls_);
    directory_.WriteFile("plain");
    directory_.WriteFile("partial");
    fs::permissions(directory_.Posix("partial"), fs::perms::owner_read);
    EXPECT_EQ(commander_->IsFilePlaceholder(directory_.Windows(u"plain").c_str()), zel::sFalse);
    EXPECT_EQ(commander_->IsFilePlaceholder(directory_.Windows(u"partial").c_str()), zel::sOk);
    const std::u16string partial = directory_.Windows(u"partial");
    const std::string quoted = "(\"" + std::string(partial.begin(), partial.end()) + "\") returned ";
    // The two functions disagree on the read-only file, 0 from the first and 1 from the second,
    // and the answer was still sOk. A yes from the partial test is therefore enough.
    EXPECT_TRUE(Traced(locator_, "RtlIsCloudFilesPlaceholder" + quoted + "0"));
    EXPECT_TRUE(Traced(locator_, "RtlIsPartialPlaceholder" + quoted + "1"));
    EXPECT_EQ(commander_->IsFilePlaceholder(directory_.Windows(u"missing").c_str()), zel::eFileNotFound);
    // 2 is ERROR_FILE_NOT_FOUND, the cause behind the eFileNotFound above.
    EXPECT_TRUE(Traced(locator_, "failed with Win32 error 0n2."));
}

TEST_F(CloudSystemTest, HydrationAndItsFailure) {
    directory_.WriteFile("partial");
    const std::u16string path = directory_.Windows(u"partial");
    // The counter lives in the library and may carry calls from earlier tests, so the checks use
    // differences.
    const int before = *hydrationCalls_;
    EXPECT_EQ(commander_->ForceHydrateFile(path.c_str()), zel::sOk);
    EXPECT_EQ(*hydrationCalls_, before + 1);
    *hydrationResult_ = static_cast<std::int32_t>(0x80004005);
    // The scripted 0x80004005 is E_FAIL; as a signed 32-bit number it is 2147500037 - 4294967296 =
    // -2147467259, the value in the trace text.
    EXPECT_EQ(commander_->ForceHydrateFile(path.c_str()), zel::eUnspecified);
    EXPECT_TRUE(Traced(locator_, "CfHydratePlaceholder() failed for file \"" + std::string(path.begin(), path.end()) +
                                     "\" with HRESULT of 0n-2147467259"));
    EXPECT_EQ(commander_->ForceHydrateFile(directory_.Windows(u"missing").c_str()), zel::eFileNotFound);
    // One successful and one failed hydration make two; the missing file was turned down before
    // the hydration function was called.
    EXPECT_EQ(*hydrationCalls_, before + 2);
}

TEST_F(CloudSystemTest, AFileFactoryDoesNotOpenAPlaceholderThatCannotBeHydrated) {
    directory_.WriteFile("partial");
    fs::permissions(directory_.Posix("partial"), fs::perms::owner_read);
    // The factory gets the fixture's commander through the locator, which is how the scripted
    // hydration result reaches CreateFileW.
    locator_.Offer(IOneDriveCommander::iid, commander_.Get());
    auto factory = zel::MakeObject<FileFactoryImp>(&locator_);
    const std::u16string path = directory_.Windows(u"partial");
    zel::Ref<zel::IIO> stream;
    EXPECT_EQ(factory->CreateFileW(path.c_str(), zel::fileAccessRead, 0, zel::fileOpenExisting, 0, stream.Receive()),
              zel::sOk);
    *hydrationResult_ = static_cast<std::int32_t>(0x80004005);
    EXPECT_EQ(factory->CreateFileW(path.c_str(), zel::fileAccessRead, 0, zel::fileOpenExisting, 0, stream.Receive()),
              zel::eUnspecified);
    // The first open had filled this reference, so an empty one shows that the failed open leaves
    // no earlier stream behind.
    EXPECT_FALSE(stream);
}

}  // namespace
