/*
 * Measures three things: what one password guess costs under two derivations, a serialize and
 * parse round trip of a metadata record, and in-place memory protection of a byte buffer. The
 * guess benchmark adds up samples from GuessMeter and publishes them as counters.
 * GuessCostReporter picks the medians and standard deviations of those counters out of the
 * aggregate runs while still passing everything to the console. main prints its summary after all
 * benchmarks have run, since the figures exist only then. Counter names are the link between
 * benchmark and summary and must agree in both.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "encryption/common/crypto_disk_records.h"
#include "host/crypto/crypto_service.h"
#include "host/crypto/password_derivation.h"
#include "host/serialization/struct_serializer_service.h"
#include "win32/library.h"
#include "win32/memory_protection.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

// One password guess as an attacker with a copied container pays it: the
// derivation of mode 4 (Argon2id through the crypto service at the full
// cost, for the count the module passes) against PBKDF2-HMAC-SHA-256 at
// 600 000 iterations (the function mode 5 runs), in turns, the order
// swapped every pair. CPU time counts every thread of the process, since
// Argon2id computes its lanes in parallel. Memory is what the guess touches
// afresh: its minor page faults times the page size (exact for anonymous
// memory in base pages; the allocator gives the guess's memory back to the
// system afterwards, so every guess faults it in again). The kernel's
// resident-size peak lags by a few hundred KiB and is not used.
class GuessMeter {
public:
    struct Cost {
        double cpuMilliseconds = 0, wallMilliseconds = 0, mebibytes = 0;
    };

    // Runs the guess once and returns the differences between readings taken before and after it.
    // The readings belong to the whole process, so nothing else may be running in it meanwhile.
    template <class Guess>
    static Cost Measure(Guess&& guess) {
        const long faultsBefore = MinorFaults();
        const double cpuStart = Seconds(CLOCK_PROCESS_CPUTIME_ID), wallStart = Seconds(CLOCK_MONOTONIC);
        guess();
        Cost cost;
        cost.cpuMilliseconds = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) * 1000;
        cost.wallMilliseconds = (Seconds(CLOCK_MONOTONIC) - wallStart) * 1000;
        // For example, 16384 faults with 4096-byte pages come to 64 MiB.
        cost.mebibytes =
            static_cast<double>(MinorFaults() - faultsBefore) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
        return cost;
    }

private:
    // CLOCK_MONOTONIC and the process CPU clock count from different origins, so only differences
    // between two readings of the same clock mean anything.
    static double Seconds(clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    static long MinorFaults() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    }
};

void GuessCost(benchmark::State& state) {
    auto service = zel::host::MakeCryptoService();
    zel::Ref<zel::ICryptoAlgorithm> algorithm;
    service->GetAlgorithm(zel::host::algorithmBlockDefault, algorithm.Receive());
    // Fixed inputs make every guess do the same work, so differences between samples come from the
    // machine.
    const zel::ByteVector salt(64, 1), password(20, 2);
    // The context is a local of the lambda, so its release falls inside the measured guess and the
    // next guess starts without it.
    const auto argon2id = [&] {
        zel::Ref<zel::ICryptoContext> context;
        if (zel::Failed(algorithm->CreateContextFromPassword(zel::host::keyDerivationArgon2id, 10000, salt, password,
                                                             context.Receive())))
            state.SkipWithError("Argon2id derivation failed");
        benchmark::DoNotOptimize(context.Get());
    };
    const auto pbkdf2 = [&] {
        zel::ByteVector key(zel::host::cryptoKeySize);
        // The output length sets the amount of work, since PBKDF2 repeats all its iterations for
        // each further 32 bytes asked for.
        if (zel::Failed(zel::host::DerivePbkdf2HmacSha256(nullptr, 600000, password, salt, key)))
            state.SkipWithError("PBKDF2 derivation failed");
        benchmark::DoNotOptimize(key.data());
    };
    GuessMeter::Cost argon2idTotal, pbkdf2Total;
    // Sums are kept and divided only after the loop, by the number of iterations; each iteration
    // holds one guess of each kind.
    const auto add = [](GuessMeter::Cost& total, const GuessMeter::Cost& cost) {
        total.cpuMilliseconds += cost.cpuMilliseconds;
        total.wallMilliseconds += cost.wallMilliseconds;
        total.mebibytes += cost.mebibytes;
    };
    // Swapping the order lets a slow drift of the machine hit both sides alike. Four iterations
    // run Argon2id, PBKDF2, PBKDF2, Argon2id, and then the same again, so each goes first twice.
    bool argon2idFirst = true;
    for (auto _ : state) {
        if (argon2idFirst) add(argon2idTotal, GuessMeter::Measure(argon2id));
        add(pbkdf2Total, GuessMeter::Measure(pbkdf2));
        if (!argon2idFirst) add(argon2idTotal, GuessMeter::Measure(argon2id));
        argon2idFirst = !argon2idFirst;
    }
    const auto guesses = static_cast<double>(state.iterations());
    state.counters["argon2id_cpu_ms"] = argon2idTotal.cpuMilliseconds / guesses;
    state.counters["argon2id_wall_ms"] = argon2idTotal.wallMilliseconds / guesses;
    state.counters["argon2id_MiB"] = argon2idTotal.mebibytes / guesses;
    state.counters["pbkdf2_cpu_ms"] = pbkdf2Total.cpuMilliseconds / guesses;
    state.counters["pbkdf2_wall_ms"] = pbkdf2Total.wallMilliseconds / guesses;
    state.counters["pbkdf2_MiB"] = pbkdf2Total.mebibytes / guesses;
    // A ratio of the sums, not a mean of the ratios per pair, so one disturbed pair weighs less.
    // It is formed for each repetition, which gives the ratio a median and a deviation of its own.
    state.counters["cpu_ratio"] = argon2idTotal.cpuMilliseconds / pbkdf2Total.cpuMilliseconds;
    state.counters["wall_ratio"] = argon2idTotal.wallMilliseconds / pbkdf2Total.wallMilliseconds;
}
// Repetitions steady the figures on a busy machine; the medians are the ones
// to read, the standard deviations their spread.
BENCHMARK(GuessCost)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(7)->ReportAggregatesOnly(true);

// Each iteration measures the record, allocates a blob of exactly that size, writes into it and
// reads it back into a fresh record. The allocations are part of the measured time.
void MetaRoundTrip(benchmark::State& state) {
    auto serializer = zel::host::MakeStructSerializer();
    CryptoDiskMeta meta;
    meta.diskLabel = u"Documents";
    meta.salt.assign(64, 3);
    meta.encryptedKey.assign(80, 4);
    for (auto _ : state) {
        zel::Ref<zel::ISerializationError> error;
        std::size_t size = 0;
        serializer->Measure(MakeRecordReference(meta), {}, &size, error.Receive());
        zel::ByteVector blob(size);
        serializer->Write(MakeRecordReference(meta), 0, {}, {blob.data(), blob.data() + size}, error.Receive());
        CryptoDiskMeta read;
        serializer->Read(MakeRecordReference(read), {}, blob, error.Receive());
        benchmark::DoNotOptimize(read.salt.data());
    }
}
BENCHMARK(MetaRoundTrip);

// Protect and unprotect of a password-sized blob through the stand-in library.
void MemoryProtection(benchmark::State& state) {
    HMODULE library = LoadLibraryW(u"Crypt32.dll");
    if (!library) {
        state.SkipWithError("Crypt32.dll not found");
        return;
    }
    // One function pointer type serves both exports, because they take the same arguments: buffer,
    // length and flags.
    auto protect = reinterpret_cast<CryptProtectMemoryFunction>(GetProcAddress(library, "CryptProtectMemory"));
    auto unprotect = reinterpret_cast<CryptProtectMemoryFunction>(GetProcAddress(library, "CryptUnprotectMemory"));
    zel::ByteVector bytes(static_cast<std::size_t>(state.range(0)), 5);
    for (auto _ : state) {
        // Both calls work in place, so each iteration starts from the bytes that the previous one
        // restored.
        protect(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
        unprotect(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
    }
    // The factor 2 counts both directions: a 64-byte buffer adds 128 bytes per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
    FreeLibrary(library);
}
// Sizes must be multiples of 16 bytes, the block size that CryptProtectMemory demands.
BENCHMARK(MemoryProtection)->Arg(64)->Arg(4096);

class GuessCostReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_name.function_name != "GuessCost") continue;
            // Other aggregates, such as the mean, are passed over here but still reach the console
            // through the base class.
            if (run.aggregate_name == "median" || run.aggregate_name == "stddev")
                for (const auto& [name, counter] : run.counters) figures_[run.aggregate_name][name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintSummary() const {
        // Nothing is printed if GuessCost did not run, for instance because of a command-line
        // filter.
        if (!figures_.count("median") || !figures_.count("stddev")) return;
        const auto& median = figures_.at("median");
        const auto& spread = figures_.at("stddev");
        // Pairs the median with its deviation. A name that GuessCost does not publish makes at()
        // throw.
        const auto figure = [&](const char* name) { return std::make_pair(median.at(name), spread.at(name)); };
        // The label's parameters come from the planner, asked with the same mode and count as the
        // benchmark, so the text follows a change of the default cost. std::get throws if the plan
        // is of another kind.
        const auto argon2id = std::get<zel::host::Argon2idParameters>(
            zel::host::PlanPasswordDerivation(zel::host::keyDerivationArgon2id, 10000, zel::host::PasswordCost{}));
        std::printf("one guess, medians of the repetitions (+- standard deviation):\n");
        // Builds the three counter names from the prefix: "pbkdf2" leads to pbkdf2_cpu_ms,
        // pbkdf2_wall_ms and pbkdf2_MiB.
        const auto line = [&](const char* label, const char* prefix) {
            const std::string cpu = std::string(prefix) + "_cpu_ms", wall = std::string(prefix) + "_wall_ms",
                              memory = std::string(prefix) + "_MiB";
            std::printf("  %-44s CPU %7.1f ms (+-%.1f), wall %7.1f ms (+-%.1f), memory %6.1f MiB (+-%.1f)\n", label,
                        figure(cpu.c_str()).first, figure(cpu.c_str()).second, figure(wall.c_str()).first,
                        figure(wall.c_str()).second, figure(memory.c_str()).first, figure(memory.c_str()).second);
        };
        char argon2idLabel[96];
        std::snprintf(argon2idLabel, sizeof argon2idLabel, "Argon2id %u MiB, %u passes, %u lanes",
                      argon2id.memoryKiB / 1024, argon2id.passes, argon2id.lanes);
        line(argon2idLabel, "argon2id");
        line("PBKDF2-HMAC-SHA-256, 600000 iterations", "pbkdf2");
        std::printf(
            "  Argon2id / PBKDF2: CPU time %.2f (+-%.2f), wall time %.2f (+-%.2f); "
            "goal: CPU time at least 1.00 and at least 64 MiB per guess\n",
            figure("cpu_ratio").first, figure("cpu_ratio").second, figure("wall_ratio").first,
            figure("wall_ratio").second);
    }

private:
    // The outer key is the aggregate, "median" or "stddev", and the inner key the counter's name.
    std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    GuessCostReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
