/*
 * Runs the asynchronous operations of a disk object: starting them, completing them and stopping
 * them. StartAsyncOperationUnsafe looks the transient state up in operationTable, builds a Functor
 * with the stages of that row and launches it. The worker ends in AsyncCompleteOperation, which
 * sets the final state, wakes waiting shutdowns and publishes the outcome. currentTask_ and the
 * state change together under the state lock. Shutdown has to wait without that lock, since the
 * completion needs it.
 */
#include "impl/crypto_disk_file_impl.h"

#include <algorithm>
#include <utility>

#include "frame/check.h"
#include "frame/exception_mapping.h"
#include "frame/result_text.h"
#include "frame/trace.h"
#include "impl/operation_events.h"
#include "zel/task_launcher.h"

namespace encryption::file_encryption::crypto_disk {
namespace {

// Held for the disk object's life and never called.
constexpr zel::iid_t heldHostServiceIid = 0x13C3D4EF;

// Throws when the service is refused, so the constructor either fills its service members or
// yields no object. `iid` is given separately where the wanted id is not that of I, as for
// heldHostServiceIid.
template <class I>
zel::Ref<I> ObtainService(zel::IServiceLocator* locator, zel::iid_t iid = I::iid) {
    zel::Ref<I> service;
    ZEL_CHECK_RESULT(zel::QueryService(locator, service, iid), "Service ", zel::trace::Hex(iid), " is not available.");
    return service;
}

// One asynchronous operation: the state shown while it runs, its stages in running order, and the
// states it ends in. The table fills the fields by position, so their order matters.
struct OperationRow {
    crypto_disk_state transientState;
    operation_type operation;
    struct Stage {
        StageFunction function = nullptr;
        bool impersonated = false;
    } stages[2];
    crypto_disk_state finalSuccessState;
    crypto_disk_state finalFailureState;
};

using State = crypto_disk_state;
using Operation = operation_type;
using Impl = CryptoDiskFileImpl;

// A transient state without a row here cannot be started. Mounting, for example, runs AsyncMount
// impersonated, then AsyncChangeLabel with the service's own rights, and ends in Mounted or, on
// failure, back in Created. Rows whose two final states are equal, such as Formating, leave the
// outcome to be told by the event alone.
const OperationRow operationTable[] = {
    {State::Creating, Operation::Create, {{&Impl::AsyncInitNew, true}}, State::Created, State::NotCreated},
    {State::Converting, Operation::ConvertLegacyCryptoDisk, {{&Impl::AsyncConverting, true}}, State::Created,
     State::NotCreated},
    {State::PasswordChanging, Operation::ChangePassword, {{&Impl::AsyncChangePassword, true}}, State::Created,
     State::Created},
    {State::Mounting, Operation::Mount, {{&Impl::AsyncMount, true}, {&Impl::AsyncChangeLabel, false}},
     State::Mounted, State::Created},
    {State::Formating, Operation::Format, {{&Impl::AsyncFormat, false}}, State::Mounted, State::Mounted},
    {State::Unmounting, Operation::Unmount, {{&Impl::AsyncUnmount, true}}, State::Created, State::Mounted},
    {State::Deleting, Operation::Delete, {{&Impl::AsyncDelete, true}}, State::Deleted, State::Created},
};

}  // namespace

CryptoDiskFileImpl::CryptoDiskFileImpl(zel::IServiceLocator* locator)
    : AllocatorProvider(locator),
      TracerProvider(locator),
      ServiceLocatorProvider(locator),
      driverManager_(ObtainService<driver::ICryptoDiskManager>(locator)),
      heldHostService_(ObtainService<zel::IObject>(locator, heldHostServiceIid)),
      memoryProtector_(ObtainService<IMemoryProtector>(locator)),
      cryptoProvider_(ObtainService<common::IAbstractCryptoProvider>(locator)),
      fileSystem_(ObtainService<common::IFileSystem>(locator)),
      cryptoDiskState_(ObtainService<ICryptoDiskState>(locator)),
      eventsBroadcaster_(ObtainService<ICryptoDiskManagerEvents>(locator)) {}

CryptoDiskFileImpl::~CryptoDiskFileImpl() = default;

zel::result_t CryptoDiskFileImpl::GetPath(zel::string16_t* path) {
    ZEL_TRACE_SCOPE(Tracer());
    return zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] {
        // Same order as in OperationFrame, operation lock first; taking them the other way round
        // could deadlock with another public call.
        std::scoped_lock operationGuard(operationLock_);
        std::scoped_lock stateGuard(stateLock_);
        ZEL_CHECK(path, "Invalid parameter path.");
        // An empty path means that no initialisation has succeeded yet.
        if (diskPath_.empty()) ZEL_THROW_RESULT(zel::eNotInitialized);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Returning path = " << zel::trace::Quoted(diskPath_);
        *path = diskPath_;
    });
}

