/*
 * Links the volume formatter's callbacks to the disk object and the running task. Each progress
 * call polls the task for an abort before it publishes the percentage, and the completion call
 * turns success, failure or abort into one stored result. Master and task must be set before the
 * first callback, because a callback without a master is answered with an invalid-argument error.
 */
#include "impl/format_callback_helper.h"

#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "impl/crypto_disk_file_impl.h"
#include "impl/operation_events.h"

namespace encryption::file_encryption::crypto_disk {

FormatCallbackHelper::FormatCallbackHelper(zel::IServiceLocator* locator)
    : TracerProvider(locator), ServiceLocatorProvider(locator) {}

void FormatCallbackHelper::SetMaster(zel::Ref<CryptoDiskFileImpl> master) noexcept { master_ = std::move(master); }

void FormatCallbackHelper::SetTask(zel::Ref<ICompletionAndShutdown> task) noexcept { task_ = std::move(task); }

// An abort that cannot be polled counts as none: the format goes on.
bool FormatCallbackHelper::IsAborted() const { return task_ && task_->IsAborted() == zel::sOk; }

zel::result_t FormatCallbackHelper::OnFormatProgress(const std::uint32_t* percent) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!percent || !master_) ZEL_THROW_RESULT(zel::eInvalidArgument);
        if (!IsAborted()) {
            EventProgress(Tracer(), master_->eventsBroadcaster_.Get(), master_->diskPath_, *percent,
                          operation_type::Format);
            return;
        }
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{task_.Get()}
            << ": received abort. Drive formating interrupted. Done for " << *percent << "%";
        // Nothing is stored in result_ here; the cancelled outcome is recorded by
        // OnFormatComplete.
        ZEL_THROW_RESULT(zel::eOperationCancelled);
    });
}

zel::result_t FormatCallbackHelper::OnFormatComplete(const bool* succeeded) {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        if (!succeeded || !master_) ZEL_THROW_RESULT(zel::eInvalidArgument);
        const zel::string16_t& drive = master_->currentDrive_;
        const char* outcome = ". Drive format succeeded: ";
        zel::result_t result = zel::sOk;
        // The service reports just success or failure, so the abort event is polled to tell a
        // cancelled format from a failed one. After a success it is not looked at: a late abort
        // does not undo the format.
        if (!*succeeded) {
            const bool aborted = IsAborted();
            outcome = aborted ? ". Drive format cancelled: " : ". Drive format failed: ";
            result = aborted ? zel::eOperationCancelled : zel::eUnspecified;
        }
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << "  Functor " << zel::trace::Pointer{task_.Get()} << outcome << drive
            << ". File: " << master_->diskPath_;
        // A volume that every user may open is part of a successful format.
        if (*succeeded) ZEL_CHECK_RESULT(master_->fileSystem_->SetDiskFullAccess(drive));
        // Stored last, so a throw from the access change above leaves eNotReady in place.
        result_.store(result);
    });
}

}  // namespace encryption::file_encryption::crypto_disk
