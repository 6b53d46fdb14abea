// The five lookup services the connection manager owns, created in their order.
#pragma once

#include <memory>
#include <vector>

#include "foundation/application.h"
#include "link/lookup_service_control.h"

namespace kt {

struct LookupSettings {
    bool preferIPv6 = false;      // option "preferipv6"
    bool autoFindDefault = true;  // false with the option "autofind-off"
};

// "Bonjour", "Bonjour SSL" (searching when /General/AutoFind is on), "Manual" (connecting one
// second from now), "Reverse" and "SSLReverse" (listening when their settings say so).
std::vector<std::unique_ptr<LookupServiceControl>> createLookupServices(
    Application& app, const LookupSettings& settings);

}  // namespace kt
