// The answer of a command that changes settings: its handlers run at once (not queued), and the
// command answers "OK" only when every configuration write they made reached the file, otherwise
// kConfigWriteFailedReply, whichever command it is. Main thread (the interpreter's).
#pragma once

#include <functional>

#include "control/ipc_server.h"
#include "foundation/application.h"

namespace kt {

extern const char* const kConfigWriteFailedReply;

// Runs `change` and answers "OK", or kConfigWriteFailedReply when a write failed meanwhile. `app`
// may be null (a server without an application writes nothing).
IPCReply settingChangeReply(Application* app, const std::function<void()>& change);

}  // namespace kt
