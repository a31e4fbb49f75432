// The report of what the module and the host offer.
#pragma once

#include <ostream>

#include "host/host.h"

namespace demo {

// The module's classes: which it answers and which can be created now.
void ReportModuleClasses(zel::host::Host& host, std::ostream& out);
// The services that the host hands to the module.
void ReportHostServices(zel::host::Host& host, std::ostream& out);
// How Windows-style paths of the module meet the paths of this machine.
void ReportDriveMap(std::ostream& out);

}  // namespace demo
