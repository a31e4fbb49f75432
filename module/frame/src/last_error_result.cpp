// Apart from win32_result.cpp so that only code that reads the last error
// pulls the platform layer's GetLastError into a link.
#include "frame/win32_result.h"
#include "win32/base.h"

namespace zel {

result_t ResultFromLastError() noexcept { return ResultFromWin32Error(GetLastError()); }

}  // namespace zel
