/*
 * Keeps a process-wide, mutex-guarded cache of passwords keyed by key-file path and a process-wide
 * set of pending exchanges. The console handler answers each password request empty.
 */
#include "link/ssl_password.h"

#include <wx/log.h>

#include <map>
#include <mutex>

#include "foundation/app_events.h"
#include "foundation/records/waiting_requests.h"

namespace kt {

namespace {

struct PasswordCache {
    std::mutex mutex;
    std::map<wxString, std::string> entries;
};

PasswordCache& passwordCache() {
    // Allocated once and never deleted, so late users during process exit never touch a destroyed
    // mutex.
    static PasswordCache* cache = new PasswordCache;  // lives until the process ends
    return *cache;
}

}  // namespace

bool lookupCachedSslPassword(const wxString& path, std::string& password) {
    PasswordCache& cache = passwordCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.entries.find(path);
    if (found == cache.entries.end()) {
        return false;
    }
    password = found->second;
    return true;
}

void storeCachedSslPassword(const wxString& path, const std::string& password) {
    PasswordCache& cache = passwordCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // operator[] inserts or overwrites, so a later password for a path replaces the earlier one.
    cache.entries[path] = password;
}

PendingExchanges& sslPasswordExchanges() {
    static PendingExchanges* exchanges = new PendingExchanges;
    return *exchanges;
}

void answerSslPasswordRequest(wxThreadEvent& event) {
    GetPasswordPayload payload;
    if (!readPayload(event, payload, "GetPasswordPayload")) {
        return;
    }
    wxLogMessage("Unable to get password with no GUI");
    // Only a payload carrying an exchange is answered, with the empty string.
    if (payload.exchange) {
        payload.exchange->complete(wxString());
    }
}

}  // namespace kt
