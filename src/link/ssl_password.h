// Key passwords for client certificates: the process-wide cache of passwords that unlocked a key
// file, the exchanges by which connect threads ask the main thread for one, and the console
// build's answer to that request.
//
// Passwords are secrets: nothing here logs or shows one.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <string>

#include "foundation/blocking_exchange.h"

namespace kt {

// The password that last unlocked the key file at `path`. Any thread (serialised inside).
bool lookupCachedSslPassword(const wxString& path, std::string& password);
// Adds or replaces the entry for `path`; entries live until the process ends. Any thread.
void storeCachedSslPassword(const wxString& path, const std::string& password);

// Every ID_GET_SSL_PASSWORD request in flight. The application's shutdown calls
// closeAndCancelAll() on it so that no connect thread stays blocked waiting for an answer.
PendingExchanges& sslPasswordExchanges();

// The console build's handler of ID_GET_SSL_PASSWORD (main thread): it has no way to ask the
// user, so it logs "Unable to get password with no GUI" and answers with the empty password. The
// event is not passed on.
void answerSslPasswordRequest(wxThreadEvent& event);

}  // namespace kt
