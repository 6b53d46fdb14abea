// Finds servers with multicast DNS: "Bonjour" asks for "_ktusb._tcp" (plain servers), "Bonjour
// SSL" for "_ssl_ktusb._tcp" (TLS servers). A search is one worker thread that sends one PTR
// query per interface, collects answers until /General/BonjourLookupTimeout seconds passed with
// no packet (or stop is asked), and reports every response that names an address and a port as
// an unconnected TCPTransport in ID_SERVER_FOUND, keyed by the first TXT string. Only responses
// from the link the query left by count (mdns_link.h), and addresses that would reach this host
// or many hosts are never reported (mdns_dial_filter.h).
//
// Threads: construction, start, stop and refresh on the main thread (base class rules); the
// search runs on the worker and only posts events. The owner stops the service and calls
// unbindEvents before deleting it.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/lookup_service.h"
#include "discovery/mdns_network.h"
#include "discovery/mdns_packet.h"

namespace kt {

// What the application knows that its configuration accessors do not tell.
struct LiteLookupOptions {
    bool preferIPv6 = false;      // the "p" option: report the IPv6 address when there is one
    bool autoFindDefault = true;  // default of /General/AutoFind (false with "autofind-off")
    // The sockets and query destination; null means the machine's interfaces and 224.0.0.251.
    std::shared_ptr<MdnsNetwork> network;
};

class LiteLookupService : public LookupService {
  public:
    // Reads /General/BonjourLookupTimeout once (kept in 8 bits) and starts a search at once when
    // /General/AutoFind is true. `app` must outlive the service and every transport it reports.
    LiteLookupService(Application* app, const wxString& name, const wxString& description,
                      const wxString& serviceType, LiteLookupOptions options = {});

    // Starts a search when stopped, and logs "Auto-find (<name>) on".
    void start() override;
    // Ends and joins a search (at most about one second), and logs "Auto-find (<name>) stopped".
    void stop() override;
    // With /General/AutoFind true and the service not stopped: ends the search and starts a new
    // one, without a log line. A stopped service stays stopped.
    void refresh() override;

  private:
    void startThread();
    void lookupThreadRoutine();
    void sendQueries(const std::vector<MdnsSocket>& sockets);
    void collectAnswers(const std::vector<MdnsSocket>& sockets, std::vector<uint8_t>& buffer);
    void handlePacket(const MdnsSocket& socket, std::vector<uint8_t>& buffer);
    // Reports the server `found` names; a link-local IPv6 address is dialled on the link the
    // answer counts for (`interfaceIndex`).
    void reportServer(const MdnsFoundServer& found, unsigned interfaceIndex);
    bool autoFindOn();

    wxString serviceType;
    uint8_t lookupTimeout;
    LiteLookupOptions options_;
    // Fixed at construction, read by the worker.
    std::string serviceTypeUtf8_;
    bool useTls_;
};

// Set at program start, shared by both services: no search has finished yet. The first search
// to finish posts the empty ID_LOOKUP_PROGRESS notice and clears it.
std::atomic<bool>& firstLookupPending();

}  // namespace kt
