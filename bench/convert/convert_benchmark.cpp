// Converts a 256 MiB older-format disk into a crypto disk through the disk
// object, with the real host, warden and legacy module, and in the same run
// times a plain pipeline that decrypts and re-encrypts the same bytes. Prints
// both figures, their ratio, and how much the process's peak resident memory
// grew during the conversions (the copy holds one part of at most 1 MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "encryption/crypto_disk/crypto_disk_manager_events.h"
#include "host/host.h"
#include "host/testing/test_password_cost.h"
#include "impl/crypto_disk_file_impl.h"
#include "impl/readdisk_manager_impl.h"
#include "legacy_test_disk.h"
#include "plain_pipeline.h"
#include "zel/event_subscription.h"
#include "zel_platform/unique_fd.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

// The disk size must be a whole multiple of the block size, because the master disk takes its
// block count from the quotient: 268435456 / 4096 gives 65536 blocks.
constexpr std::uint64_t diskSize = 256ull << 20;
constexpr std::uint32_t blockSize = 4096;
const std::string password = "correct horse";

// The kernel keeps this figure as a high-water mark that does not fall when memory is freed. Two
// readings therefore differ only if the process set a new peak between them.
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

// The disk is written on the first call and shared afterwards. main makes that first call before
// any benchmark runs, so no measurement includes writing 256 MiB.
MasterDisk& Master() {
    static MasterDisk master;
    return master;
}

// Counts its references; lives on the stack of the benchmark.
template <class Interface>
struct Unowned : Interface {
    // AddRef and Release return fixed numbers and keep no count, so a release cannot destroy the
    // object. Its owner must keep it alive until the last holder has let go.
    virtual ~Unowned() = default;
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    // The requested iid is ignored and the one interface is handed out for whatever is asked.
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
    // The first report marks the end of the setup phase and the latest one the end of the copy.
    // The clock is read before the lock is taken, so a wait for the lock does not shift the times.
    zel::result_t OnCryptoDiskOperationProgress(const CryptoDiskOperationProgress*) override {
        const auto now = Clock::now();
        std::scoped_lock guard(lock_);
        if (!firstProgress_) firstProgress_ = now;
        lastProgress_ = now;
        return zel::sOk;
    }

    using Clock = std::chrono::steady_clock;
    // Three spans follow from these points: start to firstProgress, firstProgress to lastProgress,
    // and lastProgress to arrival.
    struct Outcome {
        zel::result_t result;
        Clock::time_point firstProgress;
        Clock::time_point lastProgress;
        Clock::time_point arrival;
    };

    // Blocks until a result is stored, then takes it out, so the same listener can serve the next
    // conversion. Call it once for each operation that really started; without one there is
    // nothing to end the wait.
    Outcome Wait() {
        std::unique_lock guard(lock_);
        // The predicate covers a result that arrived before the wait began, as well as spurious
        // wake-ups.
        arrived_.wait(guard, [&] { return outcome_.has_value(); });
        // If no progress was reported, the arrival time takes the place of the first progress, so
        // the whole conversion counts as setup.
        const Outcome outcome{*outcome_, firstProgress_.value_or(arrival_), lastProgress_, arrival_};
        // Without this reset the next Wait would return at once with the result of the previous
        // conversion.
        outcome_.reset();
        firstProgress_.reset();
        return outcome;
    }

private:
    // The common end of the finished, failed and cancelled events. Time and result are stored
    // under one lock, so Wait cannot see a result without its matching arrival time.
    zel::result_t Arrive(zel::result_t result) {
        const auto now = Clock::now();
        std::scoped_lock guard(lock_);
        arrival_ = now;
        outcome_ = result;
        arrived_.notify_all();
        return zel::sOk;
    }
    std::mutex lock_;
    std::condition_variable arrived_;
    std::optional<zel::result_t> outcome_;
    std::optional<Clock::time_point> firstProgress_;
    Clock::time_point lastProgress_;
    Clock::time_point arrival_;
};

// The host may keep a reference to heldService, which counts nothing, so the caller must declare
// that object before the host and thereby destroy it after the host.
std::unique_ptr<zel::host::Host> MakeHost(const std::filesystem::path& stateDirectory,
                                          Unowned<zel::IObject>& heldService) {
    zel::host::HostOptions options;
    options.stateDirectory = stateDirectory;
    options.trace.level = zel::traceLevelFailure;
    // All changes to the options have to come before the next line, where the host is constructed
    // from them.
    zel::host::testing::UseTestPasswordCost(options);
    auto host = std::make_unique<zel::host::Host>(options);
    // Every disk object holds the host service 0x13C3D4EF without calling it.
    constexpr zel::iid_t heldServiceIid = 0x13C3D4EF;
    zel::Ref<zel::IObject> service;
    // The placeholder is registered only if the host does not already offer a service under this
    // iid; an existing one is left in place.
    if (zel::Failed(host->GetService(heldServiceIid, service.ReceiveVoid())))
        host->OverrideService(heldServiceIid, zel::Ref<zel::IObject>(&heldService));
    return host;
}

// Holds the largest growth seen in a single conversion, not the sum over the iterations; main
// prints it at the end.
long peakGrowthKilobytes = 0;

// The copy's dirty pages are written out before the timing resumes, so that
// the conversion does not pay for them.
void CopyDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::filesystem::copy_file(source, target);
    // A read-only descriptor is enough here: fsync writes out the dirty pages of the file,
    // whichever descriptor they were written through.
    const zel::platform::UniqueFd file(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Valid()) ::fsync(file.Get());
}

