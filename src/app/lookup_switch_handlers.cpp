// The lookup switches: auto-find (both multicast DNS lookups), reverse and TLS reverse lookup.
// Each flips or clears its setting, saved at once, and starts or stops the running lookups to
// match; the stored value decides again at the next start.
#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"

namespace kt {

namespace {

constexpr char kAutoFindKey[] = "/General/AutoFind";
constexpr char kReverseLookupKey[] = "/General/ReverseLookup";
constexpr char kSslReverseLookupKey[] = "/General/SSLReverseLookup";

void controlLookups(std::initializer_list<const char*> names, int32_t op) {
    for (const char* name : names) {
        LookupStateControlEvent control;
        control.name = name;
        control.op = op;
        postAppEvent(ID_LOOKUP_STATE_CONTROL, control);
    }
}

}  // namespace

void LocalApplication::toggleLookups(const wxString& key, bool defaultValue,
                                     std::initializer_list<const char*> lookupNames) {
    const bool wasOn = configGetBool(key, defaultValue);
    configWriteBool(key, !wasOn);
    controlLookups(lookupNames,
                   wasOn ? LookupStateControlEvent::kStop : LookupStateControlEvent::kStart);
}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&) {
    toggleLookups(kAutoFindKey, autoFindDefault(), {"Bonjour", "Bonjour SSL"});
}

void LocalApplication::handleAutoFindOff(wxThreadEvent&) {
    configWriteBool(kAutoFindKey, false);
    controlLookups({"Bonjour", "Bonjour SSL"}, LookupStateControlEvent::kStop);
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&) {
    toggleLookups(kReverseLookupKey, false, {"Reverse"});
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&) {
    toggleLookups(kSslReverseLookupKey, false, {"SSLReverse"});
}

}  // namespace kt
