// The settings family of the command interpreter: each command's reply, the event it queues and
// what it does to the configuration; bad arguments answer an error and change nothing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "control/command_families.h"
#include "control/command_interpreter.h"
#include "control/ipc_waiters.h"
#include "control_test_support.h"
#include "foundation/app_events.h"
#include "foundation/payloads/server_payloads.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {

namespace {

using test::BareIPCServer;
using test::RegistryApplication;

// Replies are compared byte for byte against these constants, so their wording is part of what the
// tests check.
constexpr const char* kInvalidHostPort =
    "ERROR: Invalid host or port: give host, host:port, [IPv6]:port or an IPv6 address, with a "
    "port from 1 to 65535";
constexpr const char* kMissingKey = "ERROR: Missing configuration key after the command";
constexpr const char* kWriteFailed = "ERROR: The configuration could not be written";

// 22 characters, one "-", no "." or ":": the relay form.
constexpr const char* kRelay = "abcdefghij-klmnopqrstu";

// A map-backed application that also knows two connections and can refuse writes.
class SettingsApplication : public test::MemoryApplication {
  public:
    // Remembers the flush flag of the last integer write, so ConfigWriteIntFlushesOnlyWhenAsked
    // can see which argument turned it on.
    bool configWriteInt(const wxString& key, long value, bool flush) override {
        lastFlush = flush;
        return MemoryApplication::configWriteInt(key, value, flush);
    }
    bool configWriteString(const wxString& key, const wxString& value) override {
        // With failWrites set, the string write reports failure without reaching the map, so the
        // stored value stays as it was.
        return !failWrites && MemoryApplication::configWriteString(key, value);
    }
    wxString getConnectionIpAsString(uint16_t connectionId) override {
        // Each call to either connection text records the id asked for, in call order; only id 1
        // has texts.
        askedFor.push_back(connectionId);
        return connectionId == 1 ? "192.0.2.7" : "";
    }
    wxString getSslPeerInfoString(uint16_t connectionId) override {
        askedFor.push_back(connectionId);
        return connectionId == 1 ? "CN=hub, O=Example" : "";
    }

    bool failWrites = false;
    bool lastFlush = false;
    std::vector<uint16_t> askedFor;
};

// A comparable snapshot of one queued event: its id, which of the two payload kinds it carried
// with their contents, and whether it carried any payload at all.
struct Seen {
    int id = 0;
    bool hostPort = false;
    HostPortPayload hostPortPayload;
    bool string = false;
    StringPayload stringPayload;
    bool anyPayload = false;
};

// Every field is compared. Payload fields of a kind the event did not carry stay
// default-constructed on both sides, so they match.
bool operator==(const Seen& a, const Seen& b) {
    return a.id == b.id && a.hostPort == b.hostPort && a.string == b.string &&
           a.anyPayload == b.anyPayload && a.hostPortPayload.host == b.hostPortPayload.host &&
           a.hostPortPayload.port == b.hostPortPayload.port &&
           a.stringPayload.string == b.stringPayload.string;
}

// Lets gtest print events readably when an EXPECT_EQ on vectors of Seen fails. A payload of
// neither known kind shows as "other payload".
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << "{id " << seen.id;
    if (seen.hostPort) {
        out << " host \"" << seen.hostPortPayload.host << "\" port " << seen.hostPortPayload.port;
    }
    if (seen.string) {
        out << " string \"" << seen.stringPayload.string << "\"";
    }
    if (seen.anyPayload && !seen.hostPort && !seen.string) {
        out << " other payload";
    }
    return out << "}";
}

Seen hostPortEvent(int id, const wxString& host, int port) {
    Seen seen;
    seen.id = id;
    seen.hostPort = seen.anyPayload = true;
    seen.hostPortPayload.host = host;
    seen.hostPortPayload.port = port;
    return seen;
}

Seen stringEvent(int id, const wxString& text) {
    Seen seen;
    seen.id = id;
    seen.string = seen.anyPayload = true;
    seen.stringPayload.string = text;
    return seen;
}

// Leaves anyPayload false, so it matches only an event that carried no payload at all.
Seen bareEvent(int id) {
    Seen seen;
    seen.id = id;
    return seen;
}

