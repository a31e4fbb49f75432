// A drive letter bound to a directory for the life of a test.
#pragma once

#include <string>

#include "win32/drive_map.h"

namespace files_test {

class DriveBinding {
public:
    DriveBinding(char16_t letter, const std::string& root) : letter_(letter) {
        bound_ = ZelBindDriveLetter(letter, root.c_str(), root.c_str()) != FALSE;
    }
    DriveBinding(const DriveBinding&) = delete;
    DriveBinding& operator=(const DriveBinding&) = delete;
    ~DriveBinding() {
        if (bound_) ZelUnbindDriveLetter(letter_);
    }
    bool Bound() const { return bound_; }

private:
    char16_t letter_;
    bool bound_;
};

}  // namespace files_test
