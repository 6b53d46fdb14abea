// Server-supplied text (server names and serials, interface names, nicknames) inside a
// configuration key. In a key "/" opens a group, a component "." or ".." moves within the tree,
// and a line break or another control character breaks the file's lines when it is written; a
// server could steer the key to another entry (a manual server list, a hook command) or damage the
// file. An "=" would end the name of a "NAME=VALUE" entry (a hook stored by CUSTOM EVENT) early.
// Each of those characters is written as "%" and two upper-case hexadecimal digits; every other
// character stays as it is, so ordinary names keep the keys they always had. Every key that holds
// such text, whether it is stored or looked up, goes through this one rule.
#pragma once

#include <wx/string.h>

namespace kt {

// Escapes "/", "=", a leading "." and control characters (below 0x20, and 0x7F). Safe to call on
// any thread.
wxString escapeConfigKeyPart(const wxString& text);

}  // namespace kt
