/*
 * Checks the built-in language table and the lookups that read it. The test parses the embedded
 * "language.txt" on its own: blank lines separate sections, each section starts with a code line,
 * and each entry is a key, tabs and an '=' followed by the text. It checks the table's layout
 * against that parse, then compares translateString against the parse and against fixed expected
 * texts. It also runs translateFrom on small hand-made tables. The Translation fixture saves and
 * restores the current language around every test that changes it; other tests look at lookups
 * made before main and lookups made during language switches.
 */
#include "foundation/translation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/embedded_resources.h"

namespace kt {
namespace {

// Taken by static initialisation of this file, whose order relative to the translation code is
// unspecified: the table must already be usable and the language still unset.
const wxString kLanguageBeforeMain = currentLanguage();
// Checked by TranslationBeforeMain: while no language is set, the lookup must already give the
// first section's English text.
const wxString kTranslatedBeforeMain = translateString("NOT_AUTHORIZED");

// Section codes in the order the table must hold them. The first, EN-US, is the section that
// parseSections().front() returns and that the other tests treat as English.
const char* const kCodes[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Every key of the table, in table order; a server may send any of them.
const std::vector<std::string> kKeys = {
    "AUTO_FIND_HUBS_MENU_ITEM",
    "SPECIFY_HUBS_MENU_ITEM",
    "AUTOUSE_ALL_DEVICES_MENU_ITEM",
    "START_MINIMIZED_MENU_ITEM",
    "ALWAYS_ON_TOP_MENU_ITEM",
    "SYSTEM_MESSAGES_MENU_ITEM",
    "INSTALL_SERVICE_TEXT",
    "UNINSTALL_SERVICE_TEXT",
    "DEBUG_MODE_MENU_ITEM",
    "SETTINGS_MENU_ITEM",
    "ABOUT_MENU_ITEM",
    "EXIT_MENU_ITEM",
    "SETTINGS_DIALOG_TITLE",
    "AUTO_USE_DEVICES_ON_HUB_MENU_ITEM",
    "USE_DEVICES_ON_HUB_MENU_ITEM",
    "RENAME_SERVER_MENU_ITEM",
    "REVERSE_CLIENTS_MENU_ITEM",
    "PROPERTIES_MENU_ITEM",
    "USE_MENU_ITEM",
    "STOP_USING_MENU_ITEM",
    "DEVICE_IN_USE_MENU_ITEM",
    "DISCONNECT_USER_MENU_ITEM",
    "AUTO_USE_DEVICE_MENU_ITEM",
    "AUTO_USE_PORT_MENU_ITEM",
    "AUTO_USE_DEVICE_PORT_MENU_ITEM",
    "RENAME_DEVICE_MENU_ITEM",
    "IGNORE_DEVICE_MENU_ITEM",
    "CUSTOM_EVENT_HANDLER_MENU_ITEM",
    "HOTKEYS_EVENT_HANDLER_MENU_ITEM",
    "ABOUT_DIALOG_TITLE",
    "CLOSE_BUTTON_LABEL",
    "STATISTICS_BUTTON_LABEL",
    "SPECIFY_HUBS_DIALOG_TITLE",
    "HUBS_TAB_TITLE",
    "HOTKEYS_DIALOG_TITLE",
    "ADD_BUTTON_LABEL",
    "REMOVE_BUTTON_LABEL",
    "SPECIFY_HUBS_ADVANCED_TAB_LABEL",
    "SPECIFY_HUBS_ENABLE_REVERSE_LABEL",
    "SPECIFY_HUBS_ENABLE_SSL_REVERSE_LABEL",
    "SPECIFY_REVERSE_CLIENTS_DIALOG_TITLE",
    "SYSTEM_MESSAGES_DIALOG_TITLE",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL",
    "COPY_TO_CLIPBOARD_BUTTON_LABEL",
    "OK_BUTTON_LABEL",
    "CANCEL_BUTTON_LABEL",
    "SAVE_PASSWORD_LABEL",
    "DEVICE_PROPERTIES_DIALOG_TITLE",
    "DEVICE_PROPERTIES_NAME_LABEL",
    "DEVICE_PROPERTIES_VENDOR_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_LABEL",
    "DEVICE_PROPERTIES_VENDOR_ID_LABEL",
    "DEVICE_PROPERTIES_PRODUCT_ID_LABEL",
    "DEVICE_PROPERTIES_SERIAL_LABEL",
    "DEVICE_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_DIALOG_TITLE",
    "SERVER_PROPERTIES_NAME_LABEL",
    "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_ADDRESS_LABEL",
    "SERVER_PROPERTIES_CONNECTED_FOR_LABEL",
    "SERVER_PROPERTIES_CONNECTION_ID_LABEL",
    "SERVER_PROPERTIES_SERIAL_NUMBER_LABEL",
    "SERVER_PROPERTIES_SERVER_NET_INT_LABEL",
    "SERVER_PROPERTIES_STATE_LABEL",
    "SERVER_PROPERTIES_FARREACH_LABEL",
    "IGNORE_DEVICE_QUESTION",
    "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
    "AUTO_USE_OFF_FOR_DEVICE_PORT",
    "AUTO_USE_OFF_FOR_DEVICE",
    "AUTO_USE_OFF_FOR_PORT",
    "AUTO_USE_OFF_FOR_HUB",
    "AUTO_USE_OFF",
    "ERROR_USING_DEVICE",
    "NOT_AUTHORIZED",
    "UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
    "QUIT_WHILE_USING_MSG",
    "INSTALL_SERVICE_BUSY_USING_MSG",
    "LOG_REDIRECTED_MSG",
    "LOGFILE_OPEN_ERROR_MSG",
    "TREE_ROOT_LABEL",
    "STOP_USING_BEFORE_IGNORE_MSG",
    "CHECKING_FOR_UPDATES_MSG",
    "CLIENT_UPDATE_AVAILABLE",
    "YOU_HAVE_LATEST_CLIENT_MSG",
    "ERROR_CHECKING_FOR_UPDATE",
    "PLEASE_ENTER_NICKNAME_FOR_DEVICE",
    "NICKNAME_COMMA_ERROR",
    "RENAME_SERVER_MSG",
    "YOU_ARE_USING_THIS_DEVICE",
    "DEVICE_INUSE_ELSEWHERE",
    "NO_ONE_IS_USING_THIS_DEVICE",
    "ENTER_PASSWORD",
    "CONNECTING_HUB",
    "FAILED_TO_OPEN_CLIPBOARD",
    "GET_HUB_TO_ADD",
    "PLEASE_SELECT_BEFORE_DELETE",
    "GET_SSL_PASSWORD",
    "SHOW_MENU_ITEM",
    "HOTKEY_TO_USE",
    "HOTKEY_TO_STOP_USING",
    "BROWSE_FOR_FILE",
    "AUTOFIND_BONJOUR_INSTALL_QUESTION",
    "SERVICE_INSTALL_SUCCESS",
    "SUCCESS_REMOVE_SERVICE",
    "RENAME_LINK",
    "LATENCY_LINK",
    "ENABLE_LINK",
    "DISABLE_LINK",
    "LATENCY_GRAPH_TITLE",
    "LATENCY_NOW",
    "LATENCY_NSEC_AGO",
    "SECS_LABEL",
    "SAVE_BUTTON_LABEL",
    "RESTORE_DEFAULT_SETTINGS",
    "FARREACH_IS_DISABLED",
    "FARREACH_UNAVAILABLE_FROM_SERVER",
    "CLIENT_CERTIFICATE_FILE",
    "CERTIFICATE_AUTHORITY_FILE",
    "AUTOUSE_TAB_HEADING",
    "QUALIFY_AUTOUSE_BY_SERVER_NAME",
    "QUALIFY_AUTOUSE_BY_NETWORK_INTERFACE",
    "AUTOUSE_DELAY",
    "AUTOUSE_RETRY_DELAY",
    "PING_TAB_HEADING",
    "SERVER_PING_PERIOD",
    "SERVER_PING_TIMEOUT",
    "TRANSPORT_TAB_HEADING",
    "COMPRESSION_THRESHOLD",
    "BYTES_LABEL",
    "LOOKUP_TAB_HEADING",
    "LOOK_FOR_SERVERS_EVERY",
    "LISTEN_FOR_SERVERS_FOR",
    "WAIT_FOR_RESOLUTION_FOR",
    "DEFAULTS_TAB_HEADING",
    "OR_AN_FARREACH_ADDRESS",
    "AUTOFIND_UNAVAILABLE_MESSAGE",
    "PLEASE_WAIT_SEARCHING_HUBS",
    "HOTKEYS_NONE",
    "ASK_FOR_REVERSE_CLIENT",
    "SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG",
    "IGNORE_ALL_BUTTON_LABEL",
    "IGNORE_JUST_THIS_BUTTON_LABEL",
    "IN_USE_BY_AT",
    "IN_USE_BY_YOU",
    "IN_USE_ELSEWHERE",
    "LANGUAGE_TAB_HEADING",
    "LANGUAGE_SIZER_HEADING",
    "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION",
    "SAVE_SETTINGS_RESTART_QUESTION",
    "IGNORED_DEVICES_LABEL",
    "MANAGE_IGNORED_DEVICES_LINK_LABEL",
    "MANAGE_IGNORES_DIALOG_TITLE",
    "MANAGE_IGNORES_COLUMN_HEADINGS",
    "UNIGNORE_BUTTON_LABEL",
    "KICK_DEVICE_USER_QUESTION",
    "USERNAME_LABEL",
    "PASSWORD_LABEL",
    "INSUFFICIENT_PERMISSIONS_MSG",
    "SSL_PORT_LABEL",
    "YES_BUTTON_LABEL",
    "NO_BUTTON_LABEL",
    "YES_NEVER_PROMPT_BUTTON_LABEL",
    "LOG_TO_FILE_LABEL",
    "LOGGING_DATA_TO",
};

// The two keys that the ZH-CN section does not have.
const char* const kMissingInChinese[] = {"SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
                                         "INSTALL_SERVICE_BUSY_USING_MSG"};

// One parsed table line; the key is everything before the first tab.
struct Entry {
    std::string key;
    std::string text;  // as stored, escapes unexpanded
};

// One language of the table; code is the first line of its blank-line-separated chunk.
struct Section {
    std::string code;
    std::vector<std::string> lines;  // entry lines, after the code line
    std::vector<Entry> entries;
};

// An empty result is what the layout test reports as a missing or non-UTF-8 resource.
std::string tableText() {
    return getEmbeddedResource("language.txt").utf8_string();
}

// Keeps empty parts. For example split("a\n\nb\n\n", "\n\n") gives {"a", "b", ""}. Text without
// the separator, including empty text, comes back as one part.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos;) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Sections as separated by an empty line; the final line feed is dropped first.
std::vector<Section> parseSections(std::string text) {
    // Without this, the line feed ending the last section would split off an empty last line, and
    // that line would become an entry with an empty key.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::vector<Section> sections;
    for (const std::string& chunk : split(text, "\n\n")) {
        std::vector<std::string> lines = split(chunk, "\n");
        Section section;
        // split returns at least one part, so front() exists even for an empty chunk.
        section.code = lines.front();
        section.lines.assign(lines.begin() + 1, lines.end());
        for (const std::string& line : section.lines) {
            // A line with no '=' gets an empty text. A line with no tab keeps the whole line as
            // its key, because substr(0, npos) runs to the end.
            const size_t equals = line.find('=');
            // "HOTKEYS_NONE\t\t  =(aucun)" gives key "HOTKEYS_NONE" and text "(aucun)". The blanks
            // before '=' belong to neither part.
            section.entries.push_back({line.substr(0, line.find('\t')),
                                       equals == std::string::npos ? "" : line.substr(equals + 1)});
        }
        sections.push_back(section);
    }
    return sections;
}

// Turns each two-character backslash-n into a line feed and leaves other escapes such as
// backslash-t literal. Stepping past the inserted character makes "a\\n\\nb" become "a\n\nb".
std::string expandLineBreaks(std::string text) {
    for (size_t at = 0; (at = text.find("\\n", at)) != std::string::npos; ++at) {
        text.replace(at, 2, "\n");
    }
    return text;
}

// Returns std::string so that results can be compared with UTF-8 literals.
std::string translated(const char* key) {
    return translateString(key).utf8_string();
}

// Restoring the language in TearDown keeps a language set by one test from changing the lookups of
// the tests that run after it.
class Translation : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = currentLanguage(); }
    void TearDown() override { setCurrentLanguage(saved_); }

