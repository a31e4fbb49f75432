// SharedEvent: the module's ISharedEvent, a counted auto-reset signal that
// carries a result code from the thread that finishes an operation to one
// that waits for it.
#pragma once

#include "encryption/common/shared_event.h"
#include "frame/exceptions.h"
#include "zel/ref.h"

namespace encryption::file_encryption::common {

// Creates a SharedEvent; *event holds the only reference. Throws
// zel::CheckResultFailedException when the event cannot be created.
void CreateSharedEvent(ISharedEvent** event);
zel::Ref<ISharedEvent> CreateSharedEvent();

}  // namespace encryption::file_encryption::common
