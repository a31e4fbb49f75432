// Turns mkntfs's output into the percentage of the whole format.
//
// mkntfs's own zeroing (the library zeroes the device itself and runs mkntfs
// quick, but the parser reads either) prints its progress as " 47%" pieces
// separated by backspaces; then it prints "Creating NTFS volume structures."
// and, at the end, its success line. Zeroing counts for 0 to 90 percent, the
// structures for 90; 100 is the caller's to report once mkntfs has exited
// successfully. A quick format prints no zeroing progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/base.h"

namespace zel::platform::fmifs {

class MkntfsProgressParser final {
public:
    static constexpr DWORD structuresPercent = 90;

    // Takes the next piece of output (pieces may split anywhere) and answers
    // the overall percentage when it has risen above everything answered before.
    std::optional<DWORD> Feed(std::string_view output);

private:
    std::optional<DWORD> PercentOf(std::string_view piece) const;
    std::optional<DWORD> Rise(std::optional<DWORD> percent);

    std::string pending_;
    std::optional<DWORD> answered_;
};

}  // namespace zel::platform::fmifs
