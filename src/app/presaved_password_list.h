// The stored device passwords, "/General/PresavedPasswords": tokens separated by ",", read two at
// a time as (key, password). A key is the qualified server name, "." and the device address in
// decimal; the password is stored as typed. An empty token between two commas counts, a final
// empty token after the last comma does not; a list with an odd number of tokens ends with a key
// whose password is empty. Neither token may contain ",".
//
// The list is parsed into pairs for every change: a changed password replaces the one stored
// under its key (a plain text search would leave the old pair first, or take "Hub.1,abc" for
// stored because "xHub.1,abcd" contains it).
//
// Pure functions on texts; any thread.
#pragma once

#include <wx/string.h>

#include <cstdint>

namespace kt {

// The key token of a device: "<qualified server name>.<address>".
wxString presavedPasswordKey(const wxString& qualifiedServer, uint32_t address);

// The password of the first pair whose key token equals `key` byte for byte; false when none.
bool findPresavedPasswordIn(const wxString& list, const wxString& key, wxString& password);

// `list` with the password of `key` set: the first pair of that key gets it, or a pair is added
// at the end. Neither text may contain "," (callers refuse such texts first).
wxString withPresavedPassword(const wxString& list, const wxString& key, const wxString& password);

// `list` without the first pair of `key` (and the "," that joined it); `removed` tells whether
// there was one.
wxString withoutPresavedPassword(const wxString& list, const wxString& key, bool& removed);

}  // namespace kt
