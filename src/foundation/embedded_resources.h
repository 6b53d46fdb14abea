// Files compiled into the program and handed out by name. Safe to call from any thread and from
// static initialisers: the file set is constant data.
#pragma once

#include <wx/string.h>

namespace kt {

// The contents of the embedded file `name` (exact, case-sensitive), decoded from UTF-8; an empty
// text when the program carries no file of that name. The build carries "language.txt".
wxString getEmbeddedResource(const wxString& name);

}  // namespace kt
