/*
 * Loads a small test library through the Windows-style loader calls and checks name lookup,
 * exports, reference counts and errors. The fixture points the system library directory at the
 * folder holding that library, which is where bare names are found, while full paths are taken as
 * given. The directory setting and the reference counts are shared by the whole process, so
 * TearDown clears the setting and tests that count references pair each load with a free. The
 * names kernel32 and ntdll are answered by the layer itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/drive_map.h"
#include "win32/library.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace {

// Dereferences the conversion's result unchecked, so the text must be valid UTF-8.
std::u16string Wide(const std::string& text) { return *zel::platform::Utf8ToUtf16(text); }

class LibraryLoaderTest : public testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body, which could not find the library
    // anyway.
    void SetUp() override { ASSERT_TRUE(ZelSetSystemLibraryDirectory(Wide(FAKE_LIBRARY_DIRECTORY).c_str())); }
    void TearDown() override { ZelSetSystemLibraryDirectory(nullptr); }

    // With no letter bound closer to it, the directory is expressed through Z:. For example
    // "/opt/x" gives "Z:\opt\x\" followed by the file name.
    static std::u16string LibraryPathInDriveForm(const char16_t* fileName) {
        return *zel::platform::PosixPathToWindows(FAKE_LIBRARY_DIRECTORY) + u"\\" + fileName;
    }
};

using AnswerFunction = int (*)();

TEST_F(LibraryLoaderTest, FindsLibraryByNameWithoutCase) {
    HMODULE module = LoadLibraryW(u"fake_LIBRARY.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto answer = reinterpret_cast<AnswerFunction>(GetProcAddress(module, "FakeLibraryAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LibraryLoaderTest, LoadsByFullPathInDriveFormAndPosixForm) {
    // Both spellings differ in case from one another, so the file name is matched without case in
    // full paths too. The second path joins string literals, which requires FAKE_LIBRARY_DIRECTORY
    // to be a literal.
    const std::u16string paths[] = {LibraryPathInDriveForm(u"FAKE_library.DLL"),
                                    Wide(FAKE_LIBRARY_DIRECTORY "/Fake_Library.dll")};
    for (const std::u16string& path : paths) {
        HMODULE module = LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        EXPECT_NE(GetProcAddress(module, "FakeLibraryAnswer"), nullptr);
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST_F(LibraryLoaderTest, FullPathIsNotSearchedElsewhere) {
    // The system directory holds the library, the directory of the path does not.
    SetLastError(ERROR_SUCCESS);
    // Names the parent directory. A fallback to the system directory would find the library and
    // hide that the path was wrong.
    EXPECT_EQ(LoadLibraryW(Wide(FAKE_LIBRARY_DIRECTORY "/../Fake_Library.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(LibraryLoaderTest, MissingLibraryAndMissingExportAreReportedAsWindowsDoes) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(u"CldApi.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE module = LoadLibraryW(u"Fake_Library.dll");
    ASSERT_NE(module, nullptr);
    // "strlen" is reachable through the library's dependencies but is not its export.
    for (const char* missing : {"NoSuchExport", "strlen"}) {
        SetLastError(ERROR_SUCCESS);
        // dlsym on a library's handle also searches its dependencies and would find strlen in the
        // C library, so GetProcAddress has to turn down symbols that belong to another library.
        EXPECT_EQ(GetProcAddress(module, missing), nullptr) << missing;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << missing;
    }
    FreeLibrary(module);
}

TEST_F(LibraryLoaderTest, LayerAnswersForKernel32AndNtdll) {
    // The case and the ".dll" ending make no difference for the built-in names.
    for (const char16_t* name : {u"kernel32.dll", u"KERNEL32.DLL", u"ntdll.dll", u"kernel32"}) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        // The address must be the very function this test is linked against, not a second copy.
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "CreateEventW")),
                  reinterpret_cast<void*>(&CreateEventW));
        // malloc exists in the process but is not part of the layer, so it must not be offered as
        // an export.
        for (const char* absent : {"SetFileInformationByHandleMissing", "malloc"}) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(GetProcAddress(module, absent), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        }
        EXPECT_TRUE(FreeLibrary(module));
    }
    // Both names share one module handle.
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), LoadLibraryW(u"ntdll.dll"));
}

TEST_F(LibraryLoaderTest, ModuleOfAnAddressAndItsFileName) {
    HMODULE loaded = LoadLibraryW(u"Fake_Library.dll");
    ASSERT_NE(loaded, nullptr);
    auto answer = GetProcAddress(loaded, "FakeLibraryAnswer");

    HMODULE found = nullptr;
    // With these flags the name argument carries an address inside the module, and no reference is
    // added. The single FreeLibrary at the end therefore balances the load.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(answer), &found));
    EXPECT_EQ(found, loaded);

    char16_t name[260];
    const DWORD length = GetModuleFileNameW(found, name, 260);
    const std::u16string expected = LibraryPathInDriveForm(u"Fake_Library.dll");
    EXPECT_EQ(std::u16string(name, length), expected);

    char16_t small[8];
    SetLastError(ERROR_SUCCESS);
    // A name that does not fit is cut: seven characters and a terminator fill the eight units, and
    // the return value is the buffer size.
    EXPECT_EQ(GetModuleFileNameW(found, small, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), expected.substr(0, 7));
    FreeLibrary(loaded);
}

TEST_F(LibraryLoaderTest, ReferencesFromGetModuleHandleExAreCounted) {
    HMODULE loaded = LoadLibraryW(u"Fake_Library.dll");
    ASSERT_NE(loaded, nullptr);
    HMODULE referenced = nullptr;
    // Without flags the call adds a reference, so the module now needs two frees.
    ASSERT_TRUE(GetModuleHandleExW(0, u"fake_library.dll", &referenced));
    EXPECT_EQ(referenced, loaded);
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_NE(GetProcAddress(referenced, "FakeLibraryAnswer"), nullptr);  // still held once
    EXPECT_TRUE(FreeLibrary(referenced));
    SetLastError(ERROR_SUCCESS);
    // The last reference is gone, so the handle is refused as invalid instead of being freed
    // again.
    EXPECT_FALSE(FreeLibrary(referenced));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Threads that load and free one library at the same time (two formats at
// once load the format library so) each get a working module, and the
// last free unloads it.
TEST_F(LibraryLoaderTest, ConcurrentLoadsAndFreesOfOneLibraryAgree) {
    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    // Each thread writes only its own element, so the counts need no lock; the main thread reads
    // them after the joins.
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, index] {
            for (int round = 0; round < rounds; ++round) {
                HMODULE module = LoadLibraryW(u"Fake_Library.dll");
                auto answer = module ? reinterpret_cast<AnswerFunction>(GetProcAddress(module, "FakeLibraryAnswer"))
                                     : nullptr;
                // Evaluated left to right: the answer is called only if it was found, and the
                // module is freed only after it gave 42.
                if (!answer || answer() != 42 || !FreeLibrary(module)) ++failures[index];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int index = 0; index < threadCount; ++index) EXPECT_EQ(failures[index], 0) << "thread " << index;
    EXPECT_EQ(GetModuleHandleW(u"Fake_Library.dll"), nullptr);  // every reference was given back
}

TEST_F(LibraryLoaderTest, InvalidModuleHandlesAreRefused) {
    int local = 0;
    // Null, the address of a local variable, and a small number that is no readable address. The
    // loader has to compare handles with the modules it knows instead of reading through them.
    for (HMODULE module : {static_cast<HMODULE>(nullptr), static_cast<HMODULE>(&local),
                           reinterpret_cast<HMODULE>(0x10)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(module, "FakeLibraryAnswer"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    char16_t name[16];
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&local), name, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(LibraryLoaderTest, SystemDirectoryMustExist) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ZelSetSystemLibraryDirectory(u"/no/such/directory"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The bare name is still found, so the refused call kept the directory that SetUp had chosen.
    EXPECT_NE(LoadLibraryW(u"Fake_Library.dll"), nullptr);  // setting unchanged
}

}  // namespace
