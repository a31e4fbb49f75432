// Opens files as byte streams, hydrating cloud placeholders first.
#pragma once

#include "encryption/common/onedrive_commander.h"
#include "frame/object.h"
#include "zel/file_factory.h"

namespace encryption::file_encryption::common {

class FileFactoryImp : public zel::IFileFactory, public zel::TracerProvider, public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<zel::IFileFactory>;

    explicit FileFactoryImp(zel::IServiceLocator* locator);
    // Takes the placeholder service; its refusal fails the creation.
    zel::result_t FinalConstruct();

    zel::result_t CreateFileW(const char16_t* path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t openMode, std::uint32_t attributes, zel::IIO** stream) override;

protected:
    ~FileFactoryImp() = default;

private:
    zel::Ref<IOneDriveCommander> placeholders_;
};

}  // namespace encryption::file_encryption::common
