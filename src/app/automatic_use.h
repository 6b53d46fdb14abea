// Helpers of automatic use shared by the application's handlers.
#pragma once

#include <wx/string.h>

namespace kt {

// A delay setting ("/General/AutoUseDelaySec", "/General/RetryAutoUseDelaySec") as seconds, read
// as atoi reads a number: leading blanks, an optional sign, the digits that follow; no number is
// 0. A negative number is 0 (at once) and a number too large for an int is the largest one.
int leadingSeconds(const wxString& text);

}  // namespace kt
