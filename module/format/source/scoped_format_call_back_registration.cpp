/*
 * Keeps a callback registered with the shared FormatCallBackRegister for the length of a scope.
 * Finish ends the registration and lets a failure reach the caller, while the destructor covers
 * the exits that skipped Finish.
 */
#include "format/scoped_format_call_back_registration.h"

#include "format/format_call_back_register.h"

namespace encryption::file_encryption::common::detail {

ScopedFormatCallBackRegistration::ScopedFormatCallBackRegistration(IFormatCallBack* callback,
                                                                   zel::ITracer* tracer) {
    FormatCallBackRegister::Instance().RegisterCallBack(callback, tracer);
}

ScopedFormatCallBackRegistration::~ScopedFormatCallBackRegistration() {
    if (!registered_) return;
    try {
        FormatCallBackRegister::Instance().UnregisterCallBack();
    } catch (...) {
        // An exception is already on its way out; it carries the outcome.
    }
}

void ScopedFormatCallBackRegistration::Finish() {
    // Cleared first, so that if UnregisterCallBack throws, the destructor returns early instead of
    // unregistering a second time.
    registered_ = false;
    FormatCallBackRegister::Instance().UnregisterCallBack();
}

}  // namespace encryption::file_encryption::common::detail