// The operation lock is held while a public call runs, not while the worker does, so a caller can
// see transient states such as Mounting.
zel::result_t CryptoDiskFileImpl::GetState(crypto_disk_state* state) {
    return OperationFrame(ZEL_FUNCTION, [&](StateGuard&) {
        ZEL_CHECK(state, "Invalid parameter state.");
        *state = GetState();
        return zel::sOk;
    });
}

void CryptoDiskFileImpl::SetStateUnsafe(crypto_disk_state newState) {
    ZEL_TRACE(Tracer(), zel::traceLevelDetail) << ZEL_FUNCTION << " prevState='" << GetState() << "', newState='"
                                               << newState << "' for disk: " << zel::trace::Quoted(diskPath_)
                                               << ".";
    // Relaxed is enough: the state lock orders the decisions, and reads without it serve messages
    // only.
    state_.store(newState, std::memory_order_relaxed);
}

zel::Ref<Functor> CryptoDiskFileImpl::CreateFunctorReady2Run(crypto_disk_state transientState) {
    const auto row = std::find_if(std::begin(operationTable), std::end(operationTable),
                                  [&](const OperationRow& entry) { return entry.transientState == transientState; });
    if (row == std::end(operationTable))
        ZEL_THROW_RESULT(zel::eMethodNotFound, "Unknown state '", transientState, "'.");
    zel::Ref<Functor> functor;
    try {
        functor = zel::MakeObject<Functor>(ServiceLocator());
    } catch (...) {
        ZEL_THROW_RESULT(zel::MapCurrentExceptionUntraced());
    }
    // The functor gets a reference to this disk, and currentTask_ will refer to the functor.
    // AsyncCompleteOperation breaks that ring by clearing currentTask_.
    functor->AssignToMaster(zel::Ref<CryptoDiskFileImpl>(this));
    for (const OperationRow::Stage& stage : row->stages) {
        // Unused places in `stages` keep a null function, which ends the list.
        if (!stage.function) break;
        if (stage.impersonated) {
            functor->AddImpersonatedStage(stage.function);
        } else {
            functor->AddPrivilegedStage(stage.function);
        }
    }
    // An older-format disk that failed to be deleted is still one to convert.
    const crypto_disk_state failureState =
        transientState == crypto_disk_state::Deleting && legacy_ ? crypto_disk_state::NotCreated
                                                                 : row->finalFailureState;
    functor->SetCompletionOptions({row->finalSuccessState, failureState, row->operation});
    return functor;
}

