// Runs the two multicast DNS searches ("Bonjour" and "Bonjour SSL") on the machine's interfaces
// and prints every server they report, one line each, fields separated by tabs:
//   FOUND <service name> <address> <port> <tls 0|1> <TXT key>
// then "DONE". Meant to run inside a network namespace of a test (test_mdns_avahi.py), never on a
// real network.
//
// Usage: mdns_probe [--timeout SECONDS] [--run-for SECONDS] [--expect N] [--prefer-ipv6]
//   --timeout   /General/BonjourLookupTimeout (default 2)
//   --run-for   how long to wait for reports (default 8)
//   --expect    end as soon as N servers were reported (default: wait the whole time)
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "discovery/lite_lookup_service.h"
#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"
#include "link/transport.h"
#include "memory_application.h"

namespace {

struct ProbeOptions {
    int timeout = 2;
    int runFor = 8;
    int expect = 0;
    bool preferIPv6 = false;
};

bool parseOptions(int argc, char** argv, ProbeOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--timeout") == 0 && hasValue) {
            options.timeout = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--run-for") == 0 && hasValue) {
            options.runFor = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--expect") == 0 && hasValue) {
            options.expect = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--prefer-ipv6") == 0) {
            options.preferIPv6 = true;
        } else {
            return false;
        }
    }
    return options.runFor > 0 && options.runFor <= 120;
}

class Printer : public wxEvtHandler {
  public:
    Printer() { kt::bindAppEvent(kt::ID_SERVER_FOUND, &Printer::onFound, this); }
    ~Printer() override { kt::unbindAppEvent(kt::ID_SERVER_FOUND, &Printer::onFound, this); }
    int reported = 0;

  private:
    void onFound(wxThreadEvent& event) {
        kt::LookupStateChangePayload payload;
        if (!kt::readPayload(event, payload) || !payload.transport || !payload.service) {
            return;
        }
        std::printf("FOUND\t%s\t%s\t%d\t%d\t%s\n", payload.service->getName().utf8_string().c_str(),
                    payload.transport->getHost().utf8_string().c_str(),
                    payload.transport->getPort(), payload.transport->useSSL() ? 1 : 0,
                    payload.key.utf8_string().c_str());
        std::fflush(stdout);
        ++reported;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ProbeOptions options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(
            stderr, "usage: mdns_probe [--timeout S] [--run-for S] [--expect N] [--prefer-ipv6]\n");
        return 2;
    }
    wxApp::SetInstance(new wxAppConsole());
    if (!wxEntryStart(argc, argv)) {
        return 3;
    }
    wxLog::SetActiveTarget(new wxLogStderr());
    {
        kt::test::MemoryApplication app(
            {{"/General/AutoFind", "1"},
             {"/General/BonjourLookupTimeout", wxString::Format("%d", options.timeout)}});
        Printer printer;
        kt::LiteLookupOptions lookupOptions;
        lookupOptions.preferIPv6 = options.preferIPv6;
        kt::LiteLookupService plain(&app, "Bonjour", "Bonjour", "_ktusb._tcp", lookupOptions);
        kt::LiteLookupService secure(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_ktusb._tcp",
                                     lookupOptions);

        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.runFor);
        while (std::chrono::steady_clock::now() < end &&
               (options.expect == 0 || printer.reported < options.expect)) {
            wxTheApp->ProcessPendingEvents();
            wxLog::FlushActive();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        plain.stop();
        secure.stop();
        plain.unbindEvents();
        secure.unbindEvents();
        wxTheApp->ProcessPendingEvents();
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    wxLog::FlushActive();
    wxEntryCleanup();
    return 0;
}
