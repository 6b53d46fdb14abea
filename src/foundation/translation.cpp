#include "foundation/translation.h"

#include <mutex>

#include "foundation/embedded_resources.h"

namespace kt {

namespace {

// Constructed on first use so that a static initialiser in any other file may already translate;
// never destroyed, so that a thread still running at exit cannot see a dead table.
const wxString& languageText() {
    static const wxString* const text = new wxString(getEmbeddedResource("language.txt"));
    return *text;
}

// Decode the table before main, while only the main thread exists.
[[maybe_unused]] const bool languageTextDecoded = !languageText().empty();

struct LanguageCode {
    std::mutex mutex;
    wxString code;
};

LanguageCode& languageCode() {
    static LanguageCode* const state = new LanguageCode;
    return *state;
}

}  // namespace

wxString translateFrom(const wxString& table, const wxString& language, const wxString& key) {
    const size_t section = table.find(language);
    if (section == wxString::npos) {
        return key;
    }
    // The tab keeps a key from matching a longer key that begins with it.
    const size_t entry = table.find(wxS("\n") + key + wxS("\t"), section);
    if (entry == wxString::npos) {
        return key;
    }
    const size_t equals = table.find(wxS('='), entry);
    if (equals == wxString::npos) {
        return key;
    }
    const size_t end = table.find(wxS('\n'), equals);
    if (end == wxString::npos) {
        return key;
    }
    wxString text = table.substr(equals + 1, end - equals - 1);
    text.Replace(wxS("\\n"), wxS("\n"));
    return text;
}

wxString translateString(const wxString& key) {
    return translateFrom(languageText(), currentLanguage(), key);
}

bool isLanguageInTable(const wxString& code) {
    return languageText().find(code) != wxString::npos;
}

void setCurrentLanguage(const wxString& code) {
    LanguageCode& state = languageCode();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.code = code;
}

wxString currentLanguage() {
    LanguageCode& state = languageCode();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.code;
}

}  // namespace kt
