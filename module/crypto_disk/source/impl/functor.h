// Functor: runs one asynchronous operation of one disk object on a worker
// thread of the host's task launcher. Its stages run one after the other,
// each either with the identity of the thread that created the runner
// (impersonated) or with the worker's own (privileged); the first stage that
// does not succeed, or an abort asked for before a stage, ends the run. The
// outcome goes to the disk object's AsyncCompleteOperation. Used once.
#pragma once

#include <atomic>
#include <vector>

#include "impl/completion_and_shutdown.h"
#include "impl/scoped_handle.h"
#include "frame/crypto_disk_state.h"
#include "frame/object.h"

namespace encryption::file_encryption::crypto_disk {

class CryptoDiskFileImpl;

// A stage: a member of the disk object that gets the runner's abort event
// (to poll, never to wait on) and returns a result code.
using StageFunction = zel::result_t (CryptoDiskFileImpl::*)(HANDLE abortEvent);

struct CompletionOptions {
    crypto_disk_state finalSuccessState = crypto_disk_state::Deleted;
    crypto_disk_state finalFailureState = crypto_disk_state::Deleted;
    operation_type operation = static_cast<operation_type>(-1);
};

class Functor : public zel::Implements<ICompletionAndShutdown, zel::IRunnable>,
                public zel::TracerProvider,
                public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::Interfaces<ICompletionAndShutdown, zel::IRunnable>;

    // Captures the calling thread's identity (its impersonation token, else
    // the process token); throws CheckResultFailedException when it cannot.
    explicit Functor(zel::IServiceLocator* locator);

    zel::result_t FinalConstruct();

    // Configuration, on the creating thread before the launch.
    void AssignToMaster(zel::Ref<CryptoDiskFileImpl> master);
    void AddImpersonatedStage(StageFunction stage);
    void AddPrivilegedStage(StageFunction stage);
    void SetCompletionOptions(const CompletionOptions& options);

    // ICompletionAndShutdown
    zel::result_t Shutdown() override;
    zel::result_t SignalCompletion() override;
    zel::result_t Cancel() override;
    zel::result_t IsAborted() override;

    // zel::IRunnable: never throws; the outcome goes to the master.
    zel::result_t Run() override;

protected:
    ~Functor();

private:
    struct StageEntry {
        StageFunction function;
        bool impersonated;
    };

    zel::result_t RunStages();
    zel::result_t RunStage(const StageEntry& stage);
    void CheckNotUsedToRun() const;

    ScopedHandle capturedIdentity_;
    std::atomic<bool> usedToRun_{false};
    ScopedHandle abortEvent_;
    ScopedHandle completionEvent_;
    zel::Ref<CryptoDiskFileImpl> master_;
    CompletionOptions options_;
    std::vector<StageEntry> stages_;
};

}  // namespace encryption::file_encryption::crypto_disk
