// An Application whose configuration is an in-memory map, for the link's tests, benchmark and
// fuzz target. Thread-safe like the real one.
#pragma once

#include "../../support/memory_application.h"

namespace kt::test {

using FakeLinkApplication = MemoryApplication;

}  // namespace kt::test
