#include "link/ssl_client_cert.h"

#include <wx/log.h>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

// The path of the first entry that starts with `prefix`, or false.
bool findPrefixedEntry(const std::string& value, const std::string& prefix, std::string& path) {
    for (size_t at = value.find(prefix); at != std::string::npos; at = value.find(prefix, at + 1)) {
        if (at != 0 && value[at - 1] != ',') {
            continue;  // the prefix only ends another entry's host text
        }
        const size_t start = at + prefix.length();
        const size_t end = value.find(',', start);
        path = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return true;
    }
    return false;
}

bool findPlainEntry(const std::string& value, std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(',', start);
        const std::string entry =
            value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry.find('|') == std::string::npos) {
            path = entry;
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace

bool selectAppropriateSSLClientCert(const std::string& value, const wxString& host, int port,
                                    std::string& path, const LogLineSink& log) {
    // ',' and '|' are single bytes in UTF-8 and never part of a longer character, so the bytes
    // split as the text would.
    const std::string prefix =
        wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).utf8_string();
    std::string chosen;
    if (!findPrefixedEntry(value, prefix, chosen) && !findPlainEntry(value, chosen)) {
        return false;
    }
    const wxString line = wxString::Format("Using ClientSSLCert at %s",
                                           decodeUtf8OrLatin1(chosen.data(), chosen.size()));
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
