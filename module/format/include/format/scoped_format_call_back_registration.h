// Registers a format callback for the calling thread for as long as it lives.
// Finish() unregisters and lets a failure be seen; the destructor unregisters
// silently on every other way out.
#pragma once

#include "encryption/common/format_call_back.h"
#include "zel/tracer.h"

namespace encryption::file_encryption::common::detail {

class ScopedFormatCallBackRegistration final {
public:
    // Throws as FormatCallBackRegister::RegisterCallBack does.
    ScopedFormatCallBackRegistration(IFormatCallBack* callback, zel::ITracer* tracer);
    ScopedFormatCallBackRegistration(const ScopedFormatCallBackRegistration&) = delete;
    ScopedFormatCallBackRegistration& operator=(const ScopedFormatCallBackRegistration&) = delete;
    ~ScopedFormatCallBackRegistration();

    // Throws as FormatCallBackRegister::UnregisterCallBack does.
    void Finish();

private:
    bool registered_ = true;
};

}  // namespace encryption::file_encryption::common::detail
