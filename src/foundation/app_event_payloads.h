// Which payload class each event id carries, as its handlers read it. The "EVT" control command
// checks an event against it before posting, so that no handler meets a payload of another class.
//
// Pure; any thread.
#pragma once

namespace kt {

// The class name of the payload the event `id` carries ("QualifiedAddressPayload"); nullptr for an
// id that carries none, only its event string or integer, or that names no event.
const char* appEventPayloadClass(int id);

}  // namespace kt
