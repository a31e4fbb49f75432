#include <benchmark/benchmark.h>

#include "encryption/common/crypto_disk_records.h"
#include "host/crypto/crypto_service.h"
#include "host/serialization/struct_serializer_service.h"
#include "win32/library.h"
#include "win32/memory_protection.h"

namespace {

using namespace encryption::file_encryption::crypto_disk;

// One derivation of a disk's password key, as every mount and password check does.
void PasswordDerivation(benchmark::State& state) {
    auto service = zel::host::MakeCryptoService();
    zel::Ref<zel::ICryptoAlgorithm> algorithm;
    service->GetAlgorithm(zel::host::algorithmBlockDefault, algorithm.Receive());
    const zel::ByteVector salt(64, 1), password(20, 2);
    const auto iterations = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        zel::Ref<zel::ICryptoContext> context;
        algorithm->CreateContextFromPassword(zel::host::keyDerivationPbkdf2Default, iterations, salt, password,
                                             context.Receive());
        benchmark::DoNotOptimize(context.Get());
    }
}
BENCHMARK(PasswordDerivation)->Arg(10000)->Unit(benchmark::kMillisecond);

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
    auto protect = reinterpret_cast<CryptProtectMemoryFunction>(GetProcAddress(library, "CryptProtectMemory"));
    auto unprotect = reinterpret_cast<CryptProtectMemoryFunction>(GetProcAddress(library, "CryptUnprotectMemory"));
    zel::ByteVector bytes(static_cast<std::size_t>(state.range(0)), 5);
    for (auto _ : state) {
        protect(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
        unprotect(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
    FreeLibrary(library);
}
BENCHMARK(MemoryProtection)->Arg(64)->Arg(4096);

}  // namespace
