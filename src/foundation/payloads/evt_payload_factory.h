// Builds the event of the "EVT" control command from its XML text, and posts payloads as their
// concrete class so that readPayload<ConcreteClass> finds them on the receiving side.
#pragma once

#include <wx/string.h>

#include <memory>

#include "foundation/payloads/serializable_payload.h"

namespace kt {

// One event described by an XML element: <ClassName eventId="N" field="..." .../>.
struct EvtEvent {
    // False when the text is not an XML document with an element; nothing may be posted then and
    // `error` says what failed.
    bool loaded = false;
    wxString error;

    int eventId = 0;  // "eventId" read like an i32 field: 0 when absent, never range-checked
    wxString rootName;
    // The payload named by the root element, filled from the text; null when the root names no
    // class that EVT accepts (the event then carries no payload).
    std::unique_ptr<SerializablePayload> payload;
};

// Main thread or any other: touches no shared state.
EvtEvent buildEvtEvent(const wxString& xml);

// A default payload of the class `rootName` names exactly, when EVT accepts that class (every
// payload class except ToggleFarReachPayload); null otherwise.
std::unique_ptr<SerializablePayload> createEvtPayload(const wxString& rootName);

// Queues the event to the application object: with a copy of its payload, or with none. False
// when the event was not loaded or could not be queued.
bool postEvtEvent(const EvtEvent& event);

// Queues `eventId` with a copy of `payload` held as its concrete class. False for a class that is
// not one of the payload classes, or when no application object exists.
bool postSerializablePayload(int eventId, const SerializablePayload& payload);

}  // namespace kt
