/*
 * Runs the stages of a disk operation in sequence on a worker thread and reports one result to the
 * disk object. The creating thread captures the identity, sets master, stages and completion
 * options, and then launches the object; Run walks the stages and hands the result over. Two
 * manual-reset events connect the threads: the abort event is set by Cancel or Shutdown and polled
 * before each stage, and the completion event is set by SignalCompletion and awaited by Shutdown.
 * Exceptions thrown by a stage are turned into result codes before the disk object is told.
 */
#include "impl/functor.h"

#include <optional>

#include "impl/crypto_disk_file_impl.h"
#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/trace.h"
#include "frame/win32_result.h"
#include "win32/security_token.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// ImpersonateLoggedOnUser needs query and duplicate access for a primary token, and query and
// impersonate access for an impersonation token. CaptureIdentity may return either kind, so all
// three are requested.
constexpr DWORD identityAccess = TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY;

// The calling thread's impersonation token; an empty holder when the thread
// does not impersonate. Throws on any other failure.
ScopedHandle OpenCurrentThreadToken() {
    ScopedHandle token;
    // TRUE makes the access check use the process identity, because the impersonated user may have
    // no right to open the token.
    if (!OpenThreadToken(GetCurrentThread(), identityAccess, TRUE, token.Receive())) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_TOKEN) ZEL_THROW_RESULT(zel::ResultFromWin32Error(error));
        token.Reset();
    }
    return token;
}

// When the creator does not impersonate, the process token is taken, so impersonated stages then
// run as the process itself.
ScopedHandle CaptureIdentity() {
    ScopedHandle token = OpenCurrentThreadToken();
    if (!token) ZEL_CHECK_WIN32(OpenProcessToken(GetCurrentProcess(), identityAccess, token.Receive()));
    return token;
}

// A worker thread that does not impersonate should act as the process. A
// Linux thread starts with the identity of the thread that created it, so a
// worker created while an impersonating caller launched an operation would
// otherwise run the privileged stages with that caller's rights.
void DropInheritedIdentity() {
    ScopedHandle token;
    if (!OpenThreadToken(GetCurrentThread(), identityAccess, TRUE, token.Receive()) &&
        GetLastError() == ERROR_NO_TOKEN)
        RevertToSelf();
}

// Manual reset keeps an event signalled once it is set: every later poll of the abort event sees
// it, not just the first one.
ScopedHandle CreateManualResetEvent() { return ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Runs a stage with the captured identity and gives the worker thread back
// the identity it had before, also when the stage throws.
class ImpersonationScope final {
public:
    // The previous token is opened before the switch; afterwards the thread's token would already
    // be the new identity.
    explicit ImpersonationScope(HANDLE identity) : previous_(OpenCurrentThreadToken()) {
        ZEL_CHECK_WIN32(ImpersonateLoggedOnUser(identity));
    }
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;
    ~ImpersonationScope() {
        if (previous_) {
            ImpersonateLoggedOnUser(previous_.Get());
        } else {
            // No previous token means that the thread was acting as the process.
            RevertToSelf();
        }
    }

private:
    ScopedHandle previous_;
};

}  // namespace

Functor::Functor(zel::IServiceLocator* locator)
    : TracerProvider(locator), ServiceLocatorProvider(locator), capturedIdentity_(CaptureIdentity()) {}

Functor::~Functor() = default;

// Run, Cancel, Shutdown and IsAborted all use these events, so this has to succeed before the
// object is used.
zel::result_t Functor::FinalConstruct() {
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        abortEvent_ = CreateManualResetEvent();
        ZEL_CHECK_WIN32(abortEvent_);
        completionEvent_ = CreateManualResetEvent();
        ZEL_CHECK_WIN32(completionEvent_);
    });
}

void Functor::CheckNotUsedToRun() const {
    ZEL_CHECK(!usedToRun_, "Functor ", zel::trace::Pointer{this}, " already used to run.");
}

// A runner serves one disk object: a second master is refused, and so is one that comes after the
// run has begun.
void Functor::AssignToMaster(zel::Ref<CryptoDiskFileImpl> master) {
    ZEL_CHECK(!master_, "Functor ", zel::trace::Pointer{this}, " already has a master ",
              zel::trace::Pointer{master_.Get()});
    CheckNotUsedToRun();
    master_ = std::move(master);
}

// Stages run in the order in which they were added. Add them before the launch, as RunStages
// iterates the vector without a lock.
void Functor::AddImpersonatedStage(StageFunction stage) { stages_.push_back({stage, true}); }

void Functor::AddPrivilegedStage(StageFunction stage) { stages_.push_back({stage, false}); }

// Both final states must be lasting ones, because no operation is left to move the disk out of a
// transient state once this one has completed.
void Functor::SetCompletionOptions(const CompletionOptions& options) {
    CheckNotUsedToRun();
    ZEL_CHECK(!IsTransientState(options.finalSuccessState), "Transient finalSuccessState:",
              options.finalSuccessState);
    ZEL_CHECK(!IsTransientState(options.finalFailureState), "Transient finalFailureState:",
              options.finalFailureState);
    options_ = options;
}

