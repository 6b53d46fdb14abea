// Test support: every unit-test binary runs with one wxAppConsole as the application object, so
// that events can be posted, bound and dispatched, and with an assertion handler that counts.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

namespace kt::test {

// Dispatches queued application events until none is left (bounded).
void drainEvents();

// Assertion reports since the last reset.
std::vector<std::string> assertionReports();
void resetAssertionReports();

}  // namespace kt::test
