// Whole searches of LiteLookupService against a responder on loopback: the search's sockets are
// bound to 127.0.0.1 and its queries go to the responder's port, so nothing leaves this host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <wx/log.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/lite_lookup_service.h"
#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"
#include "link/transport.h"
#include "mdns_packet_builder.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::MdnsPacketBuilder;
using Bytes = std::vector<uint8_t>;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

UniqueFd boundUdpSocket() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in any = loopback(0);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Reads back the port the kernel gave a bound socket, in host order.
uint16_t portOf(int fd) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    return ntohs(own.sin_port);
}

// Like loopback() but with the IPv4 address parsed from dotted text, so other 127.x addresses on
// this host can act as distinct senders.
sockaddr_in loopbackAt(const char* address, uint16_t port) {
    sockaddr_in at = loopback(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

// Answers every query with the packets it is given, and can keep sending them on its own. The
// answers leave from its own address and port unless sendFrom() names another source.
class LoopbackResponder {
  public:
    // The thread starts in the body, after every member is built, because run() reads socket_,
    // mutex_ and the answer lists.
    LoopbackResponder() : socket_(boundUdpSocket()) {
        thread_ = std::thread([this] { run(); });
    }
    // Setting done_ makes run() leave within one 20 ms poll, so join() returns promptly.
    ~LoopbackResponder() {
        done_ = true;
        thread_.join();
    }

    uint16_t port() const { return portOf(socket_.get()); }
    // Replaces the packets sent for every later query and repeat.
    void answerWith(std::vector<Bytes> packets) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(packets);
    }
    // Answers from `address` (a loopback address), on the port queries go to or on another one.
    bool sendFrom(const char* address, bool queryPort) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in at = loopbackAt(address, queryPort ? port() : 0);
        if (!fd.valid() ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // From now on sendAnswers() sends from this socket, while queries still arrive on the
        // listening one.
        sender_ = std::move(fd);
        return true;
    }
    // Sends the answers again every `period` to every socket that asked, until destroyed.
    void repeatEvery(milliseconds period) { repeat_ = period; }
    std::vector<Bytes> queries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

  private:
    // Polls in 20 ms slices so it can notice done_ and send repeats on time; a repeat goes to
    // every recorded asker, once per query it sent.
    void run() {
        auto nextRepeat = Clock::now();
        // Bounded: the owner ends it, and no test lives longer than a minute.
        for (auto end = Clock::now() + std::chrono::seconds(60); !done_ && Clock::now() < end;) {
            pollfd wait{socket_.get(), POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0) {
                receive();
            }
            // repeat_ is read on each pass, so repeatEvery() takes effect at the next slice
            // without the lock; zero means no repeats.
            const milliseconds repeat = repeat_.load();
            if (repeat.count() > 0 && Clock::now() >= nextRepeat) {
                // The next repeat is timed from now, so a slow pass delays later repeats instead
                // of bunching them.
                nextRepeat = Clock::now() + repeat;
                std::lock_guard<std::mutex> lock(mutex_);
                for (const sockaddr_in& to : askers_) {
                    sendAnswers(to);
                }
            }
        }
    }
    // Records the query and its source, then answers at once; a failed read, such as EAGAIN on the
    // non-blocking socket, is dropped.
    void receive() {
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the n bytes read are kept, so queries() compares exactly against an expected
        // packet.
        queries_.emplace_back(buffer, buffer + n);
        askers_.push_back(from);
        sendAnswers(from);
    }
    // Called with mutex_ held, since it reads sender_ and answers_.
    void sendAnswers(const sockaddr_in& to) {
        const int from = sender_.valid() ? sender_.get() : socket_.get();
        for (const Bytes& packet : answers_) {
            ::sendto(from, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
        }
    }

    UniqueFd socket_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    // Zero means no repeats.
    std::atomic<milliseconds> repeat_{milliseconds(0)};
    // Guards sender_, answers_, queries_ and askers_, which both the test thread and run() touch.
    std::mutex mutex_;
    UniqueFd sender_;
    std::vector<Bytes> answers_;
    std::vector<Bytes> queries_;
    // The source address of every query, duplicates included, so repeats reach each socket that
    // asked.
    std::vector<sockaddr_in> askers_;
};

// The loopback interface as the link: 127.0.0.1/8 unless told otherwise.
MdnsLink loopbackLink(const char* address = "127.0.0.1", uint32_t mask = 0xFF000000,
                      unsigned index = if_nametoindex("lo")) {
    // The default index is taken per call, from lo; addAddress() takes the address in host order,
    // hence ntohl().
    MdnsLink link;
    link.interfaceIndex = index;
    link.addAddress(ntohl(loopbackAt(address, 0).sin_addr.s_addr), mask);
    return link;
}

// `sockets` loopback sockets per search, queries to the responder; or a failing interface list.
class LoopbackNetwork : public MdnsNetwork {
  public:
    LoopbackNetwork(uint16_t responderPort, int sockets, bool listingFails = false,
                    MdnsLink link = loopbackLink())
        : responderPort_(responderPort),
          sockets_(sockets),
          listingFails_(listingFails),
          link_(std::move(link)) {}
    // Appends `sockets_` sockets, each with its own copy of the link; when listing fails it
    // returns false before appending any.
    bool openClientSockets(std::vector<MdnsSocket>& sockets) override {
        if (listingFails_) {
            return false;
        }
        for (int i = 0; i < sockets_; ++i) {
            sockets.push_back(MdnsSocket{boundUdpSocket(), link_});
        }
        return true;
    }
    // Every socket's query goes to the responder, whatever the socket index.
    sockaddr_in queryDestination(int) override { return loopback(responderPort_); }

  private:
    uint16_t responderPort_;
    int sockets_;
    bool listingFails_;
    MdnsLink link_;
};

// What a found-server event carried, in a form EXPECT_EQ can compare as whole vectors.
struct Found {
    std::string host;
    int port;
    bool tls;
    std::string key;
    bool operator==(const Found& other) const {
        return host == other.host && port == other.port && tls == other.tls && key == other.key;
    }
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.host << ":" << found.port << (found.tls ? " tls" : "") << " key '"
               << found.key << "'";
}

// Collects what the services post, and the log lines, on the main thread.
class Observer : public wxEvtHandler, public wxLog {
  public:
    // Drains events left by earlier code before binding, so none is counted here, and becomes the
    // active log target, keeping the previous one to restore.
    Observer() {
        test::drainEvents();
        bindAppEvent(ID_SERVER_FOUND, &Observer::onFound, this);
        bindAppEvent(ID_LOOKUP_PROGRESS, &Observer::onProgress, this);
        previousLog_ = wxLog::SetActiveTarget(this);
    }
    // Flushes buffered log lines to this object before handing logging back, then unbinds and
    // drains the events still queued.
    ~Observer() override {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previousLog_);
        unbindAppEvent(ID_SERVER_FOUND, &Observer::onFound, this);
        unbindAppEvent(ID_LOOKUP_PROGRESS, &Observer::onProgress, this);
        test::drainEvents();
    }

    // Dispatches events until `done` holds or `limit` passed; true when it held.
    bool pumpUntil(const std::function<bool()>& done, milliseconds limit) {
        // Events and buffered log lines reach this object only when pumped on the main thread, so
        // each pass handles both before testing `done`; the 5 ms sleep keeps it from spinning.
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            wxTheApp->ProcessPendingEvents();
            wxLog::FlushActive();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
    void pumpFor(milliseconds time) {
        pumpUntil([] { return false; }, time);
    }
    // An empty progress text is the closing notice, which marks that a search ended.
    bool searchFinished() const {
        for (const wxString& text : progress) {
            if (text.empty()) {
                return true;
            }
        }
        return false;
    }
    // Counts exact matches only, so a line with extra text is not counted.
    int countLogs(const wxString& text) const {
        int count = 0;
        for (const wxString& line : logs) {
            count += line == text ? 1 : 0;
        }
        return count;
    }

    std::vector<Found> found;
    std::vector<wxString> progress;
    std::vector<wxString> logs;

  protected:
    // Every level is kept, as text only.
    void DoLogRecord(wxLogLevel, const wxString& text, const wxLogRecordInfo&) override {
        logs.push_back(text);
    }

  private:
    // Events without a payload or a transport are left out of found.
    void onFound(wxThreadEvent& event) {
        LookupStateChangePayload payload;
        if (readPayload(event, payload) && payload.transport) {
            found.push_back(Found{payload.transport->getHost().utf8_string(),
                                  payload.transport->getPort(), payload.transport->useSSL(),
                                  payload.key.utf8_string()});
        }
    }
    void onProgress(wxThreadEvent& event) { progress.push_back(event.GetString()); }

    wxLog* previousLog_ = nullptr;
};

// Stops and unbinds a service before it goes, as its owner must.
struct ServiceUnderTest {
    // The name is passed twice to the service; timeout and auto-find come from app, not from
    // options.
    ServiceUnderTest(test::MemoryApplication& app, const wxString& name, const wxString& type,
                     std::shared_ptr<MdnsNetwork> network, bool preferIPv6 = false,
                     bool autoFindDefault = true) {
        LiteLookupOptions options;
        options.preferIPv6 = preferIPv6;
        options.autoFindDefault = autoFindDefault;
        options.network = std::move(network);
        service = std::make_unique<LiteLookupService>(&app, name, name, type, options);
    }
    // stop() comes before unbindEvents() so the search ends while its handlers are still bound.
    ~ServiceUnderTest() {
        service->stop();
        service->unbindEvents();
    }
    LiteLookupService* operator->() { return service.get(); }
    std::unique_ptr<LiteLookupService> service;
};

// The timeout is whole seconds as text; an empty autoFind leaves /General/AutoFind unset, so the
// service falls back on its autoFindDefault option.
test::MemoryApplication appWith(const wxString& timeout, const wxString& autoFind = "1") {
    std::map<wxString, wxString> settings = {{"/General/BonjourLookupTimeout", timeout}};
    if (!autoFind.empty()) {
        settings["/General/AutoFind"] = autoFind;
    }
    return test::MemoryApplication(settings);
}

// Four answers and no question: an A, an AAAA, an SRV on port 17602 and a TXT whose single string
// is the key.
Bytes serverAnswer(const std::string& key) {
    MdnsPacketBuilder b;
    b.header(0, 4).a("box.local", {192, 0, 2, 7});
    b.aaaa("box.local", {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    b.srv("box._ktusb._tcp.local", 17602);
    return b.txt("box._ktusb._tcp.local", {key}).bytes();
}

// The exact query expected for _ktusb._tcp from a socket not on port 5353; the same bytes
// mdns_packet_test expects from buildMdnsQuery.
const Bytes kPlainQuery = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x06, '_',  'k',  't',  'u',  's',  'b',  0x04, '_',  't',  'c',  'p',
                           0x05, 'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x0c, 0x80, 0x01};

class MdnsSearch : public ::testing::Test {
  protected:
    // firstLookupPending() persists between tests, so each one starts with the closing notice
    // still owed.
    void SetUp() override { firstLookupPending() = true; }
    // Declared before observer, so the observer goes first and the responder's thread is joined
    // last, after each test's services are gone.
    LoopbackResponder responder;
    Observer observer;
};

// Two sockets mean two queries, each answered, so the same server is reported twice, while the on
// line is logged once per search, not per socket.
TEST_F(MdnsSearch, QueriesOncePerSocketAndReportsEachAnswer) {
    responder.answerWith({serverAnswer("SER-1")});
    auto app = appWith("1");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 2));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));

    EXPECT_EQ(responder.queries(), (std::vector<Bytes>{kPlainQuery, kPlainQuery}));
    EXPECT_EQ(observer.found, (std::vector<Found>{{"192.0.2.7", 17602, false, "SER-1"},
                                                  {"192.0.2.7", 17602, false, "SER-1"}}));
    EXPECT_EQ(observer.countLogs("Auto-find (Bonjour) on"), 1);
}

