// The format operation of the file system service. Formatting belongs to the
// volume format component; until it is linked into the module, DiskFormat
// answers 0x80000043 (not implemented) and touches nothing.
#include "encryption/common/file_system_impl.h"

namespace encryption::file_encryption::common {

zel::result_t FileSystemImpl::DiskFormat(const DiskFormatParameters&, IFormatCallBack*) {
    return zel::eNotImplemented;
}

}  // namespace encryption::file_encryption::common