// Records every application event that reaches the main loop.
class EventProbe : public wxEvtHandler {
  public:
    // Binds to the application object, so every wxEVT_THREAD event processed there is recorded.
    // The destructor unbinds before the probe is gone.
    EventProbe() { wxTheApp->Bind(wxEVT_THREAD, &EventProbe::onEvent, this); }
    ~EventProbe() override { wxTheApp->Unbind(wxEVT_THREAD, &EventProbe::onEvent, this); }

    std::vector<Seen> seen;

  private:
    void onEvent(wxThreadEvent& event) {
        // Skip lets the event go on to the application's other handlers, so probing does not
        // change what the commands cause.
        event.Skip();
        Seen entry;
        entry.id = event.GetId();
        entry.hostPort = hasPayload<HostPortPayload>(event);
        entry.string = hasPayload<StringPayload>(event);
        // Any payload counts here. An event whose payload is of neither checked kind is still told
        // apart from a bare one.
        entry.anyPayload = !detail::payloadOf(event).IsNull();
        if (entry.hostPort) {
            readPayload(event, entry.hostPortPayload);
        }
        if (entry.string) {
            readPayload(event, entry.stringPayload);
        }
        seen.push_back(entry);
    }
};

class SettingsCommandsTest : public ::testing::Test {
  protected:
    // Drains events queued before this test so none of them land in the probe.
    SettingsCommandsTest() { test::drainEvents(); }

    // The reply of a command of this family; "<not handled>" when it is none of its own.
    wxString run(const wxString& line, IPCServer* server = nullptr) {
        // Clearing before the command and draining after it leaves seen holding exactly the events
        // this one command queued.
        probe_.seen.clear();
        IPCReply reply;
        const bool handled =
            interpretSettingsCommand(server ? *server : server_, splitCommandLine(line), reply);
        test::drainEvents();
        if (!handled) {
            return "<not handled>";
        }
        // Keeps the reply's waiter so a test can inspect it after run returns.
        lastWaiter_ = reply.listenFor;
        return reply.reply;
    }

    // app_ is declared before server_, which holds its address, so it is built first and destroyed
    // last.
    SettingsApplication app_;
    BareIPCServer server_{&app_, false, interpretCommand};
    EventProbe probe_;
    std::shared_ptr<ListenFor> lastWaiter_;
};

TEST_F(SettingsCommandsTest, ManualHubAddAndRemoveQueueTheHostAndPortOrTheRelayAddress) {
    struct Case {
        const char* line;
        Seen expected;
    };
    // Without a port the host gets 17602. A bracketed IPv6 address keeps its brackets, and a bare
    // one is taken whole as the host. Words match in any case, surrounding spaces and the line end
    // are dropped, extra arguments are ignored, and the relay form queues a string event (23 or
    // 24) instead of a host-and-port one (21 or 22).
    const Case cases[] = {
        {"MANUAL HUB ADD,[fe80::1]:7575", hostPortEvent(21, "[fe80::1]", 7575)},
        {"MANUAL HUB ADD,fe80::1", hostPortEvent(21, "fe80::1", 17602)},
        {"MANUAL HUB ADD,nas.local", hostPortEvent(21, "nas.local", 17602)},
        {"manual hub add,  NAS:65535 \n", hostPortEvent(21, "NAS", 65535)},
        {"MANUAL HUB ADD,nas:1,ignored", hostPortEvent(21, "nas", 1)},
        {"MANUAL HUB REMOVE,nas:7575", hostPortEvent(22, "nas", 7575)},
        {"MANUAL HUB REMOVE,[::1]", hostPortEvent(22, "[::1]", 17602)},
        {"MANUAL HUB ADD, abcdefghij-klmnopqrstu ", stringEvent(23, kRelay)},
        {"MANUAL HUB REMOVE,abcdefghij-klmnopqrstu", stringEvent(24, kRelay)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), "OK");
        EXPECT_EQ(probe_.seen, std::vector<Seen>{c.expected});
    }
    // The command only queues events; nothing was written to the application's settings.
    EXPECT_EQ(app_.writes(), 0);
}