// The TLS type makes a 39-byte query (a 10-character first label instead of 6), its transport is
// TLS, and with preferIPv6 the AAAA record's fd00::9 wins over the A record.
TEST_F(MdnsSearch, TlsServiceReportsTlsTransportsAndPreferIpv6TakesTheAaaaRecord) {
    responder.answerWith({serverAnswer("SER-SSL")});
    auto app = appWith("1");
    ServiceUnderTest secure(app, "Bonjour SSL", "_ssl_ktusb._tcp",
                            std::make_shared<LoopbackNetwork>(responder.port(), 1), true);
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));

    ASSERT_EQ(responder.queries().size(), 1u);
    EXPECT_EQ(responder.queries()[0].size(), 39u);
    EXPECT_EQ(observer.found, (std::vector<Found>{{"fd00::9", 17602, true, "SER-SSL"}}));
}

// The key stands for the server's serial until its hello: bytes that are not UTF-8, also those a
// lenient decoder would take into characters UTF-8 cannot write back, are one character each.
TEST_F(MdnsSearch, KeyBytesThatAreNotUtf8AreTakenOneCharacterEach) {
    // Each byte from 0xF4 on becomes the character of the same value, so the expected UTF-8 key
    // holds two bytes for it: 0xF4 becomes C3 B4 and 0xAB becomes C2 AB.
    responder.answerWith({serverAnswer("SER\xF4\xAB\xAC\xAE")});
    auto app = appWith("1");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));
    EXPECT_EQ(
        observer.found,
        (std::vector<Found>{{"192.0.2.7", 17602, false, "SER\xC3\xB4\xC2\xAB\xC2\xAC\xC2\xAE"}}));
}

