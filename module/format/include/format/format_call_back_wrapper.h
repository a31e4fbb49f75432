// FormatCallBackWrapper: stands between the format library and the caller's
// IFormatCallBack for one DiskFormat call. It forwards progress, keeps the
// completion flag (the caller hears of completion once, from DiskFormat, after
// the last attempt) and the error that decides whether DiskFormat retries.
#pragma once

#include "encryption/common/format_call_back.h"
#include "format/format_error_provider.h"
#include "frame/object.h"

namespace encryption::file_encryption::common {

class FormatCallBackWrapper : public zel::Implements<IFormatCallBack, IFormatErrorProvider> {
public:
    using Interfaces = zel::Interfaces<IFormatCallBack, IFormatErrorProvider>;

    // Holds a counted reference to `callback` (not null).
    explicit FormatCallBackWrapper(IFormatCallBack* callback);

    // Forwards to the caller's OnFormatProgress and answers its result.
    zel::result_t OnFormatProgress(const std::uint32_t* percent) override;
    // Stores the flag; the caller is not told here.
    zel::result_t OnFormatComplete(const bool* succeeded) override;

    zel::result_t SetFormatError(zel::result_t error) override;
    zel::result_t GetFormatError(zel::result_t* error) override;

    bool IsCompleted() const noexcept { return completed_; }

protected:
    ~FormatCallBackWrapper() = default;

private:
    zel::Ref<IFormatCallBack> callback_;
    zel::result_t error_ = zel::sOk;
    bool completed_ = false;
};

}  // namespace encryption::file_encryption::common
