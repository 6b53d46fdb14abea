// Helpers of automatic use shared by the application's handlers.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <chrono>
#include <cstdint>

#include "foundation/application.h"

namespace kt {

// A delay setting ("/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec") as seconds, read
// as atoi reads a number: leading blanks, an optional sign, the digits that follow; no number is
// 0. A negative number is 0 (at once) and a number too large for an int is the largest one.
int leadingSeconds(const wxString& text);

// "/General/RetryAutoUseDelaySec": the wait after a failed automatic use; 2 s when it is 0,
// negative or no number.
std::chrono::seconds retryAutoUseDelay(Application& app);

// Posts ID_USE_DEVICE for the device, marked as a use automatic use asked for. Any thread.
bool postAutomaticUse(uint32_t address, uint16_t connectionId);
// Whether an ID_USE_DEVICE came from automatic use; any other (a USE command, a server's request)
// is a use by hand.
bool isAutomaticUse(const wxThreadEvent& event);

}  // namespace kt
