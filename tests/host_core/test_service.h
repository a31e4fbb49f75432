// The interface that the test module's classes answer in place of the
// module's own service interfaces.
#pragma once

#include <cstdint>

#include "zel/object.h"

struct ITestService : zel::IObject {
    // The number of the instance in the module, counted from 1.
    virtual std::uint32_t Serial() = 0;

protected:
    ~ITestService() = default;
};

inline constexpr zel::iid_t iidTestFileSystem = 0x8AED646A;
inline constexpr zel::iid_t iidTestState = 0xD08478E1;