// Expects the state lock held until after the launch: a fast worker then blocks at the start of
// AsyncCompleteOperation and cannot finish before currentTask_ and the state are in place.
void CryptoDiskFileImpl::StartAsyncOperationUnsafe(crypto_disk_state transientState) {
    ZEL_CHECK(!IsTransientState(GetState()), "Called while in non-static state '", GetState(), "'.");
    ZEL_CHECK(IsTransientState(transientState), "Not a transient state '", transientState, "'.");
    zel::Ref<Functor> functor = CreateFunctorReady2Run(transientState);
    zel::Ref<zel::IRunnable> runnable;
    ZEL_CHECK_RESULT(functor.QueryInto(runnable));
    zel::Ref<ICompletionAndShutdown> task;
    ZEL_CHECK_RESULT(functor.QueryInto(task));
    zel::Ref<zel::ITaskLauncher> launcher;
    ZEL_CHECK_RESULT(zel::QueryService(ServiceLocator(), launcher));

    // What can fail before this point has changed no member, so only the launch needs the
    // roll-back below.
    const crypto_disk_state previousState = GetState();
    try {
        SetStateUnsafe(transientState);
        currentTask_ = task;
        ZEL_CHECK_RESULT(launcher->Launch(runnable.Get()));
    } catch (...) {
        ZEL_TRACE(Tracer(), zel::traceLevelFailure) << ZEL_FUNCTION << " Launch aborted.";
        currentTask_.Reset();
        SetStateUnsafe(previousState);
        throw;
    }
}

// Runs on the worker thread and takes the state lock itself. A cancelled operation ends in the
// failure state like a failed one; only the event differs.
void CryptoDiskFileImpl::AsyncCompleteOperation(const CompletionOptions& options, zel::result_t result) {
    zel::string16_t path;
    {
        StateGuard stateGuard(stateLock_);
        ZEL_TRACE(Tracer(), zel::traceLevelCourse)
            << ZEL_FUNCTION << " Entered. File: " << zel::trace::Quoted(diskPath_);
        if (zel::Succeeded(result)) {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Setting success state \"" << options.finalSuccessState
                << "\" for operation \"" << options.operation << "\"";
            SetStateUnsafe(options.finalSuccessState);
        } else {
            ZEL_TRACE(Tracer(), zel::traceLevelCourse)
                << ZEL_FUNCTION << " Setting failure state \"" << options.finalFailureState
                << "\" for operation \"" << options.operation << "\", status=" << zel::trace::Result{result};
            SetStateUnsafe(options.finalFailureState);
        }
        zel::Ref<ICompletionAndShutdown> task = std::move(currentTask_);
        currentTask_.Reset();
        // Signalled after the final state is set, so a woken Shutdown does not find the transient
        // one. The event follows later, so Shutdown may return before it is sent.
        if (task) task->SignalCompletion();
        // The path is copied under the lock: a later operation may change it
        // once the lock is released.
        try {
            path = diskPath_;
        } catch (...) {
        }
    }
    // Published with the state lock released, so a receiver that queries this disk from another
    // thread is not held up.
    if (result == zel::sOk) {
        EventComplete(Tracer(), eventsBroadcaster_.Get(), path, options.operation);
    } else if (result == zel::eOperationCancelled) {
        EventCancelled(Tracer(), eventsBroadcaster_.Get(), path, options.operation);
    } else {
        EventFailed(Tracer(), eventsBroadcaster_.Get(), path, options.operation, result);
    }
}

zel::result_t CryptoDiskFileImpl::Shutdown() {
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Invoked.";
    const zel::result_t result = zel::MethodFrame(Tracer(), ZEL_FUNCTION, [&] { ShutdownAsyncTaskNoStateLock(); });
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Completed. result=" << zel::trace::Result{result};
    return result;
}

// The lock covers just the copy of the reference, which keeps the task alive even if it completes
// meanwhile. Waiting under the lock would deadlock: the worker needs it to reach SignalCompletion.
// The mutex is recursive, so a caller already holding it would get through here and then wait for
// ever. For the same reason a stage must not call this on its own worker.
void CryptoDiskFileImpl::ShutdownAsyncTaskNoStateLock() {
    zel::Ref<ICompletionAndShutdown> task;
    {
        StateGuard stateGuard(stateLock_);
        task = currentTask_;
    }
    // No operation is running, or it has completed already: nothing to wait for.
    if (!task) return;
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Initiating shutdown of asynchronous task.";
    task->Shutdown();
    ZEL_TRACE(Tracer(), zel::traceLevelCourse) << ZEL_FUNCTION << " Shutdown of asynchronous task complete.";
}

}  // namespace encryption::file_encryption::crypto_disk
