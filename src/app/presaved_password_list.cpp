/*
 * Keeps stored device passwords as one comma-separated list of alternating key and password
 * tokens, such as "a.1,pw,b.2,x", with keys made by presavedPasswordKey. Each operation splits the
 * list into tokens, finds the first pair with a matching key, and joins the tokens again.
 */
#include "app/presaved_password_list.h"

#include <wx/tokenzr.h>

#include <algorithm>
#include <vector>

namespace kt {

namespace {

std::vector<wxString> tokensOf(const wxString& list) {
    std::vector<wxString> tokens;
    // Empty tokens are kept so that an empty password holds its place: "k,,j,p" gives k, "", j, p.
    wxStringTokenizer tokenizer(list, ",", wxTOKEN_RET_EMPTY);
    while (tokenizer.HasMoreTokens()) {
        tokens.push_back(tokenizer.GetNextToken());
    }
    return tokens;
}

wxString joined(const std::vector<wxString>& tokens) {
    wxString list;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i != 0) {
            list += ",";
        }
        list += tokens[i];
    }
    return list;
}

// The index of the key token of the first pair of `key`, or the token count when none.
size_t findKey(const std::vector<wxString>& tokens, const wxString& key) {
    // Steps by two so that only key positions are compared; a password equal to a key is never
    // matched.
    for (size_t i = 0; i < tokens.size(); i += 2) {
        if (tokens[i] == key) {
            return i;
        }
    }
    return tokens.size();
}

}  // namespace

wxString presavedPasswordKey(const wxString& qualifiedServer, uint32_t address) {
    return qualifiedServer + wxString::Format(".%u", address);
}

bool findPresavedPasswordIn(const wxString& list, const wxString& key, wxString& password) {
    const std::vector<wxString> tokens = tokensOf(list);
    const size_t at = findKey(tokens, key);
    if (at == tokens.size()) {
        return false;
    }
    // A key that is the last token has no password token after it; it counts as found, with an
    // empty password.
    password = at + 1 < tokens.size() ? tokens[at + 1] : wxString();
    return true;
}

wxString withPresavedPassword(const wxString& list, const wxString& key, const wxString& password) {
    std::vector<wxString> tokens = tokensOf(list);
    const size_t at = findKey(tokens, key);
    if (at < tokens.size()) {
        if (at + 1 < tokens.size()) {
            tokens[at + 1] = password;
        } else {
            tokens.push_back(password);
        }
        return joined(tokens);
    }
    // An odd count means the last key lacks its password; padding keeps the new key at an even
    // index: "a,p,b" becomes "a,p,b,,k,pw".
    if (tokens.size() % 2 != 0) {
        tokens.push_back(wxString());  // the last key's empty password, written out
    }
    tokens.push_back(key);
    tokens.push_back(password);
    return joined(tokens);
}

wxString withoutPresavedPassword(const wxString& list, const wxString& key, bool& removed) {
    std::vector<wxString> tokens = tokensOf(list);
    const size_t at = findKey(tokens, key);
    removed = at < tokens.size();
    if (!removed) {
        return list;
    }
    // The min covers a key at the end with no password, which removes only that one token.
    tokens.erase(tokens.begin() + at, tokens.begin() + std::min(at + 2, tokens.size()));
    return joined(tokens);
}

}  // namespace kt
