// Operations of the disk object whose implementation has not landed yet. Each
// answers 0x80000043 (not implemented) and changes nothing; each file that
// implements one removes it from here.
#include "impl/crypto_disk_file_impl.h"

namespace encryption::file_encryption::crypto_disk {

zel::result_t CryptoDiskFileImpl::StartFormatting() { return zel::eNotImplemented; }
zel::result_t CryptoDiskFileImpl::CancelFormatting() { return zel::eNotImplemented; }

zel::result_t CryptoDiskFileImpl::AsyncFormat(HANDLE) { return zel::eNotImplemented; }

}  // namespace encryption::file_encryption::crypto_disk