// The handlers that store the setting run before the answer, which says whether it was written.
TEST_F(SettingsCommandsTest, ACommandWhoseSettingWasNotWrittenAnswersError) {
    // SettingWriter records in handled each listed id it processes, and its failWrites decides the
    // answer. ManualHubs is set so REMOVE ALL has entries to remove.
    test::SettingWriter writer({ID_MANUAL_HUB_ADD, ID_MANUAL_HUB_REMOVE, ID_TOGGLE_AUTO_FIND,
                                ID_TOGGLE_REVERSE_LOOKUP, ID_TOGGLE_SSL_REVERSE_LOOKUP});
    writer.set("/Settings/ManualHubs", "a:1,b:2");
    BareIPCServer server(&writer, false, interpretCommand);
    const char* const lines[] = {"MANUAL HUB ADD,nas:1",
                                 "MANUAL HUB REMOVE,nas:1",
                                 "MANUAL HUB REMOVE ALL",
                                 "AUTOFIND",
                                 "REVERSE",
                                 "SSLREVERSE ON",
                                 "SSLREVERSE"};
    // Every line runs once with failing writes and once with working ones. In both passes the
    // handler must have run before the answer came back.
    for (const bool fail : {true, false}) {
        writer.failWrites = fail;
        for (const char* line : lines) {
            SCOPED_TRACE(line);
            writer.handled.clear();
            EXPECT_EQ(run(line, &server), fail ? kWriteFailed : "OK");
            EXPECT_FALSE(writer.handled.empty());
        }
    }
    // handled is cleared before each line, so only the last line, SSLREVERSE, remains, handled
    // once.
    EXPECT_EQ(writer.handled, (std::vector<int>{ID_TOGGLE_SSL_REVERSE_LOOKUP}));
}

TEST_F(SettingsCommandsTest, ManualHubWithoutHostOrWithAPortOutOfRangeIsRefused) {
    // Refused alike: no host, port 0, ports above 65535, a negative, empty or non-numeric port,
    // and a number too large to parse.
    for (const char* line :
         {"MANUAL HUB ADD", "MANUAL HUB ADD,", "MANUAL HUB ADD,  ", "MANUAL HUB ADD,:7575",
          "MANUAL HUB ADD,nas:0", "MANUAL HUB ADD,nas:65536", "MANUAL HUB ADD,nas:-1",
          "MANUAL HUB ADD,nas:", "MANUAL HUB ADD,nas:x", "MANUAL HUB ADD,[fe80::1]:99999",
          "MANUAL HUB ADD,nas:99999999999999999999", "MANUAL HUB REMOVE,",
          "MANUAL HUB REMOVE,nas:70000"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), kInvalidHostPort);
        EXPECT_TRUE(probe_.seen.empty());
    }
    EXPECT_EQ(app_.writes(), 0);
}

TEST_F(SettingsCommandsTest, ManualHubRemoveAllQueuesOneRemovalPerStoredEntryInOrder) {
    // Six comma pieces give five removals. The empty middle entry and the entry after the relay
    // both queue an empty host with port 0, and the relay queues string event 24 in place.
    app_.set("/Settings/ManualHubs", wxString("a:1,,[fe80::1]:7575,") + kRelay + ",b,");
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL"), "OK");
    const std::vector<Seen> expected = {
        hostPortEvent(22, "a", 1), hostPortEvent(22, "", 0), hostPortEvent(22, "[fe80::1]", 7575),
        stringEvent(24, kRelay),   hostPortEvent(22, "", 0),
    };
    EXPECT_EQ(probe_.seen, expected);
    // The removal handlers edit the list; the command itself writes nothing.
    EXPECT_EQ(app_.writes(), 0);

    // An empty list queues nothing and still answers OK.
    app_.set("/Settings/ManualHubs", "");
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL"), "OK");
    EXPECT_TRUE(probe_.seen.empty());
}

TEST_F(SettingsCommandsTest, ManualHubListAnswersEveryStoredEntryOnItsOwnLine) {
    // Nothing stored gives an empty reply. Each entry, empty middle ones included, ends with its
    // own newline, and the empty piece after a final comma is dropped.
    EXPECT_EQ(run("MANUAL HUB LIST"), "");
    app_.set("/Settings/ManualHubs", "a:1,,b:2");
    EXPECT_EQ(run("MANUAL HUB LIST"), "a:1\n\nb:2\n");
    app_.set("/Settings/ManualHubs", "localhost:17602,");
    EXPECT_EQ(run("manual hub list"), "localhost:17602\n");
    EXPECT_TRUE(probe_.seen.empty());
}

