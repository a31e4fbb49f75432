// Watches the memory that the program gives back while active: a freed block
// that still holds the marker bytes is a plain copy left behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace zel::testing {

class PlainCopyWatch {
public:
    explicit PlainCopyWatch(const std::vector<unsigned char>& marker);
    ~PlainCopyWatch();
    PlainCopyWatch(const PlainCopyWatch&) = delete;
    PlainCopyWatch& operator=(const PlainCopyWatch&) = delete;

    // Freed blocks that held the marker since the watch began.
    int LeftBehind() const;
};

}  // namespace zel::testing
