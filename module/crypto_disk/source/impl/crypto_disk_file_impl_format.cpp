// Formatting a mounted disk's volume with NTFS, and cancelling a running
// format. The caller chooses nothing: the file system, the label (derived
// from the file name), the cluster size and a full format are fixed here.
#include "impl/crypto_disk_file_impl.h"
#include "impl/disk_label.h"
#include "impl/format_callback_helper.h"
#include "impl/stage_frame.h"
#include "encryption/crypto_disk/result_codes.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/result_text.h"
#include "frame/trace.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

constexpr char16_t formatFileSystem[] = u"NTFS";
constexpr std::uint32_t formatClusterSize = 4096;

}  // namespace

// As OperationFrame, but a body that finds nothing to do (it answers false)
// ends with "Completed with status: zel::sOk.".
template <class Body>
zel::result_t CryptoDiskFileImpl::FormattingOperationFrame(const char* function, Body&& body) {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Invoked.";
    std::scoped_lock operationGuard(operationLock_);
    bool didSomething = true;
    const zel::result_t result = zel::MethodFrame(Tracer(), function, [&] {
        StateGuard stateGuard(stateLock_);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " File: " << zel::trace::Quoted(diskPath_)
                                                   << ", state = '" << GetState() << "'.";
        didSomething = body(stateGuard);
    });
    if (!didSomething && result == zel::sOk) {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Completed with status: zel::sOk.";
    } else {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << function << " Completed with status: "
                                                   << zel::trace::Result{result} << " ("
                                                   << zel::ResultCodeText(result) << ").";
    }
    return result;
}

zel::result_t CryptoDiskFileImpl::StartFormatting() {
    return FormattingOperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        const crypto_disk_state state = GetState();
        if (state == crypto_disk_state::Formating) return false;
        if (state != crypto_disk_state::Mounted)
            ZEL_THROW_RESULT(eNotMounted, "Expecting only Mounted state, whereas the actual state is '", state, "'.");
        StartAsyncOperationUnsafe(crypto_disk_state::Formating);
        return true;
    });
}

zel::result_t CryptoDiskFileImpl::CancelFormatting() {
    return FormattingOperationFrame(ZEL_FUNCTION, [&](StateGuard& stateGuard) {
        const crypto_disk_state state = GetState();
        if (state == crypto_disk_state::FormatCancelling || state == crypto_disk_state::Mounted) return false;
        if (state != crypto_disk_state::Formating)
            ZEL_THROW_RESULT(eNotMounted, "Expecting only Formating state, whereas the actual state is '", state,
                             "'.");
        // The running format needs the state lock to complete.
        stateGuard.unlock();
        ShutdownAsyncTaskNoStateLock();
        return true;
    });
}

zel::Ref<FormatCallbackHelper> CryptoDiskFileImpl::CreateFormatCallbackHelper() {
    zel::Ref<FormatCallbackHelper> callback;
    try {
        callback = zel::MakeObject<FormatCallbackHelper>(ServiceLocator());
    } catch (...) {
        ZEL_THROW_RESULT(zel::MapCurrentExceptionUntraced());
    }
    callback->SetMaster(zel::Ref<CryptoDiskFileImpl>(this));
    StateGuard stateGuard(stateLock_);
    callback->SetTask(currentTask_);
    return callback;
}

common::DiskFormatParameters CryptoDiskFileImpl::PrepareFormatUnsafe() {
    EnsureDiskObjectsInitializedUnsafe(true);
    common::DiskFormatParameters request;
    request.drive = currentDrive_;
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Format drive " << currentDrive_;
    request.label = DeriveVolumeLabel(diskPath_);
    request.clusterSize = formatClusterSize;
    request.fileSystem = formatFileSystem;
    request.quickFormat = false;
    // Written first, so that the next mount keeps the volume label in step
    // with it even when this format fails or is cancelled.
    CryptoDiskMeta meta = meta_;
    meta.diskLabel = request.label;
    UpdateOndiskMetaUnsafe(meta);
    return request;
}

zel::result_t CryptoDiskFileImpl::AsyncFormat(HANDLE) {
    return StageFrame(Tracer(), ZEL_FUNCTION, [&] {
        zel::Ref<FormatCallbackHelper> callback = CreateFormatCallbackHelper();
        common::DiskFormatParameters request;
        {
            StateGuard stateGuard(stateLock_);
            request = PrepareFormatUnsafe();
        }
        ZEL_CHECK_RESULT(fileSystem_->DiskFormat(request, callback.Get()));
        ZEL_CHECK_RESULT(callback->Result());
    });
}

}  // namespace encryption::file_encryption::crypto_disk
