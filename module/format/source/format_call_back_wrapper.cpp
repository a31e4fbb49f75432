/*
 * Forwards progress to the wrapped callback, but keeps the completion flag and the error code in
 * its own members without telling that callback. OnFormatComplete and GetFormatError answer
 * eInvalidArgument for a null pointer, before anything is stored or copied out.
 */
#include "format/format_call_back_wrapper.h"

namespace encryption::file_encryption::common {

FormatCallBackWrapper::FormatCallBackWrapper(IFormatCallBack* callback) : callback_(callback) {}

zel::result_t FormatCallBackWrapper::OnFormatProgress(const std::uint32_t* percent) {
    return callback_->OnFormatProgress(percent);
}

zel::result_t FormatCallBackWrapper::OnFormatComplete(const bool* succeeded) {
    if (!succeeded) return zel::eInvalidArgument;
    completed_ = *succeeded;
    return zel::sOk;
}

zel::result_t FormatCallBackWrapper::SetFormatError(zel::result_t error) {
    error_ = error;
    return zel::sOk;
}

zel::result_t FormatCallBackWrapper::GetFormatError(zel::result_t* error) {
    if (!error) return zel::eInvalidArgument;
    *error = error_;
    return zel::sOk;
}

}  // namespace encryption::file_encryption::common
