// A drive map held in memory, with Z: bound to "/" (device and root), for
// tests that must not share the process's letters.
#pragma once

#include <map>
#include <mutex>

#include "warden/drive/drive_map.h"

namespace encryption::warden {

class InMemoryDriveMap final : public DriveMap {
public:
    InMemoryDriveMap();

    std::optional<DriveBinding> Query(char16_t letter) const override;
    zel::result_t Define(char16_t letter, const DriveBinding& binding) override;
    zel::result_t Remove(char16_t letter) override;

private:
    mutable std::mutex lock_;
    std::map<char16_t, DriveBinding> bindings_;
};

}  // namespace encryption::warden
