// Sequential writes of 1 MiB through a direct writer into a 64 MiB container,
// against raw OpenSSL AES-256-XTS of the same buffers (per 512-byte sector,
// the sector number as tweak) in the same run. Prints the ratio at the end.
// Run as: build/bin/warden_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "encryption/driver/crypto_disk_manager.h"
#include "encryption/driver/direct_writer.h"
#include "warden/drive/in_memory_drive_map.h"
#include "warden/file/posix_file_system.h"
#include "warden/service/crypto_disk_manager_impl.h"

namespace {

using namespace encryption;

constexpr std::size_t chunkSize = 1 << 20;
// An exact multiple of chunkSize, 64 chunks, so both the sector counter and the write offset wrap
// without a partial chunk.
constexpr std::uint64_t volumeSize = 64ull << 20;

std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
    return bytes;
}

// Built on the first call and shared from then on, so the raw cipher and the direct writer are fed
// the same plaintext.
const std::vector<unsigned char>& Chunk() {
    static const auto chunk = RandomBytes(chunkSize, 1);
    return chunk;
}

// Raw OpenSSL: one EVP context, the tweak set per sector, as the container
// format needs.
class RawCipher {
public:
    // XTS with AES-256 takes two 256-bit keys, hence 64 bytes. Cipher and key are set once here
    // and the tweak is left out, so the key schedule is not part of the work done for each sector.
    RawCipher() : key_(RandomBytes(64, 2)), out_(chunkSize), context_(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(context_, EVP_aes_256_xts(), nullptr, key_.data(), nullptr);
    }
    ~RawCipher() { EVP_CIPHER_CTX_free(context_); }

    // Encrypts one chunk as 2048 sectors, going on from the sector where the previous call
    // stopped, so that successive chunks get different tweaks just as successive parts of a volume
    // do.
    void EncryptChunk() {
        for (std::size_t offset = 0; offset < chunkSize; offset += 512, ++sector_) {
            unsigned char tweak[16] = {};
            // The sector number goes in with its low byte first and the upper eight bytes stay
            // zero: sector 258 (0x0102) gives 2, 1, 0, 0 and so on.
            for (int index = 0; index < 8; ++index) tweak[index] = static_cast<unsigned char>(sector_ >> (8 * index));
            int length = 0;
            // Null for cipher and key keeps those set in the constructor; only the tweak changes.
            EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, tweak);
            // In XTS one update call is one data unit under the current tweak, so the chunk must
            // go in sector by sector and not in a single call.
            EVP_EncryptUpdate(context_, out_.data() + offset, &length, Chunk().data() + offset, 512);
        }
        // Nothing reads the ciphertext, so this keeps the compiler from treating the output as
        // unused.
        benchmark::DoNotOptimize(out_.data());
        // After 64 chunks the counter is 131072, and 131072 * 512 is 64 MiB, so the next chunk
        // starts at sector 0 again.
        if (sector_ * 512 >= volumeSize) sector_ = 0;
    }

private:
    std::vector<unsigned char> key_;
    std::vector<unsigned char> out_;
    EVP_CIPHER_CTX* context_;
    std::uint64_t sector_ = 0;
};

// A 64 MiB container in a temporary directory with a direct writer on it.
class BenchContainer {
public:
    // The string holds a template: mkdtemp replaces the X characters in place, and directory_ then
    // names the real directory. On failure the constructor returns with writer_ empty, which Ready
    // reports.
    BenchContainer() : directory_((std::filesystem::temp_directory_path() / "warden-bench-XXXXXX").string()) {
        if (!::mkdtemp(directory_.data())) return;
        warden::WardenEnvironment environment{std::make_shared<warden::PosixFileSystem>(),
                                              std::make_shared<warden::InMemoryDriveMap>(),
                                              std::make_shared<warden::InProcessVolumeBackend>()};
        manager_ = warden::CreateCryptoDiskManager(environment);
        std::u16string path = u"Z:";
        for (const char character : directory_ + "/bench.cd") path += character == '/' ? u'\\' : char16_t(character);
        const std::vector<unsigned char> meta(64, 1);
        // Same size and seed as in RawCipher, so both sides encrypt with the same key bytes.
        const auto key = RandomBytes(64, 2);
        zel::Ref<zel::IObject> object;
        if (zel::Succeeded(manager_->CreateContainer(path.c_str(), volumeSize + 8192, meta, disk_.Receive())) &&
            zel::Succeeded(disk_->OpenDirectWriter(key, object.Receive())))
            object.QueryInto(writer_);
    }
    // The references go in the reverse of the order they were obtained, and before the directory
    // is deleted. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~BenchContainer() {
        writer_.Reset();
        disk_.Reset();
        manager_.Reset();
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }

    bool Ready() const { return static_cast<bool>(writer_); }
    // Needs Ready to be true. The offset wraps at the volume's end, from 63 MiB back to 0, so long
    // runs overwrite the container instead of growing it; it moves on even after a failed write.
    bool WriteChunk() {
        const bool written = zel::Succeeded(writer_->Write(offset_, Chunk()));
        offset_ = (offset_ + chunkSize) % volumeSize;
        return written;
    }