  private:
    wxString saved_;
};

// --- Layout of the built-in table -------------------------------------------------------------

TEST(LanguageTable, LineFeedsOnlyAndFinalLineFeed) {
    const std::string text = tableText();
    ASSERT_FALSE(text.empty()) << "language.txt missing or not valid UTF-8";
    // The table must use line feeds only; a carriage return would stay at the end of every key
    // text and of every code line.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(LanguageTable, SevenSectionsInOrderEachCodeOnce) {
    const std::string text = tableText();
    const std::vector<Section> sections = parseSections(text);
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of kCodes.
    ASSERT_EQ(sections.size(), std::size(kCodes));
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].code, kCodes[i]);
        // find equals rfind only when the code occurs exactly once anywhere in the text, keys and
        // texts included. This matters because a lookup finds a code as a substring, as the "DE"
        // cases show.
        EXPECT_EQ(text.find(kCodes[i]), text.rfind(kCodes[i])) << kCodes[i] << " occurs twice";
    }
}

TEST(LanguageTable, EveryLineIsAnEntry) {
    // regex_match must cover the whole line: an upper-case key, one or more tabs, optional spaces,
    // then '=' and any text.
    const std::regex entryShape("[A-Z0-9_]+\t+ *=.*");
    for (const Section& section : parseSections(tableText())) {
        for (const std::string& line : section.lines) {
            EXPECT_TRUE(std::regex_match(line, entryShape)) << section.code << ": " << line;
        }
    }
}

