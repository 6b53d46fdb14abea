// Base of the payloads that have an XML form: one element named after the class, one attribute
// per field. The "EVT" control command builds events from that form (see evt_payload_factory.h).
#pragma once

#include <wx/object.h>
#include <wx/string.h>

namespace kt {

// Payloads are plain values: copyable, owning nothing outside themselves, and travelling by value
// inside events. Not thread-safe; each thread works on its own copy.
class SerializablePayload : public wxObject {
  public:
    ~SerializablePayload() override = default;

    // The XML form of this payload, stamped with `eventId`: one line ending in a line feed.
    virtual wxString serialize(int eventId) const = 0;

    // Fills the fields from an XML form. The root element's name and "eventId" are not looked at.
    // Returns false, changing nothing, when the text is not a document with an element; missing or
    // unreadable attributes are not errors and read as 0, empty or false.
    virtual bool deserialize(const wxString& xml) = 0;
};

}  // namespace kt
