/*
 * Maps payload class names and runtime types to factory and posting functions through one static
 * table, which is searched in both directions. buildEvtEvent parses the XML, takes the root
 * element's name, creates the matching payload with createEvtPayload and fills it from the same
 * text. postSerializablePayload finds a payload's row by its dynamic type and posts it cast to
 * that concrete class. postEvtEvent joins the two, posting with the payload or, when the root
 * named no accepted class, with the bare event id.
 */
#include "foundation/payloads/evt_payload_factory.h"

#include <array>
#include <typeinfo>

#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/payload_xml.h"
#include "foundation/payloads/server_payloads.h"

namespace kt {

namespace {

// One table row, with the factory, type identity and poster all instantiated by entry for the same
// class T, so the three always agree.
struct PayloadClass {
    const char* name;
    bool acceptedByEvt;
    std::unique_ptr<SerializablePayload> (*create)();
    const std::type_info* type;
    bool (*post)(int eventId, const SerializablePayload& payload);
};

template <class T>
std::unique_ptr<SerializablePayload> create() {
    return std::make_unique<T>();
}

template <class T>
bool postAs(int eventId, const SerializablePayload& payload) {
    // The static_cast is sound only because postSerializablePayload calls this after matching
    // typeid(payload) to T.
    return postAppEvent(static_cast<AppEventId>(eventId), static_cast<const T&>(payload));
}

template <class T>
PayloadClass entry(const char* name, bool acceptedByEvt) {
    return PayloadClass{name, acceptedByEvt, &create<T>, &typeid(T), &postAs<T>};
}

const std::array<PayloadClass, 10>& payloadClasses() {
    // Built once, on first call, and shared by the lookup by name and the lookup by type.
    static const std::array<PayloadClass, 10> classes = {
        entry<QualifiedAddressPayload>("QualifiedAddressPayload", true),
        entry<StringPayload>("StringPayload", true),
        entry<IgnoreDevicePayload>("IgnoreDevicePayload", true),
        entry<AddressConnIdStringPayload>("AddressConnIdStringPayload", true),
        entry<SetDeviceNicknamePayload>("SetDeviceNicknamePayload", true),
        entry<ToggleAutoUsePayload>("ToggleAutoUsePayload", true),
        entry<RenameServerPayload>("RenameServerPayload", true),
        entry<HostPortPayload>("HostPortPayload", true),
        entry<ReversePayload>("ReversePayload", true),
        // Its id (95) has no poster and EVT does not build it.
        entry<ToggleFarReachPayload>("ToggleFarReachPayload", false),
    };
    return classes;
}

}  // namespace

std::unique_ptr<SerializablePayload> createEvtPayload(const wxString& rootName) {
    for (const PayloadClass& payloadClass : payloadClasses()) {
        // Names compare exactly, case included; a row with acceptedByEvt false falls through to
        // null just like an unknown name.
        if (payloadClass.acceptedByEvt && rootName == payloadClass.name) {
            return payloadClass.create();
        }
    }
    return nullptr;
}

// The text is parsed twice: here for eventId and the root name, and again inside the payload's own
// deserialize.
EvtEvent buildEvtEvent(const wxString& xml) {
    EvtEvent event;
    PayloadXmlReader reader;
    if (!reader.load(xml)) {
        event.error = reader.error();
        return event;
    }
    event.loaded = true;
    // Read modulo 2^32: an absent attribute gives 0 and "4294967295" gives -1.
    event.eventId = reader.i32("eventId");
    event.rootName = reader.rootName();
    event.payload = createEvtPayload(event.rootName);
    if (event.payload) {
        // The text has just parsed, so this cannot fail; EVT posts whatever the payload holds.
        event.payload->deserialize(xml);
    }
    return event;
}

bool postSerializablePayload(int eventId, const SerializablePayload& payload) {
    for (const PayloadClass& payloadClass : payloadClasses()) {
        // typeid compares the exact dynamic type, so a class derived from a listed one matches no
        // row and the call returns false.
        if (typeid(payload) == *payloadClass.type) {
            return payloadClass.post(eventId, payload);
        }
    }
    return false;
}

bool postEvtEvent(const EvtEvent& event) {
    if (!event.loaded) {
        return false;
    }
    if (event.payload) {
        return postSerializablePayload(event.eventId, *event.payload);
    }
    // With no payload, only the event id is posted.
    return postAppEvent(static_cast<AppEventId>(event.eventId));
}

}  // namespace kt
