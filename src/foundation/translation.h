// Look-up of user-visible texts by key in the built-in language table ("language.txt").
//
// The table is decoded once, before main. The current language is set once at start-up on the
// main thread; lookups may then run on any thread.
#pragma once

#include <wx/string.h>

namespace kt {

// The text of `key` in the current language with every backslash-n pair turned into a line feed,
// or `key` itself, unchanged, when the table has no such entry. Never fails. The search is a plain
// substring search over the whole table: a key that the current section lacks is taken from the
// next section after it that has it, and an empty language code means the first section.
wxString translateString(const wxString& key);

// The same lookup in `table` for `language`; translateString applies it to the built-in table.
wxString translateFrom(const wxString& table, const wxString& language, const wxString& key);

// The process-wide language code ("EN-US", "FR-FR", ...), taken as given: start-up does any
// upper-casing. Empty until start-up sets it. Both are safe from any thread.
void setCurrentLanguage(const wxString& code);
// False when `code` does not occur in the built-in table: every lookup then returns its key.
bool isLanguageInTable(const wxString& code);
wxString currentLanguage();

}  // namespace kt