TEST_F(MdnsSearch, MalformedAnswersReportNothing) {
    responder.answerWith({
        MdnsPacketBuilder().header(0, 2).record("h", 1, {10, 0, 0}).srv("s", 17602).bytes(),
        MdnsPacketBuilder().header(0, 2).a("h", {0, 0, 0, 0}).srv("s", 17602).bytes(),
        Bytes{0xff, 0xff, 0xff},
    });
    auto app = appWith("1");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));
    EXPECT_TRUE(observer.found.empty());
}

// An answer naming `address` as a server on port 17602, with the given header flags.
Bytes answerNaming(const std::array<uint8_t, 4>& address, uint16_t flags) {
    // record() with type 1 takes the address from a std::array; with no TXT the expected key is
    // empty.
    MdnsPacketBuilder b;
    b.header(0, 2).flags(flags).record("box.local", 1, Bytes(address.begin(), address.end()));
    return b.srv("box._ktusb._tcp.local", 17602).bytes();
}

// One row: header flags, who sends the answer, the search's link, the address the answer names and
// whether a server should be reported.
struct AnswerCase {
    const char* name;
    uint16_t flags;
    const char* sender;  // the answer's source address; null: the responder's own socket
    bool fromQueryPort;  // sent from the port the query went to
    std::function<MdnsLink()> link;
    std::array<uint8_t, 4> address;
    bool reported;
};

