// Lines about one server connection. A peer found by a lookup (a server connecting back, an
// address named in a multicast DNS answer) can make the client open a connection that fails
// before its server logs in, once per attempt and over and over. While a connection serves such a
// server and the server has not logged in, its lines go through one limiter shared by every such
// connection: the first is logged at once, later ones at most once a minute with their count, so
// a flood of peers that fail at once costs a few lines a minute. Once such a server has logged in,
// its lines go through its connection's share of what all servers may log (ServerLogBudget), so
// that servers which log in and leave over and over stay within the log's bounds too. The lines
// of servers from the user's own list are logged as they come.
//
// Threads: any thread.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include "foundation/log/repeat_log_limiter.h"
#include "link/connection_link_state.h"

namespace kt {

// The process's limiter for the lines of connections whose servers have not logged in. It lives
// as long as the process: connections left behind at the exit may still log.
LimitedLogLine& beforeLoginLog();

// Logs `text` at `level` for the connection whose link state is `link`: through its limiter while
// `link.limitedLog` holds one, else through its share while `link.budgetedLog` holds one, else at
// once.
void logLinkLine(const ConnectionLinkState& link, wxLogLevel level, const wxString& text);

}  // namespace kt
