// The command interpreter's families of commands. Each carries out the commands it knows and
// returns true with the reply in `reply`, or returns false when the command token is none of its
// own. Main thread only (the IPC server runs the interpreter there).
#pragma once

#include "control/command_interpreter.h"

namespace kt {

// USE, STOP USING (with their waiters), STOP USING ALL [LOCAL], DEVICE RENAME, the AUTO USE
// family, CUSTOM EVENT, SERVER RENAME.
bool interpretDeviceCommand(IPCServer& server, const CommandLine& command, IPCReply& reply);

// MANUAL HUB *, REVERSE / SSLREVERSE, LIST REVERSE, AUTOFIND, CLEAR LOG, CONFIG_* ,
// GET_CONNECTION_IP_AS_STRING, GET_SSL_PEER_INFO_STRING, DELETE_CONFIG_ON_EXIT.
bool interpretSettingsCommand(IPCServer& server, const CommandLine& command, IPCReply& reply);

// HELP, DEVICE INFO, SERVER INFO, GET CLIENT STATE.
bool interpretReportCommand(IPCServer& server, const CommandLine& command, IPCReply& reply);

}  // namespace kt