TEST(LanguageTable, EverySectionHasTheSameKeysInOrder) {
    for (const Section& section : parseSections(tableText())) {
        std::vector<std::string> expected = kKeys;
        // Each name in kMissingInChinese must be in kKeys, because erase needs an iterator to a
        // real element and find returns end() for a name it does not hold.
        if (section.code == "ZH-CN") {
            for (const char* missing : kMissingInChinese) {
                expected.erase(std::find(expected.begin(), expected.end(), missing));
            }
        }
        std::vector<std::string> keys;
        for (const Entry& entry : section.entries) {
            keys.push_back(entry.key);
        }
        EXPECT_EQ(keys, expected) << section.code;
    }
}

// Callers fill the texts with printf-style formatting, so a translation must carry the same
// conversions in the same order as the English text.
TEST(LanguageTable, TranslationsKeepTheFormatConversions) {
    // A percent sign, optional flags, width and precision, then a letter or a second percent. For
    // example "%s", "%-5d" and "%%" each count as one conversion.
    const std::regex conversion("%[-+ #0-9.]*[a-zA-Z%]");
    const auto conversionsOf = [&](const std::string& text) {
        std::vector<std::string> found;
        for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
            found.push_back(it->str());
        }
        return found;
    };
    const std::vector<Section> sections = parseSections(tableText());
    ASSERT_FALSE(sections.empty());
    // The conversions of each English entry serve as the reference for every section, the English
    // section included.
    std::map<std::string, std::vector<std::string>> english;
    for (const Entry& entry : sections.front().entries) {
        english[entry.key] = conversionsOf(entry.text);
    }
    for (const Section& section : sections) {
        for (const Entry& entry : section.entries) {
            // operator[] gives an empty list for a key that English lacks, so such an entry passes
            // only if its text has no conversions.
            EXPECT_EQ(conversionsOf(entry.text), english[entry.key])
                << section.code << " " << entry.key;
        }
    }
}