zel::result_t Functor::Run() {
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                               << ", operation \"" << options_.operation << "\" started.";
    // Set before any stage starts, so that the configuration checks refuse changes from here on.
    usedToRun_ = true;
    DropInheritedIdentity();
    const zel::result_t result = RunStages();
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                               << " invokes the task complete handler.";
    // The reference is moved to a local and released after the completion call, so the runner does
    // not keep the disk object alive once it has finished, even if the runner itself is still
    // held.
    zel::Ref<CryptoDiskFileImpl> master = std::move(master_);
    if (master) master->AsyncCompleteOperation(options_, result);
    master.Reset();
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                               << ", operation \"" << options_.operation << "\" has ended";
    return result;
}

zel::result_t Functor::RunStages() {
    zel::result_t result = zel::sOk;
    try {
        for (const StageEntry& stage : stages_) {
            // Any result but sOk ends the run, so a stage that returns sFalse also keeps the
            // following ones from starting. Without stages the result is sOk.
            if (result != zel::sOk) break;
            result = RunStage(stage);
        }
    } catch (const std::exception&) {
        result = zel::MapCurrentException(Tracer(), ZEL_FUNCTION, " ", zel::traceLevelFailure);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                                   << " has caught an exception: " << zel::trace::Result{result}
                                                   << ".";
    } catch (...) {
        // Catches what is not derived from std::exception, so that the disk object still gets a
        // result and can leave its transient state.
        result = zel::eUnknownException;
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                                   << " has caught an unknown exception.";
    }
    return result;
}

zel::result_t Functor::RunStage(const StageEntry& stage) {
    // Lives until the function is left, by return or by throw, so the worker has its former
    // identity back before the next stage or the exception handling in RunStages.
    std::optional<ImpersonationScope> impersonation;
    if (stage.impersonated) impersonation.emplace(capturedIdentity_.Get());
    ZEL_TRACE(Tracer(), zel::traceLevelCourse)
        << ZEL_FUNCTION << " Functor running " << (stage.impersonated ? "impersonated " : "privileged ")
        << "operation";
    // A zero timeout polls without blocking. An abort that arrives after this point is noticed by
    // the stage itself, through the event it is given, or before the next stage.
    if (WaitForSingleObject(abortEvent_.Get(), 0) == WAIT_OBJECT_0) {
        ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Received abort for functor "
                                                   << zel::trace::Pointer{this} << ", operation \""
                                                   << options_.operation << "\"";
        ZEL_THROW_RESULT(zel::eOperationCancelled);
    }
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                               << ": stage function (" << zel::trace::Pointer{master_.Get()}
                                               << ":1) started.";
    const zel::result_t result = (master_.Get()->*stage.function)(abortEvent_.Get());
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " Functor " << zel::trace::Pointer{this}
                                               << ": stage function (" << zel::trace::Pointer{master_.Get()}
                                               << ":1) completed: " << zel::trace::Result{result};
    // A failure code becomes an exception here, so returned and thrown failures take the same way
    // through the handlers in RunStages.
    ZEL_CHECK_RESULT(result);
    return result;
}

zel::result_t Functor::SignalCompletion() {
    return SetEvent(completionEvent_.Get()) ? zel::sOk : zel::ResultFromLastError();
}

zel::result_t Functor::Cancel() {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked on " << zel::trace::Pointer{this};
    if (!usedToRun_) {
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Invoked Cancel() on a task that never used to run.";
    }
    // The event is set even when the run has not begun; a later run then stops before its first
    // stage.
    return SetEvent(abortEvent_.Get()) ? zel::sOk : zel::ResultFromLastError();
}

zel::result_t Functor::Shutdown() {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked on " << zel::trace::Pointer{this};
    if (!usedToRun_) {
        ZEL_TRACE(Tracer(), zel::traceLevelFailure)
            << ZEL_FUNCTION << " Invoked Shutdown() on a task that never used to run.";
    }
    SetEvent(abortEvent_.Get());
    // The wait has no time limit and ends with SignalCompletion, which Run does not call itself.
    // Do not call Shutdown on the thread that still has to signal completion, or it waits for
    // itself.
    WaitForSingleObjectEx(completionEvent_.Get(), INFINITE, FALSE);
    return zel::sOk;
}

// The answer is in the code: sOk means aborted and sFalse means not aborted. Callers have to
// compare with sOk, as FormatCallbackHelper::IsAborted does.
zel::result_t Functor::IsAborted() {
    switch (WaitForSingleObject(abortEvent_.Get(), 0)) {
        case WAIT_OBJECT_0:
            return zel::sOk;
        case WAIT_TIMEOUT:
            return zel::sFalse;
        case WAIT_ABANDONED:
            return zel::eWaitAbandoned;
        default:
            return zel::ResultFromLastError();
    }
}

}  // namespace encryption::file_encryption::crypto_disk
