// Records between the lookup services and the connection manager.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>

namespace kt {

class Transport;
class LookupService;

// ID_SERVER_FOUND: a lookup service hands over the transport of a server it found.
//
// The transport travels in an owning handle: the handler of ID_SERVER_FOUND keeps it (in a new
// connection) or lets it go, and when no handler takes it (the event dropped during shutdown) the
// last copy of the record deletes it. Copies made by the event mechanism share it and never free
// it twice.
struct LookupStateChangePayload : public wxObject {
    std::shared_ptr<Transport> transport;
    LookupService* service = nullptr;  // the reporting service; not owned, never followed by copies
    wxString key;                      // what the service knows the server by
};

// ID_LOOKUP_STATE_CONTROL.
struct LookupStateControlEvent : public wxObject {
    static constexpr int32_t kStart = 0;
    static constexpr int32_t kStop = 1;
    static constexpr int32_t kRefresh = 2;

    wxString name;   // the lookup service addressed; empty for all
    int32_t op = 0;  // kStart, kStop or kRefresh
};

}  // namespace kt
