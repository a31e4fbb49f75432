// Loads the built module and drives its two exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "encryption/class_ids.h"
#include "fake_host.h"
#include "zel/ref.h"

namespace {

// Loads the module anew for each test and looks up both exports. The references a test holds are
// local to its body, so they are gone before TearDown closes the module whose code they need.
class ModuleEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every function at once, so a missing symbol fails here and not in a
        // later call. RTLD_LOCAL keeps the module's symbols from being used by libraries loaded
        // afterwards.
        module = dlopen(ZEL_CRYPTO_DISK_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        getObjectFactory = reinterpret_cast<zelGetObjectFactoryFunction>(dlsym(module, "zelGetObjectFactory"));
        canUnloadModule = reinterpret_cast<zelCanUnloadModuleFunction>(dlsym(module, "zelCanUnloadModule"));
        ASSERT_NE(getObjectFactory, nullptr);
        ASSERT_NE(canUnloadModule, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when loading has failed, and then there is no handle to close.
        if (module) dlclose(module);
    }

    void* module = nullptr;
    zelGetObjectFactoryFunction getObjectFactory = nullptr;
    zelCanUnloadModuleFunction canUnloadModule = nullptr;
    zel::testing::FakeLocator locator;
};

TEST_F(ModuleEntryTest, UnknownClassIdIsNotImplemented) {
    for (zel::clsid_t classId : {0x80000100u, 0u, 0x525CA4D3u}) {
        // Starts as a pointer that is not null, so the check below proves that the export cleared
        // it.
        zel::IObjectFactory* factory = reinterpret_cast<zel::IObjectFactory*>(&locator);
        EXPECT_EQ(getObjectFactory(&locator, classId, &factory), zel::eNotImplemented);
        EXPECT_EQ(factory, nullptr);
    }
    // A known class id is used, so the missing output pointer is the only reason for refusal.
    EXPECT_EQ(getObjectFactory(&locator, encryption::file_encryption::clsidCryptoDiskManager, nullptr),
              zel::eInvalidArgument);
    EXPECT_EQ(canUnloadModule(), zel::sOk);
}

TEST_F(ModuleEntryTest, EveryClassOfTheTableHasAFactoryThatHoldsTheModule) {
    using namespace encryption::file_encryption;
    for (zel::clsid_t classId : {clsidCryptoDiskManager, clsidCryptoDiskFileFactory, clsidCryptoDiskState,
                                 clsidFileSystem, clsidFileFactory, clsidMemoryProtector,
                                 clsidAbstractCryptoProvider, clsidOneDriveCommander}) {
        SCOPED_TRACE(classId);
        zel::Ref<zel::IObjectFactory> first;
        zel::Ref<zel::IObjectFactory> second;
        ASSERT_EQ(getObjectFactory(&locator, classId, first.Receive()), zel::sOk);
        ASSERT_EQ(getObjectFactory(&locator, classId, second.Receive()), zel::sOk);
        // Each call creates a new factory, and each of them keeps the module loaded: releasing the
        // first is not enough while the second is alive.
        EXPECT_NE(first.Get(), second.Get());
        EXPECT_EQ(canUnloadModule(), zel::sFalse);
        first.Reset();
        EXPECT_EQ(canUnloadModule(), zel::sFalse);

        // A class that is not built yet answers 0x80000043; a built one may
        // need host services this small locator lacks. Either way nothing leaks.
        zel::Ref<zel::IObject> object;
        const zel::result_t created = second->CreateInstance(&locator, 0, object.ReceiveVoid());
        EXPECT_EQ(zel::Succeeded(created), static_cast<bool>(object)) << std::hex << created;
        second.Reset();
        // With both factories gone, only a created object can still hold the module. If creation
        // failed, it must be free to unload at once.
        EXPECT_EQ(canUnloadModule(), object ? zel::sFalse : zel::sOk);
        object.Reset();
        EXPECT_EQ(canUnloadModule(), zel::sOk);
    }
}

}  // namespace
