// The drive map: which volume a drive letter stands for.
//
// A binding names the volume's block device (what "\\.\X:" opens) and the
// root directory of its mounted file system (what "X:\" names); either may
// be empty. Letters are upper case. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "zel/result.h"

namespace encryption::warden {

struct DriveBinding {
    std::string devicePath;
    std::string rootDirectory;
};

class DriveMap {
public:
    virtual ~DriveMap() = default;
    DriveMap() = default;
    DriveMap(const DriveMap&) = delete;
    DriveMap& operator=(const DriveMap&) = delete;

    virtual std::optional<DriveBinding> Query(char16_t letter) const = 0;
    // eAlreadyExists when the letter is bound.
    virtual zel::result_t Define(char16_t letter, const DriveBinding& binding) = 0;
    // eNotFound when the letter is not bound.
    virtual zel::result_t Remove(char16_t letter) = 0;
};

}  // namespace encryption::warden
