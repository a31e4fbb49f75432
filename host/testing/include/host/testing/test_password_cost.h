// A password cost low enough for tests that make and open many disks: keys
// derived at it open no container made at the full cost, and the reverse.
#pragma once

#include "host/host_options.h"

namespace zel::host::testing {

// One Argon2id pass over 64 KiB in one lane; PBKDF2 at the caller's count.
inline constexpr PasswordCost testPasswordCost{64, 1, 1, 1};

// Gives `options` testPasswordCost (declared in host_options.h).
void UseTestPasswordCost(HostOptions& options);

// `options` with testPasswordCost.
inline HostOptions WithTestPasswordCost(HostOptions options) {
    UseTestPasswordCost(options);
    return options;
}

}  // namespace zel::host::testing
