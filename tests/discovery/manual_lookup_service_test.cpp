/*
 * Tests the manual lookup service. It reads comma-separated host:port entries from the
 * /Settings/ManualHubs setting of an in-memory application and reports each usable one as a found
 * server. FoundRecorder listens for ID_SERVER_FOUND while alive and turns each payload's transport
 * into a comparable Found. Adding and removing entries go through ID_MANUAL_HUB_ADD and
 * ID_MANUAL_HUB_REMOVE events, and the tests check the stored setting and its write count. Further
 * tests cover the delayed first connect and the list helpers isPortInList and splitList.
 */
#include "discovery/manual_lookup_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/host_port_list.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/lookup_records.h"
#include "link/tcp_transport.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

struct Found {
    std::string host;
    int port;
    bool tls;
    std::string key;
    bool operator==(const Found& o) const {
        return host == o.host && port == o.port && tls == o.tls && key == o.key;
    }
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.host << ":" << f.port << (f.tls ? " tls" : "") << " key=" << f.key;
}

// Collects the servers reported while it is alive.
struct FoundRecorder {
    FoundRecorder() { bindAppEvent(ID_SERVER_FOUND, &FoundRecorder::handle, this); }
    ~FoundRecorder() { unbindAppEvent(ID_SERVER_FOUND, &FoundRecorder::handle, this); }
    void handle(wxThreadEvent& event) {
        LookupStateChangePayload payload;
        // Payloads without a transport are ignored, so only dialable servers are recorded.
        if (readPayload(event, payload) && payload.transport) {
            found.push_back({payload.transport->getHost().utf8_string(),
                             payload.transport->getPort(), payload.transport->useSSL(),
                             payload.key.utf8_string()});
        }
    }
    std::vector<Found> found;
};

struct Fixture {
    // The SSL port setting is stored only when one is given; without it the tables expect port
    // 17601 to be reported as TLS.
    explicit Fixture(const wxString& list, const wxString& sslPorts = "")
        : app(sslPorts.empty() ? std::map<wxString, wxString>{{"/Settings/ManualHubs", list}}
                               : std::map<wxString, wxString>{{"/Settings/ManualHubs", list},
                                                              {"/General/SSLPort", sslPorts}}),
          service(&app) {}
    // Unbinding keeps events posted by later tests from reaching a destroyed service.
    ~Fixture() { service.unbindEvents(); }
    test::MemoryApplication app;
    ManualLookupService service;
    // Declared last, so it is built after the service and destroyed before it.
    FoundRecorder recorder;
};

struct ConnectCase {
    const char* list;
    std::vector<Found> expected;
};

class ConnectManualHubs : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectManualHubs, ReportsEveryUsableEntry) {
    Fixture f(GetParam().list);
    f.service.connectManualHubs();
    test::drainEvents();
    EXPECT_EQ(f.recorder.found, GetParam().expected);
    EXPECT_EQ(f.app.writes(), 0);  // connecting never rewrites the list
}

// Empty items are skipped. A port must be all digits, so host:x1, 17602x, an empty port and an
// entry without a colon are dropped. An unbracketed IPv6 host splits at its last colon. Brackets
// leave the host but stay in the key. A space before the port is accepted and kept in the key,
// while a trailing space rejects the entry.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectManualHubs,
    ::testing::Values(ConnectCase{"a:17602,,b:17601",
                                  {{"a", 17602, false, "a:17602"}, {"b", 17601, true, "b:17601"}}},
                      ConnectCase{"host,host:x1,host:17602x,h:", {}},
                      ConnectCase{"::1:17602", {{"::1", 17602, false, "::1:17602"}}},
                      ConnectCase{"[::1]:7575,[FE80::1]:17601",
                                  {{"::1", 7575, false, "[::1]:7575"},
                                   {"FE80::1", 17601, true, "[FE80::1]:17601"}}},
                      ConnectCase{"h: 17602,h:17603 ", {{"h", 17602, false, "h: 17602"}}},
                      ConnectCase{"abcdefghij-klmnopqrstu,Mixed:1",
                                  {{"Mixed", 1, false, "Mixed:1"}}},
                      ConnectCase{"", {}}));

TEST(ManualHubs, SslPortsComeFromTheirSetting) {
    // Items in the SSL setting count even with leading spaces, and an invalid item is skipped.
    // Port 3 is not TLS because the trailing space makes its item fail.
    Fixture f("a:1,b:2,c:3", " 2,x,3 ");
    f.service.connectManualHubs();
    test::drainEvents();
    EXPECT_EQ(f.recorder.found,
              (std::vector<Found>{
                  {"a", 1, false, "a:1"}, {"b", 2, true, "b:2"}, {"c", 3, false, "c:3"}}));
}

// Posts a host/port payload and drains the queue so its handlers have run before the checks.
void post(AppEventId id, const wxString& host, int port) {
    HostPortPayload payload;
    payload.host = host;
    payload.port = port;
    postAppEvent(id, payload);
    test::drainEvents();
}

struct AddCase {
    const char* stored;
    const char* host;
    int port;
    const char* expectedList;  // "<missing>" when nothing may be written
    std::vector<Found> expectedFound;
};