// --- Lookups -------------------------------------------------------------------------------------

struct EnglishText {
    // A lookup key of the table.
    const char* key;
    // Line breaks are written as backslash-n, as the table stores them.
    const char* stored;  // byte for byte as the table stores it
};

// The English texts that the client itself shows.
const EnglishText kClientTexts[] = {
    {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
    {"QUIT_WHILE_USING_MSG",
     "You are currently using USB devices.\\n\\nAre you sure you want to quit?"},
    {"ERROR_USING_DEVICE", "There was a error using this device.\\n%s"},
    {"NOT_AUTHORIZED", "You are not authorized to access this device."},
    {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
     "Note, you are auto-using hub '%s' but you are not authorized to use attached device '%s'"},
    {"INSTALL_SERVICE_BUSY_USING_MSG",
     "You must stop using all USB devices before installing the client as a service"},
    {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for hubs...)"},
    {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
};

TEST_F(Translation, ClientTextsAreExactInEnglish) {
    const Section english = parseSections(tableText()).front();
    setCurrentLanguage("EN-US");
    for (const EnglishText& row : kClientTexts) {
        const auto entry = std::find_if(english.entries.begin(), english.entries.end(),
                                        [&](const Entry& e) { return e.key == row.key; });
        ASSERT_NE(entry, english.entries.end()) << row.key;
        // Checks the stored bytes first; the lookup below must return the same text with each
        // backslash-n turned into a line feed.
        EXPECT_EQ(entry->text, row.stored) << row.key;
        EXPECT_EQ(translated(row.key), expandLineBreaks(row.stored)) << row.key;
    }
}

// Keys missing from ZH-CN are not entries of that section, so this test does not check them; the
// parameterised cases do.
TEST_F(Translation, EveryEntryIsFoundInItsOwnSection) {
    for (const Section& section : parseSections(tableText())) {
        setCurrentLanguage(wxString::FromUTF8(section.code));
        for (const Entry& entry : section.entries) {
            EXPECT_EQ(translated(entry.key.c_str()), expandLineBreaks(entry.text))
                << section.code << " " << entry.key;
        }
    }
}

// title names the test instance and is all that PrintTo shows of the case.
struct LookupCase {
    const char* title;
    const char* language;
    const char* key;
    const char* expected;
};

// gtest uses this printer for the parameter, so failure messages show the title instead of raw
// pointer values.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.title;
}

// Gets the fixture's save and restore of the language for every parameterised case.
class TranslationLookup : public Translation, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(TranslationLookup, YieldsExpectedText) {
    const LookupCase& c = GetParam();
    setCurrentLanguage(wxString::FromUTF8(c.language));
    EXPECT_EQ(translated(c.key), c.expected);
}

// The last argument names each instance after its title, so the titles must be unique and valid as
// gtest names.
INSTANTIATE_TEST_SUITE_P(
    Lookups, TranslationLookup,
    ::testing::Values(
        LookupCase{"English", "EN-US", "NOT_AUTHORIZED",
                   "You are not authorized to access this device."},
        LookupCase{"Chinese", "ZH-CN", "NOT_AUTHORIZED", u8"您无权访问此设备。"},
        LookupCase{"French", "FR-FR", "NOT_AUTHORIZED",
                   u8"Vous n'êtes pas autorisé à accéder à ce périphérique."},
        LookupCase{"Russian", "RU-RU", "NOT_AUTHORIZED",
                   u8"У вас нет прав доступа к этому устройству."},
        LookupCase{"German", "DE-DE", "NOT_AUTHORIZED",
                   u8"Sie sind nicht berechtigt, auf dieses Gerät zuzugreifen."},
        LookupCase{"Italian", "IT-IT", "NOT_AUTHORIZED",
                   u8"Non sei autorizzato ad accedere a questo dispositivo."},
        LookupCase{"Spanish", "ES-AR", "NOT_AUTHORIZED",
                   u8"No tenés autorización para acceder a este dispositivo."},
        LookupCase{"LastEntryOfTable", "ES-AR", "LOGGING_DATA_TO", u8"Registrando datos en %s"},
        LookupCase{"TwoLineBreaks", "EN-US", "QUIT_WHILE_USING_MSG",
                   "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        LookupCase{"NoKeyComesBackVerbatim", "EN-US", "Line1\\nLine2 100%s", "Line1\\nLine2 100%s"},
        LookupCase{"LowerCaseKeyIsNoKey", "EN-US", "not_authorized", "not_authorized"},
        LookupCase{"EmptyKey", "EN-US", "", ""},
        LookupCase{"UnknownCode", "XX-YY", "NOT_AUTHORIZED", "NOT_AUTHORIZED"},
        LookupCase{"LowerCaseCodeIsUnknown", "en-us", "NOT_AUTHORIZED", "NOT_AUTHORIZED"},
        LookupCase{"EmptyCodeMeansFirstSection", "", "NOT_AUTHORIZED",
                   "You are not authorized to access this device."},
        LookupCase{"PrefixKeyFindsItsOwnEntry", "EN-US", "AUTO_USE_OFF", "Auto-use turned off"},
        LookupCase{"LongerKeyFindsItsOwnEntry", "EN-US", "AUTO_USE_OFF_FOR_HUB",
                   "Auto-use turned off for this hub"},
        LookupCase{"PrefixKeyInLaterSection", "FR-FR", "AUTO_USE_OFF",
                   u8"Utilisation automatique désactivée"},
        LookupCase{"MissingInChineseTakenFromFrench", "ZH-CN", "INSTALL_SERVICE_BUSY_USING_MSG",
                   u8"Vous devez cesser d'utiliser tous les périphériques USB avant d'installer "
                   u8"le client en tant que service"},
        LookupCase{"OtherMissingInChineseTakenFromFrench", "ZH-CN",
                   "SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
                   u8"Ignorer tous les périphériques de ce type, ou seulement celui-ci (d'après "
                   u8"son numéro de série) ?"},
        // "DE" first occurs inside the third English key, so the first three keys come from the
        // next section and later keys from the English one.
        LookupCase{"SubstringCodeEarlyKey", "DE", "AUTO_FIND_HUBS_MENU_ITEM", u8"自动查找集线器"},
        LookupCase{"SubstringCodeLaterKey", "DE", "NOT_AUTHORIZED",
                   "You are not authorized to access this device."},
        LookupCase{"BackslashTStaysLiteral", "EN-US", "MANAGE_IGNORES_COLUMN_HEADINGS",
                   "Hub\\tDevice\\tSerial number"},
        LookupCase{"BlanksBeforeEqualsAreNotText", "FR-FR", "HOTKEYS_NONE", "(aucun)"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.title); });

// Relies on the values that static initialisation took before any fixture set a language.
TEST(TranslationBeforeMain, UsesTheFirstSectionWhileTheLanguageIsUnset) {
    EXPECT_TRUE(kLanguageBeforeMain.empty());
    EXPECT_EQ(kTranslatedBeforeMain.utf8_string(), "You are not authorized to access this device.");
}

TEST(LanguageInTable, OnlyCodesTheTableHoldsCount) {
    // Exactly the codes whose lookups find a section: "DE" occurs inside "DE-DE"; lower case does
    // not occur at all, so its lookups return their keys.
    for (const char* code : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR", "DE"}) {
        // "DE" counts because it occurs inside "DE-DE". This agrees with the lookup cases that
        // find a section for "DE".
        EXPECT_TRUE(isLanguageInTable(code)) << code;
    }
    // Lower case and codes absent from the table are not found; lookups with them return the key,
    // as the UnknownCode cases show.
    for (const char* code : {"XX-YY", "en-us", "EN-GB"}) {
        EXPECT_FALSE(isLanguageInTable(code)) << code;
    }
}

// --- The lookup on a small table -----------------------------------------------------------------

TEST(TranslateFrom, MissesReturnTheKeyUnexpanded) {
    // A one-section table: K1's text ends with a line feed, K2's text ends at the end of the
    // table.
    const wxString table = "AA\nK1\t=one\\ntwo\nK2\t=no line end";
    EXPECT_EQ(translateFrom(table, "AA", "K1"), "one\ntwo");
    // The text must end with a line feed to count, so K2 is a miss.
    EXPECT_EQ(translateFrom(table, "AA", "K2"), "K2");  // no line feed after the text
    // A line without '=' has no text, so the lookup returns the key.
    EXPECT_EQ(translateFrom("AA\nK3\tno equals\n", "AA", "K3"), "K3");
    // With no table at all the key comes back as given, its backslash-n not expanded.
    EXPECT_EQ(translateFrom(wxString(), "", "K\\n1"), "K\\n1");  // no table at all
    // A code the table lacks returns the key.
    EXPECT_EQ(translateFrom(table, "BB", "K1"), "K1");
}

// --- Threads -------------------------------------------------------------------------------------

TEST_F(Translation, LookupsOnWorkerThreadsWhileTheLanguageIsSet) {
    const std::string english = "You are not authorized to access this device.";
    const std::string french = u8"Vous n'êtes pas autorisé à accéder à ce périphérique.";
    setCurrentLanguage("EN-US");
    std::vector<std::thread> workers;
    // One counter per worker, so no two threads write the same int; the main thread reads them
    // only after the joins.
    std::vector<int> unexpected(4, 0);
    for (int& count : unexpected) {
        workers.emplace_back([&count, &english, &french] {
            for (int i = 0; i < 300; ++i) {
                // Every result must be one of the two complete texts, whichever language is
                // current when the lookup runs.
                const std::string text = translated("NOT_AUTHORIZED");
                count += (text != english && text != french) ? 1 : 0;
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        // 300 switches that alternate between French and English and end on EN-US, since i = 299
        // is odd.
        setCurrentLanguage(i % 2 == 0 ? "FR-FR" : "EN-US");
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Zero for every worker means that no lookup returned a text other than the English or the
    // French one.
    EXPECT_EQ(unexpected, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kt