// The order of the locals matters, because they are destroyed in reverse: heldService and the
// working directory outlive the host, and the listener outlives the subscription. One host and one
// listener serve all iterations, while each iteration opens a new disk object on a fresh copy.
void Conversion(benchmark::State& state) {
    MasterDisk& master = Master();
    legacy_test::TemporaryDirectory work;
    Unowned<zel::IObject> heldService;
    const auto host = MakeHost(work / "state", heldService);
    OutcomeListener listener;
    const auto subscription = zel::GetService<zel::IEventSubscription>(host->Locator());
    // Subscribing before the first Convert ensures that even a conversion that ends very quickly
    // finds the listener in place.
    subscription->Subscribe(&listener, ICryptoDiskManagerEvents::iid);
    const auto legacyManager = zel::MakeObject<MorvaneDiskManagerImpl>(host->Locator());
    const auto file = work / "old.lgd";
    const std::u16string path = legacy_test::WindowsPathOf(file);

    double setupMilliseconds = 0;
    double copyMilliseconds = 0;
    double exchangeMilliseconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // copy_file throws if its target exists, and from the second iteration on the previous
        // conversion has left a file at this path. On the first iteration there is nothing to
        // remove, which is not an error.
        std::filesystem::remove(file);
        CopyDurably(master.path, file);
        // Read after the copy, so that memory used for copying the master does not count as
        // growth.
        const long peakBefore = PeakResidentKilobytes();
        state.ResumeTiming();
        const auto start = OutcomeListener::Clock::now();

        zel::Ref<IMorvaneDisk> legacyDisk;
        // The literal must spell the same password as the constant the master disk was written
        // with; it is repeated here because this call takes UTF-16.
        zel::result_t result = legacyManager->OpenDisk(path, std::u16string_view(u"correct horse"), legacyDisk.Receive());
        const auto disk = zel::MakeObject<CryptoDiskFileImpl>(host->Locator());
        if (zel::Succeeded(result)) result = disk->InitByLegacyCryptoDisk(path, legacyDisk.Get());
        // Gives up this function's own reference to the older disk before the conversion starts.
        legacyDisk.Reset();
        // Success here means only that the conversion was started; its real result comes through
        // the listener. After a failure Wait must not be called, since no event may follow.
        if (zel::Succeeded(result)) result = disk->Convert(std::u16string_view(u"new password"));
        if (zel::Succeeded(result)) {
            const OutcomeListener::Outcome outcome = listener.Wait();
            result = outcome.result;
            using Milliseconds = std::chrono::duration<double, std::milli>;
            // The three spans adjoin without gaps, so together they equal the time from start to
            // arrival.
            setupMilliseconds += Milliseconds(outcome.firstProgress - start).count();
            copyMilliseconds += Milliseconds(outcome.lastProgress - outcome.firstProgress).count();
            exchangeMilliseconds += Milliseconds(outcome.arrival - outcome.lastProgress).count();
        }

        state.PauseTiming();
        peakGrowthKilobytes = std::max(peakGrowthKilobytes, PeakResidentKilobytes() - peakBefore);
        // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
        if (zel::Failed(result)) {
            state.SkipWithError("The conversion failed");
            break;
        }
        state.ResumeTiming();
    }
    // The listener lives on this stack frame, so it has to be withdrawn before the function
    // returns.
    subscription->Unsubscribe(&listener);
    // Where the time goes: up to the first part copied (opening, the new
    // container and its keys), the copy, and the exchange of the files.
    const auto iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["setup_ms"] = setupMilliseconds / iterations;
    state.counters["copy_ms"] = copyMilliseconds / iterations;
    state.counters["exchange_ms"] = exchangeMilliseconds / iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diskSize));
}

void PlainPipeline(benchmark::State& state) {
    MasterDisk& master = Master();
    legacy_test::TemporaryDirectory work;
    const auto output = work / "pipeline.out";
    for (auto _ : state) {
        state.PauseTiming();
        // RunPlainPipeline creates its output with O_EXCL and would throw if the file of the
        // previous iteration were still there. Removing it happens with the timer paused.
        std::filesystem::remove(output);
        state.ResumeTiming();
        benchmark::DoNotOptimize(convert_bench::RunPlainPipeline(master.path, password, output));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diskSize));
}

// Real time is what counts, because the benchmark thread sleeps in Wait while the conversion runs.
// The iteration count and UseRealTime both become part of the reported name that main looks up, so
// a change here needs the same change there.
BENCHMARK(Conversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(PlainPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the mean real time of each benchmark for the ratio.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The adjusted time is already in the benchmark's unit, milliseconds here. A failed
            // run is not stored, and main then leaves out the ratio.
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
    // The keys are the full reported names, suffixes included. If a command-line filter leaves out
    // one of the two benchmarks, its key is absent and no ratio is printed.
    const auto conversion = reporter.realTimes.find("Conversion/iterations:5/real_time");
    const auto pipeline = reporter.realTimes.find("PlainPipeline/iterations:5/real_time");
    if (conversion != reporter.realTimes.end() && pipeline != reporter.realTimes.end()) {
        // With 900 ms against 600 ms the ratio is 1.50, which just meets the goal. The goal is
        // only printed; missing it does not change the exit code.
        std::printf("conversion %.1f ms, plain pipeline %.1f ms, ratio %.2f (goal: at most 1.50)\n",
                    conversion->second, pipeline->second, conversion->second / pipeline->second);
    }
    std::printf("peak resident memory grew by %ld KiB during the conversions\n", peakGrowthKilobytes);
    benchmark::Shutdown();
    return 0;
}
