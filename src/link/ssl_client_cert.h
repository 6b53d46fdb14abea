// Choosing the client certificate for one server from "/General/SSLClientCert".
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <functional>
#include <string>

namespace kt {

// Where a line goes: the log at once, or a limiter the caller chose.
using LogLineSink = std::function<void(wxLogLevel, const wxString&)>;

// `value` (the setting's bytes as the configuration file holds them) is a comma-separated list
// whose entries are "host:port|path" or a plain path. The entry whose "host:port|" prefix matches
// `host` and `port` exactly (in UTF-8), at the start of the value or right after a ',', wins;
// otherwise the first entry without '|'. Logs "Using ClientSSLCert at %s" (through `log` when
// given) when an entry is chosen. True with `path` set to the chosen path's bytes, the file name
// to open, when a non-empty path was chosen. Any thread.
bool selectAppropriateSSLClientCert(const std::string& value, const wxString& host, int port,
                                    std::string& path, const LogLineSink& log = {});

}  // namespace kt
