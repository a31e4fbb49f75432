// Reads a 256 MiB older-format disk part by part through the reader, as a
// conversion does, and reports the throughput and the largest part buffer.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "impl/readdisk_manager_impl.h"
#include "legacy_test_disk.h"
#include "test_host.h"

using namespace legacy_test;
using namespace encryption::file_encryption::crypto_disk;

namespace {

// Must be a multiple of every block size registered below; 512, 4096 and 65536 give 524288, 65536
// and 4096 blocks.
constexpr std::uint64_t diskSize = 256ull << 20;

long MaximumResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One disk for every run of the benchmark.
struct BenchmarkDisk {
    BenchmarkDisk(std::uint32_t blockSize) {
        TestDiskOptions options;
        options.blockSize = blockSize;
        options.blockCount = diskSize / blockSize;
        options.pattern = "byte:0x5A";
        path = directory / "bench.lgd";
        WriteTestDisk(path, options);
    }
    TemporaryDirectory directory;
    std::filesystem::path path;
};

void ReadWholeDisk(benchmark::State& state) {
    const auto blockSize = static_cast<std::uint32_t>(state.range(0));
    // The disk is written, opened and given its reader before the loop starts, so none of that is
    // timed.
    const BenchmarkDisk disk(blockSize);
    TestHost host;
    const auto manager = zel::MakeObject<MorvaneDiskManagerImpl>(host.Locator());
    zel::Ref<IMorvaneDisk> legacyDisk;
    if (zel::Failed(
            manager->OpenDisk(WindowsPathOf(disk.path), std::u16string_view(u"correct horse"), legacyDisk.Receive()))) {
        state.SkipWithError("The disk does not open");
        return;
    }
    zel::Ref<IReadDisk> reader;
    legacyDisk->GetDiskReader(reader.Receive());

    const long residentBefore = MaximumResidentKilobytes();
    std::size_t largestBuffer = 0;
    for (auto _ : state) {
        // The previous iteration left the reader at its end, so without this the next one would
        // read nothing.
        reader->Rewind();
        // Created anew for each iteration but reused for all its parts, so growing the buffer is
        // timed once per pass over the disk.
        zel::ByteVector part;
        std::uint32_t progress = 0;
        std::uint64_t bytes = 0;
        // Any result other than sOk ends the loop, a failure as well as the regular end. The check
        // of bytes and progress afterwards tells the two apart.
        while (reader->ReadNextPart(&part, &progress) == zel::sOk) {
            bytes += part.size();
            // Capacity is recorded, not size, because it shows the memory the buffer really holds.
            largestBuffer = std::max(largestBuffer, part.capacity());
            benchmark::DoNotOptimize(part.data());
        }
        if (bytes != diskSize || progress != 100) state.SkipWithError("The disk was not read to its end");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diskSize));
    state.counters["largest_part_bytes"] = static_cast<double>(largestBuffer);
    // The peak belongs to the whole process, so a later block size shows growth only beyond what
    // earlier ones already reached.
    state.counters["resident_growth_kib"] = static_cast<double>(MaximumResidentKilobytes() - residentBefore);
}

}  // namespace

BENCHMARK(ReadWholeDisk)->Arg(512)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
