// Requests on an encrypted volume run in parallel: many threads writing and
// reading at once see exactly their own bytes, and requests that patch
// the same partial sectors, also through two views of one container, never
// lose each other's bytes.
#include "warden/volume/encrypted_volume.h"

#include <gtest/gtest.h>

#include <thread>

#include "warden/file/posix_file_system.h"
#include "warden_test_support.h"

namespace encryption::warden {
namespace {

constexpr std::uint64_t volumeSize = 4 * 1024 * 1024;

class EncryptedVolumeTest : public ::testing::Test {
protected:
    EncryptedVolumeTest() {
        std::unique_ptr<ContainerFile> container;
        EXPECT_EQ(ContainerFile::Create(fileSystem_, directory_.File("vault.cd"), volumeSize, {}, &container),
                  zel::sOk);
        container_ = std::move(container);
        EXPECT_EQ(container_->Unlock(test::MakeKey(1), &keys_), zel::sOk);
    }
    std::unique_ptr<EncryptedVolume> View() {
        std::unique_ptr<EncryptedVolume> volume;
        EXPECT_EQ(EncryptedVolume::Create(container_, keys_, &volume), zel::sOk);
        return volume;
    }

    test::TemporaryDirectory directory_;
    PosixFileSystem fileSystem_;
    std::shared_ptr<ContainerFile> container_;
    ContainerKeys keys_;
};

TEST_F(EncryptedVolumeTest, ParallelRequestsOfWholeSectorsEachSeeTheirOwnBytes) {
    const auto volume = View();
    constexpr unsigned threads = 8;
    constexpr std::size_t share = volumeSize / threads;
    std::vector<std::thread> workers;
    std::vector<char> intact(threads, 0);  // not vector<bool>: its bits share words across threads
    for (unsigned index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            bool same = true;
            for (unsigned round = 0; round < 4; ++round) {
                const auto data = test::RandomBytes(share, index * 10 + round);
                std::vector<unsigned char> back(share);
                same = same && zel::Succeeded(volume->Write(index * share, data)) &&
                       zel::Succeeded(volume->Read(index * share, back)) && back == data;
            }
            intact[index] = same;
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(intact, std::vector<char>(threads, 1));
}

TEST_F(EncryptedVolumeTest, RequestsThatPatchTheSameSectorsLoseNoBytes) {
    // Two views of one container, as a mount and a direct writer are.
    const std::unique_ptr<EncryptedVolume> views[] = {View(), View()};
    constexpr unsigned threads = 4;
    constexpr std::size_t span = 4096;
    std::vector<std::thread> workers;
    for (unsigned index = 0; index < threads; ++index) {
        // Thread `index` owns every byte whose offset is `index` modulo `threads`.
        workers.emplace_back([&, index] {
            Volume& volume = *views[index % 2];
            for (std::size_t offset = index; offset < span; offset += threads) {
                const unsigned char byte = static_cast<unsigned char>(offset * 7 + 1);
                volume.Write(offset, {&byte, 1});
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::vector<unsigned char> back(span);
    ASSERT_EQ(views[0]->Read(0, back), zel::sOk);
    std::size_t lost = 0;
    for (std::size_t offset = 0; offset < span; ++offset)
        lost += back[offset] != static_cast<unsigned char>(offset * 7 + 1);
    EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace encryption::warden
