// Converts a 256 MiB older-format disk into a crypto disk through the disk
// object, with the real host, warden and legacy module, and in the same run
// times a plain pipeline that decrypts and re-encrypts the same bytes. Prints
// both figures, their ratio, and how much the process's peak resident memory
// grew during the conversions (the copy holds one part of at most 1 MiB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/host.h"
#include "impl/crypto_disk_file_impl.h"
#include "impl/readdisk_manager_impl.h"
#include "legacy_test_disk.h"
#include "plain_pipeline.h"
#include "zel/event_subscription.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

constexpr std::uint64_t diskSize = 256ull << 20;
constexpr std::uint32_t blockSize = 4096;
const std::string password = "correct horse";

long PeakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One older disk for the whole run; each conversion works on a copy.
struct MasterDisk {
    MasterDisk() {
        legacy_test::TestDiskOptions options;
        options.blockSize = blockSize;
        options.blockCount = diskSize / blockSize;
        options.password = password;
        path = directory / "master.lgd";
        legacy_test::WriteTestDisk(path, options);
    }
    legacy_test::TemporaryDirectory directory;
    std::filesystem::path path;
};

MasterDisk& Master() {
    static MasterDisk master;
    return master;
}

// Counts its references; lives on the stack of the benchmark.
template <class Interface>
struct Unowned : Interface {
    virtual ~Unowned() = default;
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    zel::result_t QueryInterface(zel::iid_t, void** object) override {
        *object = static_cast<Interface*>(this);
        return zel::sOk;
    }
};

// Waits for the outcome of one operation.
class OutcomeListener final : public Unowned<ICryptoDiskManagerEvents> {
public:
    zel::result_t OnCryptoDiskOperationFailed(const CryptoDiskOperationResult* record) override {
        return Arrive(record->result);
    }
    zel::result_t OnCryptoDiskOperationFinished(const CryptoDiskOperationResult*) override { return Arrive(zel::sOk); }
    zel::result_t OnCryptoDiskOperationCancelled(const CryptoDiskOperationCancellation*) override {
        return Arrive(zel::eOperationCancelled);
    }
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) override { return zel::sOk; }

    zel::result_t Wait() {
        std::unique_lock guard(lock_);
        arrived_.wait(guard, [&] { return outcome_.has_value(); });
        return *std::exchange(outcome_, std::nullopt);
    }

private:
    zel::result_t Arrive(zel::result_t result) {
        std::scoped_lock guard(lock_);
        outcome_ = result;
        arrived_.notify_all();
        return zel::sOk;
    }
    std::mutex lock_;
    std::condition_variable arrived_;
    std::optional<zel::result_t> outcome_;
};

std::unique_ptr<zel::host::Host> MakeHost(const std::filesystem::path& stateDirectory,
                                          Unowned<zel::IObject>& heldService) {
    zel::host::HostOptions options;
    options.stateDirectory = stateDirectory;
    options.trace.level = zel::traceLevelFailure;
    auto host = std::make_unique<zel::host::Host>(options);
    // Every disk object holds the host service 0x13C3D4EF without calling it.
    constexpr zel::iid_t heldServiceIid = 0x13C3D4EF;
    zel::Ref<zel::IObject> service;
    if (zel::Failed(host->GetService(heldServiceIid, service.ReceiveVoid())))
        host->OverrideService(heldServiceIid, zel::Ref<zel::IObject>(&heldService));
    return host;
}

long peakGrowthKilobytes = 0;

void Conversion(benchmark::State& state) {
    MasterDisk& master = Master();
    legacy_test::TemporaryDirectory work;
    Unowned<zel::IObject> heldService;
    const auto host = MakeHost(work / "state", heldService);
    OutcomeListener listener;
    const auto subscription = zel::GetService<zel::IEventSubscription>(host->Locator());
    subscription->Subscribe(&listener, ICryptoDiskManagerEvents::iid);
    const auto legacyManager = zel::MakeObject<MorvaneDiskManagerImpl>(host->Locator());
    const auto file = work / "old.lgd";
    const std::u16string path = legacy_test::WindowsPathOf(file);

    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(file);
        std::filesystem::copy_file(master.path, file);
        const long peakBefore = PeakResidentKilobytes();
        state.ResumeTiming();

        zel::Ref<IMorvaneDisk> legacyDisk;
        zel::result_t result = legacyManager->OpenDisk(path, std::u16string_view(u"correct horse"), legacyDisk.Receive());
        const auto disk = zel::MakeObject<CryptoDiskFileImpl>(host->Locator());
        if (zel::Succeeded(result)) result = disk->InitByLegacyCryptoDisk(path, legacyDisk.Get());
        legacyDisk.Reset();
        if (zel::Succeeded(result)) result = disk->Convert(std::u16string_view(u"new password"));
        if (zel::Succeeded(result)) result = listener.Wait();

        state.PauseTiming();
        peakGrowthKilobytes = std::max(peakGrowthKilobytes, PeakResidentKilobytes() - peakBefore);
        if (zel::Failed(result)) {
            state.SkipWithError("The conversion failed");
            break;
        }
        state.ResumeTiming();
    }
    subscription->Unsubscribe(&listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diskSize));
}

void PlainPipeline(benchmark::State& state) {
    MasterDisk& master = Master();
    legacy_test::TemporaryDirectory work;
    const auto output = work / "pipeline.out";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(output);
        state.ResumeTiming();
        benchmark::DoNotOptimize(convert_bench::RunPlainPipeline(master.path, password, output));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diskSize));
}

BENCHMARK(Conversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(PlainPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the mean real time of each benchmark for the ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) realTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> realTimes;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Master();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto conversion = reporter.realTimes.find("Conversion/iterations:5/real_time");
    const auto pipeline = reporter.realTimes.find("PlainPipeline/iterations:5/real_time");
    if (conversion != reporter.realTimes.end() && pipeline != reporter.realTimes.end()) {
        std::printf("conversion %.1f ms, plain pipeline %.1f ms, ratio %.2f (goal: at most 1.50)\n",
                    conversion->second, pipeline->second, conversion->second / pipeline->second);
    }
    std::printf("peak resident memory grew by %ld KiB during the conversions\n", peakGrowthKilobytes);
    benchmark::Shutdown();
    return 0;
}
