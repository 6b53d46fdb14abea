// Payloads that name a server or carry a single text.
#pragma once

#include <cstdint>

#include "foundation/payloads/serializable_payload.h"

namespace kt {

// Carries one text, written as the single attribute "string" after eventId.
class StringPayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString string;
};

// Both fields are text attributes; invalid UTF-8 in either reads back as empty.
class RenameServerPayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
};

class ReversePayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    // Read back through i32, so values of 2^31 and above in the text come back negative.
    int32_t clientPort = 0;  // written as its unsigned 32-bit pattern
};

class HostPortPayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    wxString host;
    // Written signed and read modulo 2^32, so any int32_t survives a round trip.
    int32_t port = 0;
};

// Listed in the payload table with acceptedByEvt false: EVT never builds it, but
// postSerializablePayload still posts it.
class ToggleFarReachPayload : public SerializablePayload {
  public:
    wxString serialize(int eventId) const override;
    bool deserialize(const wxString& xml) override;

    // Written after serverSerial in the XML form, although declared first; reading goes by name,
    // so the order does not matter.
    bool on = false;
    wxString serverSerial;
};

}  // namespace kt
