// A warden in a process of its own, for the tests that kill it: mounts the
// container named on the command line under a letter with the key read from
// standard input, writes what it is told and syncs it, answers "synced" on
// standard output and then serves the volume until it is killed.
//
//   warden_volume_server RUNTIME_BASE CONTAINER LETTER device|ntfs FILE_OR_OFFSET SIZE SEED
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_manager.h"
#include "warden/service/crypto_disk_manager_impl.h"
#include "warden_test_support.h"
#include "win32/drive_map.h"

namespace {

using namespace encryption;

int Fail(const char* what) {
    std::fprintf(stderr, "warden_volume_server: %s\n", what);
    return 1;
}

bool WriteAndSync(const std::string& path, int flags, std::uint64_t offset, const std::vector<unsigned char>& data) {
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    const bool written = ::pwrite(descriptor, data.data(), data.size(), static_cast<off_t>(offset)) ==
                             static_cast<ssize_t>(data.size()) &&
                         ::fsync(descriptor) == 0;
    ::close(descriptor);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return Fail("usage: RUNTIME_BASE CONTAINER LETTER device|ntfs FILE_OR_OFFSET SIZE SEED");
    const std::string runtimeBase = argv[1];
    const std::string container = argv[2];
    const char16_t letter = static_cast<char16_t>(argv[3][0]);
    const std::string mode = argv[4];
    const std::string where = argv[5];
    const auto data = warden::test::RandomBytes(std::strtoull(argv[6], nullptr, 10), static_cast<unsigned>(std::atoi(argv[7])));
    std::vector<unsigned char> key(64);
    if (std::fread(key.data(), 1, key.size(), stdin) != key.size()) return Fail("no key on standard input");

    auto warden = warden::CreateCryptoDiskManager(warden::WardenEnvironment::Default({}, runtimeBase));
    zel::Ref<driver::ICryptoDisk> disk;
    const std::u16string path = warden::test::DrivePath(container);
    if (zel::Failed(warden->Create(path.c_str(), disk.Receive()))) return Fail("the container cannot be opened");
    const char16_t root[] = {letter, u':', u'\\', 0};
    if (zel::Failed(disk->Mount(root, key))) return Fail("the container cannot be mounted");

    char buffer[4096] = {};
    bool synced = false;
    if (mode == "device" && ZelQueryDriveDevice(letter, buffer, sizeof buffer) != 0)
        synced = WriteAndSync(buffer, O_WRONLY, std::strtoull(where.c_str(), nullptr, 10), data);
    if (mode == "ntfs" && ZelQueryDriveRoot(letter, buffer, sizeof buffer) != 0)
        synced = WriteAndSync(std::string(buffer) + "/" + where, O_WRONLY | O_CREAT | O_TRUNC, 0, data);
    if (!synced) return Fail("the data cannot be written and synced");
    std::printf("synced\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
