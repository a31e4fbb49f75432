// The disk object's view of its running operation (interface id 0xEDDF5E28).
#pragma once

#include "zel/object.h"

namespace encryption::file_encryption::crypto_disk {

struct ICompletionAndShutdown : zel::IShutdown {
    static constexpr zel::iid_t iid = 0xEDDF5E28;

    // Shutdown (from zel::IShutdown): asks the operation to abort and waits,
    // without time limit, until it has completed. Answers sOk.

    // Marks the operation completed; releases every Shutdown waiting for it.
    // Called once, by the disk object's completion on the worker thread.
    virtual zel::result_t SignalCompletion() = 0;
    // Asks the operation to abort and returns at once.
    virtual zel::result_t Cancel() = 0;
    // sOk once an abort was asked for, sFalse before. Any thread.
    virtual zel::result_t IsAborted() = 0;

protected:
    ~ICompletionAndShutdown() = default;
};

}  // namespace encryption::file_encryption::crypto_disk