class MdnsAnswerFilter : public MdnsSearch, public ::testing::WithParamInterface<AnswerCase> {};

// Only responses from the query's link and port count, and they never name a broadcast address
// of that link.
TEST_P(MdnsAnswerFilter, TakesOnlyResponsesFromTheLinkAndPortTheQueryWentTo) {
    const AnswerCase& c = GetParam();
    if (c.sender != nullptr) {
        ASSERT_TRUE(responder.sendFrom(c.sender, c.fromQueryPort));
    }
    responder.answerWith({answerNaming(c.address, c.flags)});
    auto app = appWith("1");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1, false, c.link()));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));
    ASSERT_EQ(responder.queries().size(), 1u);
    if (c.reported) {
        EXPECT_EQ(observer.found, (std::vector<Found>{{"192.0.2.7", 17602, false, ""}}));
    } else {
        // The streamed found[0] is evaluated only when the expectation fails, that is when found
        // is not empty.
        EXPECT_TRUE(observer.found.empty()) << observer.found[0];
    }
}

// 127.0.0.1/8 on the loopback interface; 127.0.0.5/30 on it, or on an interface index that is
// not the loopback's.
MdnsLink wholeLoopback() {
    return loopbackLink();
}
MdnsLink smallLink() {
    return loopbackLink("127.0.0.5", 0xFFFFFFFC);
}
MdnsLink smallLinkElsewhere() {
    // The same subnet on an index 1000 above lo's, so answers arriving on lo come from another
    // interface.
    return loopbackLink("127.0.0.5", 0xFFFFFFFC, if_nametoindex("lo") + 1000);
}
MdnsLink linkWithBroadcast() {
    MdnsLink link = loopbackLink();
    link.addBroadcast(0xC00002FF);  // 192.0.2.255
    return link;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MdnsAnswerFilter,
    ::testing::Values(
        AnswerCase{"response", 0x8400, nullptr, true, wholeLoopback, {192, 0, 2, 7}, true},
        AnswerCase{"not_a_response", 0x0000, nullptr, true, wholeLoopback, {192, 0, 2, 7}, false},
        AnswerCase{
            "not_a_standard_response", 0x8C00, nullptr, true, wholeLoopback, {192, 0, 2, 7}, false},
        AnswerCase{"error_response", 0x8403, nullptr, true, wholeLoopback, {192, 0, 2, 7}, false},
        AnswerCase{
            "other_source_port", 0x8400, "127.0.0.1", false, wholeLoopback, {192, 0, 2, 7}, false},
        AnswerCase{"in_the_subnet", 0x8400, "127.0.0.6", true, smallLink, {192, 0, 2, 7}, true},
        AnswerCase{"off_the_subnet", 0x8400, "127.0.0.9", true, smallLink, {192, 0, 2, 7}, false},
        AnswerCase{"subnet_of_another_interface",
                   0x8400,
                   "127.0.0.6",
                   true,
                   smallLinkElsewhere,
                   {192, 0, 2, 7},
                   false},
        AnswerCase{"own_address_by_loopback",
                   0x8400,
                   "127.0.0.5",
                   true,
                   smallLinkElsewhere,
                   {192, 0, 2, 7},
                   true},
        AnswerCase{
            "link_broadcast", 0x8400, nullptr, true, linkWithBroadcast, {192, 0, 2, 255}, false},
        AnswerCase{"loopback", 0x8400, nullptr, true, wholeLoopback, {127, 0, 0, 1}, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// A BonjourLookupTimeout text and the whole seconds the search is then expected to last.
struct TimeoutCase {
    const char* setting;
    int seconds;
};

class MdnsSearchTimeout : public MdnsSearch, public ::testing::WithParamInterface<TimeoutCase> {};

// Only the low eight bits of the setting count and zero acts as one second: "257" gives 257 mod
// 256 = 1 and "0" also 1.
TEST_P(MdnsSearchTimeout, EndsAfterTheSilentSecondsKeptInEightBits) {
    auto app = appWith(GetParam().setting);
    // Timed from before construction, since building the service starts the search.
    const auto started = Clock::now();
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(6000)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    // The window runs from 100 ms early to 900 ms late: for "2" the search must end between 1900
    // and 2899 ms.
    EXPECT_GE(took, GetParam().seconds * 1000 - 100);
    EXPECT_LT(took, GetParam().seconds * 1000 + 900);
    EXPECT_FALSE(plain->isStopped()) << "a finished search still counts as running";
}

INSTANTIATE_TEST_SUITE_P(Table, MdnsSearchTimeout,
                         ::testing::Values(TimeoutCase{"0", 1}, TimeoutCase{"2", 2},
                                           TimeoutCase{"257", 1}));

// Answers every 300 ms keep the one-second silence from ever passing, so over 2.5 s about eight
// answers arrive and the search does not end.
TEST_F(MdnsSearch, AResponderThatKeepsTalkingKeepsTheSearchUntilStop) {
    responder.answerWith({serverAnswer("SER-1")});
    responder.repeatEvery(milliseconds(300));
    auto app = appWith("1");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    observer.pumpFor(milliseconds(2500));
    EXPECT_FALSE(observer.searchFinished());
    EXPECT_EQ(responder.queries().size(), 1u) << "the query is not repeated within a search";
    EXPECT_GE(observer.found.size(), 5u);

    const auto stopping = Clock::now();
    // stop() must return within 1.5 s even while answers keep arriving.
    plain->stop();
    EXPECT_LT(Clock::now() - stopping, milliseconds(1500));
    EXPECT_TRUE(plain->isStopped());
    // Pumped so the stopped line is flushed to the observer.
    observer.pumpFor(milliseconds(50));
    EXPECT_EQ(observer.countLogs("Auto-find (Bonjour) stopped"), 1);
}

TEST_F(MdnsSearch, RefreshRestartsARunningSearchSilentlyAndNeverStartsAStoppedOne) {
    // A four-second timeout keeps the first search running through the refreshes below.
    auto app = appWith("4");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ASSERT_TRUE(
        observer.pumpUntil([&] { return responder.queries().size() == 1; }, milliseconds(2000)));
    // Refreshing a running search sends a new query but logs no new on line.
    plain->refresh();
    ASSERT_TRUE(
        observer.pumpUntil([&] { return responder.queries().size() == 2; }, milliseconds(2000)));
    EXPECT_EQ(observer.countLogs("Auto-find (Bonjour) on"), 1) << "refresh does not log";

    // With AutoFind off, refresh sends nothing even though a search was running.
    app.configWriteBool("/General/AutoFind", false);
    plain->refresh();
    observer.pumpFor(milliseconds(300));
    EXPECT_EQ(responder.queries().size(), 2u);

    app.configWriteBool("/General/AutoFind", true);
    // Refresh after stop() leaves the service stopped; only start() begins again, and two starts
    // in a row give one query.
    plain->stop();
    plain->refresh();
    EXPECT_TRUE(plain->isStopped());
    plain->start();
    plain->start();
    ASSERT_TRUE(
        observer.pumpUntil([&] { return responder.queries().size() == 3; }, milliseconds(2000)));
    observer.pumpFor(milliseconds(300));
    EXPECT_EQ(responder.queries().size(), 3u) << "a second start does nothing";
    EXPECT_EQ(observer.countLogs("Auto-find (Bonjour) on"), 2);
    EXPECT_EQ(observer.countLogs("Auto-find (Bonjour) stopped"), 1);
}

TEST_F(MdnsSearch, AutoFindOffAtConstructionStartsNothing) {
    // "0" is a stored AutoFind; the second app has no AutoFind key, so autoFindDefault false
    // decides; neither service sends or logs anything.
    auto off = appWith("0", "0");
    ServiceUnderTest stored(off, "Bonjour", "_ktusb._tcp",
                            std::make_shared<LoopbackNetwork>(responder.port(), 1));
    auto missing = appWith("0", "");
    ServiceUnderTest defaulted(missing, "Bonjour SSL", "_ssl_ktusb._tcp",
                               std::make_shared<LoopbackNetwork>(responder.port(), 1), false,
                               false);
    observer.pumpFor(milliseconds(200));
    EXPECT_TRUE(stored->isStopped());
    EXPECT_TRUE(defaulted->isStopped());
    EXPECT_TRUE(responder.queries().empty());
    EXPECT_TRUE(observer.logs.empty());
}

TEST_F(MdnsSearch, FirstSearchToFinishPostsTheOneClosingNotice) {
    // Timeout "0" ends each search after about a second; two searches and a later refresh give
    // exactly one closing notice, every other progress text is the waiting notice, and the pending
    // flag ends cleared.
    auto app = appWith("0");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ServiceUnderTest secure(app, "Bonjour SSL", "_ssl_ktusb._tcp",
                            std::make_shared<LoopbackNetwork>(responder.port(), 1));
    ASSERT_TRUE(observer.pumpUntil([&] { return observer.searchFinished(); }, milliseconds(3000)));
    observer.pumpFor(milliseconds(1500));  // both searches have ended by now
    plain->refresh();
    observer.pumpFor(milliseconds(1500));

    int closing = 0;
    for (const wxString& text : observer.progress) {
        if (text.empty()) {
            ++closing;
        } else {
            EXPECT_EQ(text, "(Please wait, searching for hubs...)");
        }
    }
    EXPECT_EQ(closing, 1);
    EXPECT_FALSE(firstLookupPending());
}

TEST_F(MdnsSearch, UnlistableInterfacesEndTheSearchWithoutTheClosingNotice) {
    // A failing interface list logs once and ends the search without the closing notice.
    auto app = appWith("4");
    ServiceUnderTest plain(app, "Bonjour", "_ktusb._tcp",
                           std::make_shared<LoopbackNetwork>(responder.port(), 0, true));
    ASSERT_TRUE(observer.pumpUntil(
        [&] {
            return observer.countLogs("Unable to get interface addresses for quering mDNS") == 1;
        },
        milliseconds(2000)));
    // A service that lists zero sockets also ends without the closing notice or another log line,
    // so firstLookupPending stays true.
    ServiceUnderTest none(app, "Bonjour SSL", "_ssl_ktusb._tcp",
                          std::make_shared<LoopbackNetwork>(responder.port(), 0));
    observer.pumpFor(milliseconds(300));
    EXPECT_FALSE(observer.searchFinished());
    EXPECT_TRUE(firstLookupPending());
    EXPECT_EQ(observer.countLogs("Unable to get interface addresses for quering mDNS"), 1)
        << "no usable interface ends the search silently";
}

TEST(MdnsInterfaces, EverythingButIpv4LoopbackItselfIsSearched) {
    const auto check = [](int family, const char* text) {
        // sockaddr_storage is zeroed and large enough for either family, so only the family and
        // the address need setting.
        sockaddr_storage storage{};
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        address->sa_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
            inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(address)->sin_addr);
        } else {
            inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(address)->sin6_addr);
        }
        return isMdnsInterfaceAddress(address);
    };
    EXPECT_FALSE(check(AF_INET, "127.0.0.1"));
    EXPECT_TRUE(check(AF_INET, "127.0.0.2"));
    EXPECT_TRUE(check(AF_INET, "10.231.0.2"));
    EXPECT_FALSE(check(AF_INET6, "fd00::2"));
    EXPECT_FALSE(isMdnsInterfaceAddress(nullptr));
}

}  // namespace
}  // namespace kt
