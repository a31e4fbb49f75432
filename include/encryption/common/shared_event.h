// ISharedEvent (interface id 0xFBD3AFA8): a counted auto-reset signal that
// carries a result code from the thread that finishes an operation to one
// that waits for it.
#pragma once

#include "zel/object.h"

namespace encryption::file_encryption::common {

struct ISharedEvent : zel::IObject {
    static constexpr zel::iid_t iid = 0xFBD3AFA8;

    // Stores `result`, then signals. One waiter consumes the signal.
    virtual zel::result_t SetWithResult(zel::result_t result) = 0;
    // Signals without touching the stored result.
    virtual zel::result_t Set() = 0;
    // Waits without time limit and always writes the stored result.
    virtual zel::result_t WaitForResult(zel::result_t* result) = 0;
    virtual zel::result_t Wait() = 0;

protected:
    ~ISharedEvent() = default;
};

}  // namespace encryption::file_encryption::common
