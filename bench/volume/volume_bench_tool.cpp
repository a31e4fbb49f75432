// What the volume benchmark (volume_bench.sh) measures outside a mounted
// volume. Each command prints one line.
//
//   volume_bench_tool derive                 seconds of one key derivation as a mount runs it
//   volume_bench_tool direct-write FILE SIZE seconds to write SIZE bytes through a direct writer
//                                            into a new container FILE, synced
//   volume_bench_tool ntfs-options           the options the warden mounts ntfs-3g with (for root)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/direct_writer.h"
#include "host/crypto/password_derivation.h"
#include "warden/drive/in_memory_drive_map.h"
#include "warden/file/posix_file_system.h"
#include "warden/fuse/ntfs_mount.h"
#include "warden/service/crypto_disk_manager_impl.h"

namespace {

using namespace encryption;
using Clock = std::chrono::steady_clock;

// The module asks for this many iterations in key-derivation mode 4.
constexpr std::uint32_t moduleIterations = 10000;

// The generator is seeded with a fixed value, so a given size and seed yield the same bytes on
// each run and the timings compare like with like. The low byte of each 32-bit output is kept.
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Derive() {
    // The plan and all inputs are made before the clock starts, so the figure covers the
    // derivation alone. A failure returns 1 and prints no figure.
    const auto derivation = zel::host::PlanPasswordDerivation(4, moduleIterations, zel::host::PasswordCost{});
    const auto password = RandomBytes(16, 1);
    const auto salt = RandomBytes(32, 2);
    std::vector<unsigned char> key(64);
    const auto start = Clock::now();
    if (zel::Failed(zel::host::DerivePasswordKey(derivation, nullptr, zel::ConstByteRange(password),
                                                 zel::ConstByteRange(salt), key)))
        return 1;
    std::printf("%.6f\n", Since(start));
    return 0;
}

// Times the chunk writes together with the final sync; creating the container and opening the
// writer happen before the clock starts.
int DirectWrite(const std::string& file, std::uint64_t size) {
    warden::WardenEnvironment environment{std::make_shared<warden::PosixFileSystem>(),
                                          std::make_shared<warden::InMemoryDriveMap>(),
                                          std::make_shared<warden::InProcessVolumeBackend>()};
    auto manager = warden::CreateCryptoDiskManager(environment);
    std::u16string path = u"Z:";
    // A path /tmp/a.cd becomes Z:\tmp\a.cd. Each byte turns into one UTF-16 unit, which holds for
    // ASCII names.
    for (const char character : file) path += character == '/' ? u'\\' : char16_t(character);
    zel::Ref<driver::ICryptoDisk> disk;
    zel::Ref<zel::IObject> object;
    zel::Ref<driver::IDirectWriter> writer;
    const auto key = RandomBytes(64, 3);
    // The steps depend on each other from left to right: the disk opens the writer object, which
    // is then queried for its interface. The first failure ends the chain.
    if (zel::Failed(manager->CreateContainer(path.c_str(), size + 8192, std::vector<unsigned char>(64, 1),
                                             disk.Receive())) ||
        zel::Failed(disk->OpenDirectWriter(key, object.Receive())) || zel::Failed(object.QueryInto(writer)))
        return 1;
    const auto chunk = RandomBytes(1 << 20, 4);
    const auto start = Clock::now();
    // Only whole chunks are written, so SIZE should be a multiple of 1 MiB: 3 MiB gives writes at
    // offsets 0, 1 MiB and 2 MiB.
    for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
        if (zel::Failed(writer->Write(offset, zel::ConstByteRange(chunk)))) return 1;
    }
    // Syncing works on the file, not on the descriptor that wrote it, so a second, read-only
    // descriptor flushes the writer's data too. Without this the figure would leave out data still
    // in the page cache.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || ::fdatasync(descriptor) != 0) return 1;
    ::close(descriptor);
    std::printf("%.6f\n", Since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing command becomes the empty string and falls through to the usage text with exit
    // code 2, distinct from the 1 of a failed measurement.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "derive" && argc == 2) return Derive();
    if (command == "direct-write" && argc == 4) return DirectWrite(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (command == "ntfs-options" && argc == 2) {
        std::printf("%s\n", warden::NtfsMount::Options({::geteuid(), ::getegid()}).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: volume_bench_tool derive | direct-write FILE SIZE | ntfs-options\n");
    return 2;
}
