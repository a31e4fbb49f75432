// Formatting a mounted volume through the system's format library
// "fmifs.dll"; the work behind IFileSystem::DiskFormat.
#pragma once

#include "encryption/common/disk_format_parameters.h"
#include "encryption/common/format_call_back.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::common {

// Formats request.drive, reporting progress to `callback` and, once at the
// end of a format that ran, its outcome through OnFormatComplete. A format
// that ran and failed (also five attempts that all met a volume in use)
// answers zel::sOk; a negative result means the format could not run:
// 0x80000046 (label longer than 32 characters, null callback), the mapped
// error of loading the library or finding its exports, 0x80010105 (this
// thread is already formatting). Failures are traced at 300 through `tracer`
// (may be null) under "encryption::file_encryption::common::FileSystemImpl::DiskFormat".
// Runs the format on the calling thread; several threads may format at once.
// Never throws.
zel::result_t DiskFormat(zel::ITracer* tracer, const DiskFormatParameters& request,
                         IFormatCallBack* callback) noexcept;

}  // namespace encryption::file_encryption::common
