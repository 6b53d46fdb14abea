#include "link/ssl_client_cert.h"

#include <wx/log.h>

namespace kt {

namespace {

// The path of the first entry that starts with `prefix`, or false.
bool findPrefixedEntry(const wxString& value, const wxString& prefix, wxString& path) {
    for (size_t at = value.find(prefix); at != wxString::npos; at = value.find(prefix, at + 1)) {
        if (at != 0 && value[at - 1] != ',') {
            continue;  // the prefix only ends another entry's host text
        }
        const size_t start = at + prefix.length();
        const size_t end = value.find(',', start);
        path = value.substr(start, end == wxString::npos ? wxString::npos : end - start);
        return true;
    }
    return false;
}

bool findPlainEntry(const wxString& value, wxString& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(',', start);
        const wxString entry =
            value.substr(start, end == wxString::npos ? wxString::npos : end - start);
        if (entry.find('|') == wxString::npos) {
            path = entry;
            return true;
        }
        if (end == wxString::npos) {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace

bool selectAppropriateSSLClientCert(const wxString& value, const wxString& host, int port,
                                    wxString& path, const LogLineSink& log) {
    const wxString prefix = wxString::Format("%s:%u|", host, static_cast<unsigned>(port));
    wxString chosen;
    if (!findPrefixedEntry(value, prefix, chosen) && !findPlainEntry(value, chosen)) {
        return false;
    }
    const wxString line = wxString::Format("Using ClientSSLCert at %s", chosen);
    if (log) {
        log(wxLOG_Message, line);
    } else {
        wxLogMessage("%s", line);
    }
    if (chosen.empty()) {
        return false;
    }
    path = chosen;
    return true;
}

}  // namespace kt
