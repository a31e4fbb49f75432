/*
 * Implements the helpers the warden tests share: a scratch directory tied to an object's lifetime,
 * path conversion, repeatable bytes and keys, and a manager built over a given file system.
 */
#include "warden_test_support.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include "warden/drive/in_memory_drive_map.h"

namespace encryption::warden::test {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "warden-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern holds the real name only after this
    // call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code error;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, error);
}

zel::string16_t DrivePath(const std::string& posixPath) {
    zel::string16_t path = u"Z:";
    for (const char character : posixPath) path += character == '/' ? u'\\' : static_cast<char16_t>(character);
    return path;
}

std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
    // The standard fixes the output of mt19937, so equal seeds give equal bytes in every process.
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

// The offset keeps keys apart from data made with the same small seed: MakeKey(7) draws from seed
// 1007.
std::vector<unsigned char> MakeKey(unsigned seed, std::size_t size) { return RandomBytes(size, 1000 + seed); }

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TestManager::TestManager(std::shared_ptr<FileSystem> fileSystem)
    : environment{std::move(fileSystem), std::make_shared<InMemoryDriveMap>(),
                  std::make_shared<InProcessVolumeBackend>()},
      manager(CreateCryptoDiskManager(environment)) {}

}  // namespace encryption::warden::test
