/*
 * Replaces only the password cost and leaves the other options unchanged.
 */
#include "host/testing/test_password_cost.h"

namespace zel::host::testing {

void UseTestPasswordCost(HostOptions& options) { options.passwordCost_ = testPasswordCost; }

}  // namespace zel::host::testing
