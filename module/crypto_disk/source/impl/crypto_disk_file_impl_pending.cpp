// Operations of the disk object whose implementation has not landed yet. Each
// answers 0x80000043 (not implemented) and changes nothing; each file that
// implements one removes it from here.
#include "impl/crypto_disk_file_impl.h"

namespace encryption::file_encryption::crypto_disk {

zel::result_t CryptoDiskFileImpl::Mount(char16_t, zel::ConstString16) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::Unmount(bool) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::ChangePassword(zel::ConstString16, zel::ConstString16) {
    return zel::eNotImplemented;
}
zel::result_t CryptoDiskFileImpl::Delete(zel::ConstString16) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::Convert(zel::ConstString16) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::StartFormatting() { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::CancelFormatting() { return zel::eNotImplemented; }

zel::result_t CryptoDiskFileImpl::AsyncConverting(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncChangePassword(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncMount(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncChangeLabel(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncFormat(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncUnmount(HANDLE) { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::AsyncDelete(HANDLE) { return zel::eNotImplemented; }

}  // namespace encryption::file_encryption::crypto_disk
