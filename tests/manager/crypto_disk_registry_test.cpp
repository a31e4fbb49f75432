// The registry's indexed lookup against the plain walk it replaces: the first
// entry in key order whose key has the lookup's normal form.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "impl/crypto_disk_registry.h"
#include "system/file/path.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Only its identity matters here.
class InertDiskFile final : public ICryptoDiskFile {
public:
    // The count only goes up and down and reaching zero frees nothing, so instances can live on
    // the stack or in a vector and can still be read after their last release.
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override { return --references_; }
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
    std::uint32_t References() const { return references_; }

private:
    std::atomic<std::uint32_t> references_{0};
};

// The reference answer for Find and Erase: it normalises each stored key in turn and returns the
// first match. normalKey must already be normalised, because only the stored keys are converted
// here.
ICryptoDiskFile* WalkFind(const CryptoDiskRegistry& registry, const zel::string16_t& normalKey) {
    for (const auto& [key, file] : registry.All())
        if (zel::NormalizePath(key) == normalKey) return file.Get();
    return nullptr;
}

// Spellings of a few paths that normalise alike or differ only by case.
zel::string16_t RandomSpelling(std::mt19937& random) {
    // Seven directories and five names give 35 spellings. With so few of them, thousands of steps
    // often hit keys that already exist or share a normal form. The name "." gives a path that
    // normalises to its directory.
    static const char16_t* const directories[] = {u"Z:\\disks", u"Z:\\disks\\.", u"Z:/disks", u"Z:\\disks\\x\\..",
                                                  u"Z:\\disks\\\\", u"Z:\\Disks", u"Z:\\other"};
    static const char16_t* const names[] = {u"a.cd", u"A.cd", u"b.cd", u"a.cd\\", u"."};
    zel::string16_t path = directories[random() % std::size(directories)];
    path += u'\\';
    path += names[random() % std::size(names)];
    return path;
}

TEST(CryptoDiskRegistryTest, IndexedLookupAnswersAsTheWalkDoes) {
    // The fixed seed makes each run go through the same sequence, so the step number in a failure
    // message can be reproduced.
    std::mt19937 random(20261222);
    // Declared before the registry, so the registry is destroyed first and drops its references
    // while the files still exist.
    std::vector<InertDiskFile> files(64);
    CryptoDiskRegistry registry;
    for (int step = 0; step < 4000; ++step) {
        // Entries are stored under the raw spelling but looked up and erased by the normal form,
        // so several entries can answer to one lookup.
        const zel::string16_t path = RandomSpelling(random);
        const zel::string16_t normal = zel::NormalizePath(path);
        switch (random() % 3) {
            case 0: registry.Set(path, zel::Ref<ICryptoDiskFile>(&files[random() % files.size()])); break;
            case 1: {
                // The walk has to run before Erase, which removes the very entry the walk would
                // find.
                const bool walkFinds = WalkFind(registry, normal) != nullptr;
                ASSERT_EQ(registry.Erase(normal), walkFinds);
                break;
            }
            // A third of the steps change nothing and only repeat the lookup below.
            default: break;
        }
        // Checked after each step, so an erase that leaves another spelling of the same path
        // behind must at once lead Find to that one.
        ASSERT_EQ(registry.Find(normal), WalkFind(registry, normal)) << "step " << step;
    }
}

TEST(CryptoDiskRegistryTest, EqualSpellingsAreFoundInKeyOrderAndReplacedOnlyByTheSameKey) {
    InertDiskFile dotted, plain, replacement;
    CryptoDiskRegistry registry;
    // The plain spelling goes in first, so finding the dotted one below shows that key order
    // decides and not the order of insertion.
    registry.Set(u"Z:\\disks\\a.cd", zel::Ref<ICryptoDiskFile>(&plain));
    registry.Set(u"Z:\\disks\\.\\a.cd", zel::Ref<ICryptoDiskFile>(&dotted));
    const zel::string16_t normal = u"Z:\\disks\\a.cd";
    EXPECT_EQ(registry.Find(normal), &dotted) << "\"Z:\\disks\\.\" sorts before \"Z:\\disks\\a\"";

    // This is the exact key of the dotted entry, so its file is replaced and the size stays at
    // two. A merely equivalent spelling, as the first two calls show, adds an entry instead.
    registry.Set(u"Z:\\disks\\.\\a.cd", zel::Ref<ICryptoDiskFile>(&replacement));
    EXPECT_EQ(registry.Size(), 2u);
    EXPECT_EQ(dotted.References(), 0u) << "the replaced file is released";
    EXPECT_EQ(registry.Find(normal), &replacement);

    // Erase takes one entry at a time, the one Find would return. The first call removes the
    // replacement and uncovers the plain file, the second empties the registry and the third has
    // nothing to remove.
    EXPECT_TRUE(registry.Erase(normal));
    EXPECT_EQ(registry.Find(normal), &plain);
    EXPECT_TRUE(registry.Erase(normal));
    EXPECT_FALSE(registry.Erase(normal));
    EXPECT_EQ(registry.Find(normal), nullptr);
    // The registry held the only reference, so a count of zero shows that erasing let go of it.
    EXPECT_EQ(plain.References(), 0u);
    EXPECT_EQ(registry.Find(u"Z:\\disks\\A.cd"), nullptr);
}

}  // namespace
}  // namespace encryption::file_encryption::crypto_disk
