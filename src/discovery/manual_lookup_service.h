// The lookup service "Manual": the servers users listed by hand in /Settings/ManualHubs. It
// reports every listed server one second after creation, on every refresh and on
// ID_RECONNECT_MANUAL_HUBS, and adds or removes entries on ID_MANUAL_HUB_ADD / _REMOVE.
//
// Threads: everything runs on the main thread except the one detached thread that posts the
// first ID_RECONNECT_MANUAL_HUBS; that thread never touches the service.
#pragma once

#include "discovery/lookup_service.h"

namespace kt {

class ManualLookupService : public LookupService {
  public:
    // `app` must outlive the service. Binds its handlers; call scheduleFirstConnect() afterwards.
    explicit ManualLookupService(Application* app);
    ~ManualLookupService() override;

    // Posts ID_RECONNECT_MANUAL_HUBS one second from now, from a detached thread.
    static void scheduleFirstConnect();

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    // Reports every usable entry of the stored list.
    void connectManualHubs();
    // Removes every entry equal to host:port (case-insensitively); true when one was removed.
    bool removeManualHub(const wxString& host, long port);

    void handleAddManualHub(wxThreadEvent& event);
    void handleConnectManualHubs(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);

  private:
    void connect(const wxString& host, long port, const wxString& key);

    bool manualBound_ = false;
};

}  // namespace kt