private:
    std::string directory_;
    zel::Ref<driver::ICryptoDiskManager> manager_;
    zel::Ref<driver::ICryptoDisk> disk_;
    zel::Ref<driver::IDirectWriter> writer_;
    std::uint64_t offset_ = 0;
};

void RawXts(benchmark::State& state) {
    RawCipher cipher;
    for (auto _ : state) cipher.EncryptChunk();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkSize));
}

void DirectWriter(benchmark::State& state) {
    BenchContainer container;
    if (!container.Ready()) {
        state.SkipWithError("cannot create the container");
        return;
    }
    for (auto _ : state) {
        if (!container.WriteChunk()) {
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkSize));
}

// Both in turns, chunk by chunk, so that the load of a shared machine weighs
// on both figures alike; the ratio is the one to read.
void Interleaved(benchmark::State& state) {
    RawCipher cipher;
    BenchContainer container;
    if (!container.Ready()) {
        state.SkipWithError("cannot create the container");
        return;
    }
    using Clock = std::chrono::steady_clock;
    // The braces matter: a default-initialised duration would hold an indeterminate value.
    Clock::duration rawTime{}, writerTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        cipher.EncryptChunk();
        // One reading ends the raw span and starts the writer's, so no time falls between the two.
        const auto middle = Clock::now();
        if (!container.WriteChunk()) {
            state.SkipWithError("write failed");
            break;
        }
        rawTime += middle - start;
        writerTime += Clock::now() - middle;
    }
    // One iteration handles 1 MiB on each side, so this equals the iteration count. With 100
    // iterations, 0.05 s raw and 0.08 s for the writer give 2000 and 1250 MiB/s, a ratio of 0.625.
    const double mebibytes = static_cast<double>(state.iterations() * chunkSize) / (1 << 20);
    const double rawRate = mebibytes / std::chrono::duration<double>(rawTime).count();
    const double writerRate = mebibytes / std::chrono::duration<double>(writerTime).count();
    state.counters["raw_MiB/s"] = rawRate;
    state.counters["writer_MiB/s"] = writerRate;
    state.counters["ratio"] = writerRate / rawRate;
}

// Repetitions, compared by their medians, steady the figures on a busy machine.
BENCHMARK(RawXts)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(DirectWriter)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Interleaved)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints the usual console table and remembers the median counters of Interleaved on the way, so
// that main can print them as one closing line.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregates arrive as runs of their own next to the mean and the deviation. The
            // function name is compared because the full run name also carries settings such as
            // the minimum time.
            if (run.aggregate_name != "median" || run.run_name.function_name != "Interleaved") continue;
            for (const auto& [name, counter] : run.counters) medians_[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() const {
        // Empty when a filter on the command line left Interleaved out. Interleaved sets its three
        // counters together, so the ratio stands for the other two as well.
        if (!medians_.count("ratio")) return;
        std::printf("interleaved medians: direct writer %.0f MiB/s, raw AES-256-XTS %.0f MiB/s, ratio %.2f (goal 0.70)\n",
                    medians_.at("writer_MiB/s"), medians_.at("raw_MiB/s"), medians_.at("ratio"));
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The medians exist only once the benchmarks have run, so this must follow
    // RunSpecifiedBenchmarks.
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
