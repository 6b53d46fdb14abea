/*
 * Builds the lookup services in a fixed order: two multicast DNS searches that share one option
 * set, the manual lookup, and then the plain and TLS reverse lookups. Only the reverse lookups
 * decide at creation whether they start. The caller owns the returned services.
 */
#include "app/lookup_services.h"

#include "discovery/lite_lookup_service.h"
#include "discovery/manual_lookup_service.h"
#include "discovery/reverse_lookup_service.h"

namespace kt {

std::vector<std::unique_ptr<LookupServiceControl>> createLookupServices(
    Application& app, const LookupSettings& settings) {
    std::vector<std::unique_ptr<LookupServiceControl>> services;
    LiteLookupOptions search;
    search.preferIPv6 = settings.preferIPv6;
    search.autoFindDefault = settings.autoFindDefault;
    services.push_back(
        std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_ktusb._tcp", search));
    services.push_back(std::make_unique<LiteLookupService>(&app, "Bonjour SSL", "Bonjour SSL",
                                                           "_ssl_ktusb._tcp", search));
    services.push_back(std::make_unique<ManualLookupService>(&app));
    // A static call, not tied to the instance pushed just above; the header says it connects one
    // second from now.
    ManualLookupService::scheduleFirstConnect();

    ReverseLookupOptions listen;
    listen.preferIPv6 = settings.preferIPv6;
    auto reverse = std::make_unique<ReverseLookupService>(&app, listen);
    // A reverse lookup whose setting is off is still created and kept in the list, so that a later
    // toggle can start it by name.
    if (reverse->enabledInConfiguration()) {
        reverse->start();
    }
    services.push_back(std::move(reverse));
    auto sslReverse = std::make_unique<SSLReverseLookupService>(&app, listen);
    if (sslReverse->enabledInConfiguration()) {
        sslReverse->start();
    }
    services.push_back(std::move(sslReverse));
    return services;
}

}  // namespace kt
