// The process's drive map of the platform layer, the one the module and
// every other component of this process see.
#pragma once

#include "warden/drive/drive_map.h"

namespace encryption::warden {

class PlatformDriveMap final : public DriveMap {
public:
    std::optional<DriveBinding> Query(char16_t letter) const override;
    // The platform needs an absolute device path; the root may be empty.
    zel::result_t Define(char16_t letter, const DriveBinding& binding) override;
    zel::result_t Remove(char16_t letter) override;
};

}  // namespace encryption::warden
