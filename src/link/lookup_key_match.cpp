#include "link/lookup_key_match.h"

namespace kt {

namespace {

bool sameAddress(const ReportedServer& reported, const KnownServer& known) {
    if (reported.port == known.port && reported.host.CmpNoCase(known.host) == 0) {
        return true;
    }
    // A server connecting back comes from a port of the moment: its address is the host alone.
    return reported.kind == LookupKeyKind::connectBack &&
           known.kind == LookupKeyKind::connectBack && !known.loggedIn && reported.key == known.key;
}

bool sameSerial(const ReportedServer& reported, const KnownServer& known) {
    if (reported.kind != LookupKeyKind::serial) {
        return false;
    }
    if (known.loggedIn) {
        return known.helloSerial == reported.key;
    }
    return known.kind == LookupKeyKind::serial && known.key == reported.key;
}

}  // namespace

ServerMatch matchReportedServer(const ReportedServer& reported, const KnownServer& known) {
    if (sameAddress(reported, known)) {
        return ServerMatch::address;
    }
    return sameSerial(reported, known) ? ServerMatch::serial : ServerMatch::none;
}

}  // namespace kt