class AddManualHub : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddManualHub, StoresOnceAndConnects) {
    const AddCase& c = GetParam();
    test::MemoryApplication app(
        c.stored == nullptr ? std::map<wxString, wxString>{}
                            : std::map<wxString, wxString>{{"/Settings/ManualHubs", c.stored}});
    ManualLookupService service(&app);
    FoundRecorder recorder;
    post(ID_MANUAL_HUB_ADD, c.host, c.port);
    // Unbound before the checks so nothing later reaches this service.
    service.unbindEvents();
    EXPECT_EQ(app.setting("/Settings/ManualHubs"), c.expectedList);
    EXPECT_EQ(recorder.found, c.expectedFound);
}

// Hosts are stored lower-cased but reported as given. A duplicate matches host case-insensitively
// with the same port; it leaves the list as it was and is not reported. A different port, or a
// host that merely contains the stored text, is new. An empty host or a port outside 1..65535 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AddManualHub,
    ::testing::Values(
        AddCase{nullptr, "Host", 17602, "host:17602", {{"Host", 17602, false, "host:17602"}}},
        AddCase{"", "a", 17601, "a:17601", {{"a", 17601, true, "a:17601"}}},
        // An entry that merely contains the new one's text is another server.
        AddCase{"mynas:17602",
                "nas",
                17602,
                "mynas:17602,nas:17602",
                {{"nas", 17602, false, "nas:17602"}}},
        AddCase{"a:17602", "a", 1, "a:17602,a:1", {{"a", 1, false, "a:1"}}},
        // The same server in another case is a duplicate.
        AddCase{"x:1,NAS:17602", "nas", 17602, "x:1,NAS:17602", {}},
        AddCase{"[::1]:7575", "[::1]", 7575, "[::1]:7575", {}},
        AddCase{nullptr, "[::1]", 7575, "[::1]:7575", {{"::1", 7575, false, "[::1]:7575"}}},
        // Refused: nothing stored, nothing connected.
        AddCase{nullptr, "", 17602, "<missing>", {}}, AddCase{nullptr, "h", 0, "<missing>", {}},
        AddCase{nullptr, "h", 65536, "<missing>", {}}, AddCase{nullptr, "h", -1, "<missing>", {}}));

struct RemoveCase {
    const char* stored;
    const char* host;
    int port;
    const char* expectedList;
    bool written;
};

class RemoveManualHub : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveManualHub, RemovesEqualEntriesAndPassesTheEventOn) {
    const RemoveCase& c = GetParam();
    test::MemoryApplication app(std::map<wxString, wxString>{{"/Settings/ManualHubs", c.stored}});
    ManualLookupService service(&app);
    // Bound before the service's own handler would be too late: bind after, so it runs first,
    // then check the event still reaches an older binding.
    struct Older {
        int calls = 0;
        void handle(wxThreadEvent&) { ++calls; }
    } older;
    // Only `bound`, created after Older's binding, handles the removal; the earlier service must
    // not also act on it.
    service.unbindEvents();
    bindAppEvent(ID_MANUAL_HUB_REMOVE, &Older::handle, &older);
    ManualLookupService bound(&app);
    post(ID_MANUAL_HUB_REMOVE, c.host, c.port);
    bound.unbindEvents();
    unbindAppEvent(ID_MANUAL_HUB_REMOVE, &Older::handle, &older);
    EXPECT_EQ(app.setting("/Settings/ManualHubs"), c.expectedList);
    // A removal that matches nothing must not write the setting at all.
    EXPECT_EQ(app.writes() > 0, c.written);
    EXPECT_EQ(older.calls, 1);
}

// Removal matches the host case-insensitively and the port exactly. It drops every equal entry and
// any empty items, and it still writes when the list ends up empty.
INSTANTIATE_TEST_SUITE_P(Table, RemoveManualHub,
                         ::testing::Values(RemoveCase{"a:1,b:2,c:3", "b", 2, "a:1,c:3", true},
                                           RemoveCase{"a:1,b:2,a:1", "a", 1, "b:2", true},
                                           RemoveCase{"b:2", "a", 1, "b:2", false},
                                           RemoveCase{"a:17602", "a", 1, "a:17602", false},
                                           RemoveCase{"a:1", "a", 1, "", true},
                                           RemoveCase{"A:1,,b:2", "a", 1, "b:2", true}));

TEST(ManualHubs, FirstConnectComesAboutOneSecondAfterCreation) {
    Fixture f("h:5");
    const auto begin = std::chrono::steady_clock::now();
    // The report arrives only through drained events, so the loop drains every 20 ms, for at most
    // five seconds, until the recorder sees the entry.
    ManualLookupService::scheduleFirstConnect();
    while (f.recorder.found.empty() &&
           std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
        test::drainEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(f.recorder.found.size(), 1u);
    // 950 ms rather than a full second leaves room for timer imprecision.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
}

// An item matches only when it is the port's digits, optionally after leading spaces. Trailing
// spaces or other characters reject it, and an empty list matches nothing.
TEST(HostPortList, PortInList) {
    EXPECT_TRUE(isPortInList(17601, "17601"));
    EXPECT_TRUE(isPortInList(17601, " 17601"));
    EXPECT_FALSE(isPortInList(17601, "17601 "));
    EXPECT_TRUE(isPortInList(17601, "x,,17601"));
    EXPECT_FALSE(isPortInList(17601, ""));
    EXPECT_FALSE(isPortInList(1, "01x"));
}

TEST(HostPortList, SplitKeepsInnerEmptyEntriesOnly) {
    // A trailing empty item is dropped but an inner one is kept: "a,,b," gives three items and an
    // empty string gives none.
    EXPECT_EQ(splitList("a,,b,").size(), 3u);
    EXPECT_TRUE(splitList("").empty());
}

}  // namespace
}  // namespace kt
