// The format operation of the file system service: the volume format
// component does the work.
#include "encryption/common/file_system_impl.h"
#include "format/disk_format.h"

namespace encryption::file_encryption::common {

zel::result_t FileSystemImpl::DiskFormat(const DiskFormatParameters& request, IFormatCallBack* callback) {
    return common::DiskFormat(Tracer(), request, callback);
}

}  // namespace encryption::file_encryption::common
