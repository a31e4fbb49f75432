// The manager's lookup of a registered disk with 10 000 disks registered:
// the indexed lookup, against the walk that normalises every stored key on
// each call. Both include the resolution of the path's directory, which every
// lookup needs; the RegistryOnly pair measures the registry's part alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "impl/crypto_disk_manager_impl.h"
#include "system/file/path.h"

namespace encryption::file_encryption::crypto_disk {

// Reaches into the manager's private parts for the benchmarks. The functions that touch the
// registry directly, or call AddDisk, take registryLock_ first.
struct CryptoDiskManagerImplTestAccess {
    static void AddDisk(CryptoDiskManagerImpl& manager, const zel::string16_t& path, ICryptoDiskFile* file) {
        std::scoped_lock guard(manager.registryLock_);
        manager.AddDisk(path, file);
    }
    static bool FindDisk(CryptoDiskManagerImpl& manager, const zel::string16_t& path) {
        // The null argument asks only whether the disk is registered, without fetching the file.
        return manager.FindDisk(path, nullptr);
    }
    // The registry's part of a lookup alone, for a key in normal form.
    static bool RegistryFind(CryptoDiskManagerImpl& manager, const zel::string16_t& normalKey) {
        std::scoped_lock guard(manager.registryLock_);
        return manager.registry_.Find(normalKey) != nullptr;
    }
    // Stops at the first match, so its cost grows with the position of the key; a key that is
    // absent costs a pass over all entries.
    static bool RegistryWalk(CryptoDiskManagerImpl& manager, const zel::string16_t& normalKey) {
        std::scoped_lock guard(manager.registryLock_);
        for (const auto& [storedKey, file] : manager.registry_.All())
            if (zel::NormalizePath(storedKey) == normalKey) return true;
        return false;
    }
    // The lookup as a walk in key order that normalises every stored key.
    static bool WalkFindDisk(CryptoDiskManagerImpl& manager, const zel::string16_t& path) {
        // The key is worked out before the lock is taken, so the resolution of the path's
        // directory does not hold up other users of the registry.
        const zel::string16_t key = manager.LookupKey(path);
        std::scoped_lock guard(manager.registryLock_);
        for (const auto& [storedKey, file] : manager.registry_.All())
            if (zel::NormalizePath(storedKey) == key) return true;
        return false;
    }
};

namespace {

using Access = CryptoDiskManagerImplTestAccess;

// Fills registry entries without doing any work. As its reference count is fixed, one object can
// stand behind all 10 000 entries, but it must outlive the manager.
class InertDiskFile final : public ICryptoDiskFile {
public:
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    zel::result_t QueryInterface(zel::iid_t, void**) override { return zel::eNotImplemented; }
    zel::result_t GetPath(zel::string16_t*) override { return zel::eNotImplemented; }
    zel::result_t GetState(crypto_disk_state*) override { return zel::eNotImplemented; }
    zel::result_t Mount(char16_t, zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t Unmount(bool) override { return zel::eNotImplemented; }
    zel::result_t GetSettings(CryptoDiskSettings*) override { return zel::eNotImplemented; }
    zel::result_t SetSettings(const CryptoDiskSettings&) override { return zel::eNotImplemented; }
    zel::result_t GetStatus(driver::CryptoDiskStatus*) override { return zel::eNotImplemented; }
    zel::result_t ChangePassword(zel::ConstString16, zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t Delete(zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t Convert(zel::ConstString16) override { return zel::eNotImplemented; }
    zel::result_t StartFormatting() override { return zel::eNotImplemented; }
    zel::result_t CancelFormatting() override { return zel::eNotImplemented; }
};

// Turns "/tmp/a.cd" into "Z:\tmp\a.cd". Each byte becomes one UTF-16 unit, so the path has to be
// plain ASCII.
zel::string16_t DrivePath(const std::filesystem::path& path) {
    zel::string16_t result = u"Z:";
    for (char character : path.string()) result.push_back(character == '/' ? u'\\' : static_cast<char16_t>(character));
    return result;
}

// One host, one manager with 10 000 registered disks, for all benchmarks.
class RegisteredDisks {
public:
    static constexpr int diskCount = 10000;

    RegisteredDisks() {
        // The process number in the name keeps benchmarks running at the same time out of each
        // other's directories.
        directory_ = std::filesystem::temp_directory_path() / ("zel-find-disk-" + std::to_string(getpid()));
        // The directory must exist because lookups resolve it. The disk files themselves are not
        // created; only their paths are registered.
        std::filesystem::create_directories(directory_ / "disks");
        zel::host::HostOptions options;
        options.modulePath = ZEL_BENCH_MODULE_PATH;
        options.stateDirectory = directory_ / "state";
        host_ = std::make_unique<zel::host::Host>(options);
        manager_ = zel::MakeObject<CryptoDiskManagerImpl>(host_->Locator());
        for (int index = 0; index < diskCount; ++index)
            Access::AddDisk(*manager_, PathOf(index), &file_);
    }
    // The manager was made with the host's locator, so it goes first, then the host, and last the
    // directory that holds the host's state.
    ~RegisteredDisks() {
        manager_.Reset();
        host_.reset();
        std::filesystem::remove_all(directory_);
    }
    // Works for any index, registered or not. Only 0 to 9999 are registered, which the miss
    // benchmarks rely on.
    zel::string16_t PathOf(int index) const {
        return DrivePath(directory_ / "disks" / ("disk-" + std::to_string(index) + ".cd"));
    }
    // The same disk spelled with a "." component.
    zel::string16_t OtherSpellingOf(int index) const {
        // Joining filesystem paths does not collapse the "." component, so it reaches the manager
        // and has to be resolved there.
        return DrivePath(directory_ / "disks" / "." / ("disk-" + std::to_string(index) + ".cd"));
    }
    CryptoDiskManagerImpl& Manager() { return *manager_; }

private:
    std::filesystem::path directory_;
    InertDiskFile file_;
    std::unique_ptr<zel::host::Host> host_;
    zel::Ref<CryptoDiskManagerImpl> manager_;
};

// Built on first use, in a benchmark's setup before its loop, so registering the disks is not
// timed. Later benchmarks share the same instance.
RegisteredDisks& Disks() {
    static RegisteredDisks disks;
    return disks;
}

// Measures hits. The path is spelled differently from the registered one, so a lookup that only
// compared the given text would fail and the benchmark would report an error.
template <bool (*Find)(CryptoDiskManagerImpl&, const zel::string16_t&)>
void FindRegisteredDisk(benchmark::State& state) {
    RegisteredDisks& disks = Disks();
    // 10000 * 3 / 4 selects disk 7500. Sorted as text, about 7200 of the keys come before it, so
    // the walk neither ends early nor covers the whole registry.
    const zel::string16_t path = disks.OtherSpellingOf(RegisteredDisks::diskCount * 3 / 4);
    for (auto _ : state) {
        const bool found = Find(disks.Manager(), path);
        if (!found) state.SkipWithError("the registered disk was not found");
        benchmark::DoNotOptimize(found);
    }
}

template <bool (*Find)(CryptoDiskManagerImpl&, const zel::string16_t&)>
void MissUnregisteredDisk(benchmark::State& state) {
    RegisteredDisks& disks = Disks();
    // Index 10001 lies in the same existing directory as the registered disks, so a miss needs the
    // same directory resolution as a hit.
    const zel::string16_t path = disks.PathOf(RegisteredDisks::diskCount + 1);
    for (auto _ : state) {
        const bool found = Find(disks.Manager(), path);
        // A hit here would mean that the lookup confuses two paths, and its time would not be that
        // of a miss.
        if (found) state.SkipWithError("an unregistered disk was found");
        benchmark::DoNotOptimize(found);
    }
}

// The four FindDisk benchmarks pair the indexed lookup with the walk on identical paths, so within
// a pair the search method is what differs.
void BM_FindDisk_Indexed_Hit(benchmark::State& state) { FindRegisteredDisk<&Access::FindDisk>(state); }
void BM_FindDisk_Walk_Hit(benchmark::State& state) { FindRegisteredDisk<&Access::WalkFindDisk>(state); }
void BM_FindDisk_Indexed_Miss(benchmark::State& state) { MissUnregisteredDisk<&Access::FindDisk>(state); }
void BM_FindDisk_Walk_Miss(benchmark::State& state) { MissUnregisteredDisk<&Access::WalkFindDisk>(state); }

// Leaves the resolution of the path out: the key is normalised once before the loop, and only the
// search in the registry, with its lock, is timed.
template <bool (*Find)(CryptoDiskManagerImpl&, const zel::string16_t&)>
void FindNormalKey(benchmark::State& state) {
    RegisteredDisks& disks = Disks();
    const zel::string16_t key = zel::NormalizePath(disks.PathOf(RegisteredDisks::diskCount * 3 / 4));
    for (auto _ : state) {
        const bool found = Find(disks.Manager(), key);
        if (!found) state.SkipWithError("the registered disk was not found");
        benchmark::DoNotOptimize(found);
    }
}

// The difference between this pair and the FindDisk hits shows how much of a lookup goes into
// resolving the path.
void BM_RegistryOnly_Indexed_Hit(benchmark::State& state) { FindNormalKey<&Access::RegistryFind>(state); }
void BM_RegistryOnly_Walk_Hit(benchmark::State& state) { FindNormalKey<&Access::RegistryWalk>(state); }

BENCHMARK(BM_FindDisk_Indexed_Hit);
BENCHMARK(BM_FindDisk_Walk_Hit);
BENCHMARK(BM_FindDisk_Indexed_Miss);
BENCHMARK(BM_FindDisk_Walk_Miss);
BENCHMARK(BM_RegistryOnly_Indexed_Hit);
BENCHMARK(BM_RegistryOnly_Walk_Hit);

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk

BENCHMARK_MAIN();
