// A full format through "fmifs.dll" whose writes the container's file system
// refuses part way: the format fails with the cause (a full or a failing
// device), the volume stays mounted and unmounts without force, and the
// sparse container holds no more blocks than before the format.
#include <gtest/gtest.h>


#include "small_file_system.h"
#include "warden_fuse_fixture.h"
#include "win32/fmifs.h"
#include "win32/library.h"

namespace encryption::warden::test {
namespace {

BYTE GoOn(DWORD, DWORD, void*) { return 1; }

// FALSE with the format library's last error, or TRUE.
std::pair<BOOL, DWORD> FullFormat(char16_t letter) {
    HMODULE library = LoadLibraryW(u"fmifs.dll");
    if (!library) return {FALSE, GetLastError()};
    const auto formatEx = reinterpret_cast<FormatExFunction>(GetProcAddress(library, "FormatEx"));
    const char16_t drive[] = {letter, u':', u'\\', 0};
    const BOOL formatted = formatEx ? formatEx(drive, FormatMediaFixedDisk, u"NTFS", u"vault", FALSE, 4096, GoOn) : FALSE;
    const DWORD error = GetLastError();
    FreeLibrary(library);
    return {formatted, error};
}

TEST_F(WardenFuseTest, AFullFormatThatMeetsAFullOrFailingDiskNamesItAndGivesTheSpaceBack) {
    SKIP_WITHOUT_NTFS();
    const struct {
        zel::result_t failure;
        DWORD systemError;
    } cases[] = {{zel::eOutOfSpace, ERROR_DISK_FULL}, {zel::eMediaError, ERROR_IO_DEVICE}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.systemError);
        auto plan = std::make_shared<FaultPlan>();
        plan->failure = entry.failure;
        fileSystem_ = std::make_shared<FaultyFileSystem>(plan);
        ResetWarden();
        // On a tmpfs the blocks a file holds are its data alone (a disk file
        // system may count a block of extent index for a file with holes).
        std::string why;
        const auto small = zel_test::SmallFileSystem::Mount(2 * volumeSize, &why);
        if (!small) GTEST_SKIP() << why;
        const std::string container = small->File("vault.cd");
        zel::Ref<driver::ICryptoDisk> disk;
        ASSERT_EQ(Warden().CreateContainer(DrivePath(container).c_str(), 8192 + volumeSize,
                                           std::vector<unsigned char>(40, 3), disk.Receive()),
                  zel::sOk);
        ASSERT_EQ(Mount(*disk, u'V'), zel::sOk);
        const std::uint64_t allocated = zel_test::AllocatedBytes(container);

        plan->writeBudget = 8 * 1024 * 1024;
        const auto [formatted, error] = FullFormat(u'V');
        EXPECT_FALSE(formatted);
        EXPECT_EQ(error, entry.systemError);
        plan->writeBudget = -1;
        EXPECT_EQ(zel_test::AllocatedBytes(container), allocated);
        EXPECT_EQ(disk->Unmount(false), zel::sOk) << "the failed format's writes keep no volume mounted";
    }
}

}  // namespace
}  // namespace encryption::warden::test
