// ICryptoDiskConversionControl (interface id 0x4E3A91D6): stops a running
// conversion of an older-format disk. The manager answers it to an interface
// query; ICryptoDiskManager keeps its operations and their order unchanged.
// Every operation returns a result code and never throws. Safe for
// concurrent use by multiple threads.
#pragma once

#include "zel/object.h"
#include "zel/string.h"

namespace encryption::file_encryption::crypto_disk {

struct ICryptoDiskConversionControl : zel::IObject {
    static constexpr zel::iid_t iid = 0x4E3A91D6;

    // Asks the running conversion of the disk at `path` (the path it was
    // started with, or another spelling of it) to stop, and returns when it
    // has ended: sOk. Its outcome arrives as for any conversion: cancelled
    // (the older disk as it was, no temporary container left), or finished
    // when the exchange of the files had begun. eNotConverting when no
    // conversion of that disk runs.
    virtual zel::result_t CancelConversion(zel::ConstString16 path) = 0;

protected:
    ~ICryptoDiskConversionControl() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
