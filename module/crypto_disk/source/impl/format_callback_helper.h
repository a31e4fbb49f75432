// FormatCallbackHelper: what the volume-format service reports while a Format
// operation runs. It publishes the progress of the disk being formatted, stops
// the format once the operation is asked to abort, and keeps the outcome that
// the completion callback saw for AsyncFormat.
//
// Its callbacks run on the Format operation's worker thread, inside the
// format call. They read the disk's path and current drive without lock: the
// transient state keeps both unchanged while the operation runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "encryption/common/format_call_back.h"
#include "frame/object.h"
#include "impl/completion_and_shutdown.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskFileImpl;

class FormatCallbackHelper : public common::IFormatCallBack,
                             public zel::TracerProvider,
                             public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<common::IFormatCallBack>;

    explicit FormatCallbackHelper(zel::IServiceLocator* locator);

    // Set once by AsyncFormat before the format starts; both are held until
    // the object goes.
    void SetMaster(zel::Ref<CryptoDiskFileImpl> master) noexcept;
    void SetTask(zel::Ref<ICompletionAndShutdown> task) noexcept;

    // The outcome as OnFormatComplete saw it: 0 (formatted and opened to
    // every user), 0x80000051 (cancelled), 0x8000004B (failed), or 0x80000063
    // while no completion was reported or the access could not be granted.
    zel::result_t Result() const noexcept { return result_.load(); }

    // common::IFormatCallBack: sOk lets the format go on; 0x80000051 stops
    // it once the operation is asked to abort.
    zel::result_t OnFormatProgress(const std::uint32_t* percent) override;
    zel::result_t OnFormatComplete(const bool* succeeded) override;

protected:
    ~FormatCallbackHelper() = default;

private:
    bool IsAborted() const;

    zel::Ref<CryptoDiskFileImpl> master_;
    zel::Ref<ICompletionAndShutdown> task_;
    std::atomic<zel::result_t> result_{zel::eNotReady};
};

}  // namespace encryption::file_encryption::crypto_disk