TEST_F(SettingsCommandsTest, ReverseSwitchesToggleOnlyTowardsTheRequestedState) {
    struct Case {
        const char* line;
        const char* reverse;  // stored /General/ReverseLookup, null when missing
        const char* ssl;      // stored /General/SSLReverseLookup, null when missing
        int toggled;          // the id queued, 0 for none
    };
    // Plain REVERSE or SSLREVERSE always toggles. ON toggles only when the stored value is not "1"
    // (missing counts as off), and OFF only when it is "1". Each reads only its own key, so
    // SSLREVERSE ON with ReverseLookup "1" and no SSL key still queues 61.
    const Case cases[] = {
        {"REVERSE", "1", nullptr, 60},        {"REVERSE", "0", nullptr, 60},
        {"REVERSE ON", "0", nullptr, 60},     {"REVERSE ON", nullptr, nullptr, 60},
        {"reverse on", "1", nullptr, 0},      {"REVERSE OFF", "1", nullptr, 60},
        {"REVERSE OFF", nullptr, nullptr, 0}, {"SSLREVERSE", nullptr, "1", 61},
        {"SSLREVERSE ON", "1", nullptr, 61},  {"SSLREVERSE ON", nullptr, "1", 0},
        {"SSLREVERSE OFF", "0", "1", 61},     {"SSLREVERSE OFF", "1", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh application and server per case keep one case's stored values from reaching the
        // next.
        SettingsApplication app;
        if (c.reverse != nullptr) {
            app.set("/General/ReverseLookup", c.reverse);
        }
        if (c.ssl != nullptr) {
            app.set("/General/SSLReverseLookup", c.ssl);
        }
        BareIPCServer server(&app, false, interpretCommand);
        EXPECT_EQ(run(c.line, &server), "OK");
        const std::vector<Seen> expected =
            c.toggled == 0 ? std::vector<Seen>{} : std::vector<Seen>{bareEvent(c.toggled)};
        EXPECT_EQ(probe_.seen, expected);
        EXPECT_EQ(app.writes(), 0);
    }
    // Two spaces make the line no longer REVERSE ON, so the family declines it. A comma turns ON
    // into an argument, and the plain toggle runs.
    EXPECT_EQ(run("REVERSE  ON"), "<not handled>");
    EXPECT_EQ(run("REVERSE,ON"), "OK");  // arguments do not select a state
    EXPECT_EQ(probe_.seen, std::vector<Seen>{bareEvent(60)});
}

TEST_F(SettingsCommandsTest, ListReverseAnswersEmptyWithAWaiterForTheSerialAsTyped) {
    // The serial is kept as typed, leading space included, both as the waiter's key and as the
    // queued event's text. The reply is empty and the waiter carries FAILED as its default answer.
    EXPECT_EQ(run("LIST REVERSE, SRV-1"), "");
    ASSERT_NE(lastWaiter_, nullptr);
    EXPECT_EQ(lastWaiter_->kind(), ListenFor::Kind::ListReverse);
    EXPECT_EQ(lastWaiter_->key, " SRV-1");
    EXPECT_EQ(lastWaiter_->defaultAnswer, "FAILED");
    EXPECT_EQ(server_.waiterCount(), 1u);
    EXPECT_EQ(probe_.seen, std::vector<Seen>{stringEvent(77, " SRV-1")});
    server_.stop();
}

TEST_F(SettingsCommandsTest, AutoFindAndClearLogQueueTheirEventWithoutPayload) {
    EXPECT_EQ(run("AUTOFIND"), "OK");
    EXPECT_EQ(probe_.seen, std::vector<Seen>{bareEvent(48)});
    // A leading space, lower case and a CR LF ending are all accepted.
    EXPECT_EQ(run(" clear log\r\n"), "OK");
    EXPECT_EQ(probe_.seen, std::vector<Seen>{bareEvent(43)});
}

TEST_F(SettingsCommandsTest, ConfigWritesStoreTheConvertedValue) {
    struct Case {
        const char* line;
        const char* key;
        const char* stored;
    };
    // STRING takes everything after the key, commas included, keeping leading spaces but dropping
    // trailing whitespace. BOOL stores 1 for true, TRUE or 1 and 0 otherwise. INT reads leading
    // digits and clamps overflow to the 64-bit limits.
    const Case cases[] = {
        {"CONFIG_WRITE_STRING,/Settings/Note,a,b,c", "/Settings/Note", "a,b,c"},
        {"CONFIG_WRITE_STRING,/Settings/Note, a b ,c \n", "/Settings/Note", " a b ,c"},
        {"config_write_string,/Settings/Note", "/Settings/Note", ""},
        {"CONFIG_WRITE_BOOL,/General/X,true", "/General/X", "1"},
        {"CONFIG_WRITE_BOOL,/General/X,1", "/General/X", "1"},
        {"CONFIG_WRITE_BOOL,/General/X,TRUE  ", "/General/X", "1"},
        {"CONFIG_WRITE_BOOL,/General/X,yes", "/General/X", "0"},
        {"CONFIG_WRITE_BOOL,/General/X", "/General/X", "0"},
        {"CONFIG_WRITE_INT,/General/N,12x", "/General/N", "12"},
        {"CONFIG_WRITE_INT,/General/N, -7", "/General/N", "-7"},
        {"CONFIG_WRITE_INT,/General/N,abc", "/General/N", "0"},
        {"CONFIG_WRITE_INT,/General/N,99999999999999999999999", "/General/N",
         "9223372036854775807"},
        {"CONFIG_WRITE_INT,/General/N,-99999999999999999999999", "/General/N",
         "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Seeding a value first means even an empty or zero result must be an overwrite.
        app_.set(c.key, "before");
        EXPECT_EQ(run(c.line), "OK");
        EXPECT_EQ(app_.setting(c.key), c.stored);
        EXPECT_TRUE(probe_.seen.empty());
    }
}

TEST_F(SettingsCommandsTest, ConfigWriteIntFlushesOnlyWhenAsked) {
    // A fourth argument of 1 or True asks for a flush; no fourth argument, or yes, does not.
    const std::pair<const char*, bool> cases[] = {
        {"CONFIG_WRITE_INT,/General/N,5,1", true},
        {"CONFIG_WRITE_INT,/General/N,5,True", true},
        {"CONFIG_WRITE_INT,/General/N,5", false},
        {"CONFIG_WRITE_INT,/General/N,5,yes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Preset to the opposite of the expected flag, so a write that never happened cannot pass.
        app_.lastFlush = !c.second;
        EXPECT_EQ(run(c.first), "OK");
        EXPECT_EQ(app_.lastFlush, c.second);
    }
}

TEST_F(SettingsCommandsTest, ConfigReadsAnswerTheValueOrTheConvertedDefault) {
    app_.set("/Settings/Stored", "x,y");
    app_.set("/General/Port", "7575");
    app_.set("/General/On", "1");
    app_.set("/General/Off", "0");
    struct Case {
        const char* line;
        const char* reply;
    };
    // A missing key answers the default, which takes the rest of the line, commas included. 12x
    // reads as 12, and an INT default of 99999999999 clamps to 2147483647. Booleans answer TRUE or
    // FALSE, and a stored value beats the default.
    const Case cases[] = {
        {"CONFIG_READ_STRING,/Settings/Stored,d", "x,y"},
        {"CONFIG_READ_STRING,/Settings/Missing,d,e,f", "d,e,f"},
        {"CONFIG_READ_STRING,/Settings/Missing", ""},
        {"CONFIG_READ_INT,/General/Port,12", "7575"},
        {"CONFIG_READ_INT,/General/Missing,12x", "12"},
        {"CONFIG_READ_LONG,/General/Missing,-3", "-3"},
        {"CONFIG_READ_LONG,/General/Missing", "0"},
        {"CONFIG_READ_INT,/General/Missing,99999999999", "2147483647"},
        {"CONFIG_READ_BOOL,/General/Missing,True", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Missing,1", "TRUE"},
        {"CONFIG_READ_BOOL,/General/Missing,yes", "FALSE"},
        {"CONFIG_READ_BOOL,/General/Missing", "FALSE"},
        {"CONFIG_READ_BOOL,/General/On,0", "TRUE"},
        {"config_read_bool,/General/Off,TRUE", "FALSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
    }
    EXPECT_EQ(app_.writes(), 0);
    EXPECT_TRUE(probe_.seen.empty());
}

TEST_F(SettingsCommandsTest, ConfigCommandsWithoutKeyOrWithAFailedWriteAnswerAnError) {
    // A missing key and an empty key are refused alike, with no write made.
    for (const char* line : {"CONFIG_WRITE_STRING", "CONFIG_WRITE_STRING,,v",
                             "CONFIG_WRITE_BOOL,,1", "CONFIG_WRITE_INT,,5", "CONFIG_READ_STRING",
                             "CONFIG_READ_INT,,4", "CONFIG_READ_LONG", "CONFIG_READ_BOOL,,1"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), kMissingKey);
    }
    EXPECT_EQ(app_.writes(), 0);

    // With failing writes, all three write kinds answer the error and the write count stays 0.
    app_.failWrites = true;
    for (const char* line : {"CONFIG_WRITE_STRING,/Settings/Note,v", "CONFIG_WRITE_BOOL,/A,1",
                             "CONFIG_WRITE_INT,/A,5"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), kWriteFailed);
    }
    EXPECT_EQ(app_.writes(), 0);
}

TEST_F(SettingsCommandsTest, ConnectionTextsAskForTheSixteenBitConnectionId) {
    // The id is parsed and cut to 16 bits: 65537 becomes 1, -1 becomes 65535, 1x reads as 1, and
    // no argument asks for 0. An id with no texts gives an empty reply, not an error.
    EXPECT_EQ(run("GET_CONNECTION_IP_AS_STRING,1"), "192.0.2.7");
    EXPECT_EQ(run("GET_CONNECTION_IP_AS_STRING,65537"), "192.0.2.7");
    EXPECT_EQ(run("GET_CONNECTION_IP_AS_STRING,2"), "");
    EXPECT_EQ(run("GET_SSL_PEER_INFO_STRING,1x"), "CN=hub, O=Example");
    EXPECT_EQ(run("GET_SSL_PEER_INFO_STRING,-1"), "");
    EXPECT_EQ(run("GET_SSL_PEER_INFO_STRING"), "");
    EXPECT_EQ(app_.askedFor, (std::vector<uint16_t>{1, 1, 2, 1, 65535, 0}));
}

TEST_F(SettingsCommandsTest, DeleteConfigOnExitSetsTheApplicationsFlag) {
    EXPECT_FALSE(app_.deleteConfigOnExitSet());
    // The command word matches in lower case too; the reply is OK and no event is queued.
    EXPECT_EQ(run("delete_config_on_exit"), "OK");
    EXPECT_TRUE(app_.deleteConfigOnExitSet());
    EXPECT_TRUE(probe_.seen.empty());
}

TEST_F(SettingsCommandsTest, OtherTokensAndAMissingApplicationAreLeftToTheCaller) {
    // Other families' commands and near-misses, such as doubled spaces or an extra word, are
    // declined by this family.
    for (const char* line : {"USE,nas.1", "MANUAL HUB", "MANUAL  HUB LIST", "CONFIG_READ", "LIST",
                             "MANUAL HUB ADD ALL"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "<not handled>");
    }
    // Without an application, commands that read or write it are declined, while plain REVERSE
    // still answers OK because it only queues its event.
    BareIPCServer bare(nullptr, false, interpretCommand);
    for (const char* line : {"CONFIG_READ_STRING,/a", "MANUAL HUB LIST", "REVERSE ON",
                             "GET_CONNECTION_IP_AS_STRING,1"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line, &bare), "<not handled>");
    }
    EXPECT_EQ(run("REVERSE", &bare), "OK");
}

TEST_F(SettingsCommandsTest, TheInterpreterRunsTheFamily) {
    // The full interpreter, given a raw line with its newline, reaches this family and stores the
    // value.
    const IPCReply reply = interpretCommand(server_, "CONFIG_WRITE_STRING,/Settings/Note,a,b,c\n");
    EXPECT_EQ(reply.reply, "OK");
    EXPECT_EQ(app_.setting("/Settings/Note"), "a,b,c");
}

}  // namespace
}  // namespace kt
