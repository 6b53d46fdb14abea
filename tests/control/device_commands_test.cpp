// The device commands, run the way the interpreter runs them: each request's reply, its waiter,
// and the events it queues as caught on the application object.
#include <gtest/gtest.h>

#include <vector>

#include "control/command_families.h"
#include "control/ipc_waiters.h"
#include "control_test_support.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "foundation/records/app_requests.h"
#include "foundation/records/server_records.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::BareIPCServer;
using test::RegistryApplication;

// Every application event that reaches the main loop, written as "<id> <payload fields>".
class EventProbe : public wxEvtHandler {
  public:
    EventProbe() { wxTheApp->Bind(wxEVT_THREAD, &EventProbe::onEvent, this); }
    ~EventProbe() override { wxTheApp->Unbind(wxEVT_THREAD, &EventProbe::onEvent, this); }

    std::vector<wxString> seen;

  private:
    void onEvent(wxThreadEvent& event) {
        event.Skip();
        // Each event becomes one string of its id and payload, so a whole case compares as a
        // single vector.
        seen.push_back(wxString::Format("%d %s", event.GetId(), describe(event)));
    }

    // The payload classes are tried in a fixed order and the first one present is described. A
    // payload of any other class shows as "unexpected payload". An event with no payload shows its
    // event string instead, which is how events 56, 49 and 88 carry their text.
    static wxString describe(const wxThreadEvent& event) {
        if (QualifiedAddressPayload p; hasPayload<QualifiedAddressPayload>(event)) {
            readPayload(event, p);
            return wxString::Format("address %u conn %u", p.address, unsigned{p.connectionId});
        }
        if (AddressConnIdStringPayload p; hasPayload<AddressConnIdStringPayload>(event)) {
            readPayload(event, p);
            return wxString::Format("address %u conn %u text [%s]", p.address,
                                    unsigned{p.connectionId}, p.string);
        }
        if (StringPayload p; hasPayload<StringPayload>(event)) {
            readPayload(event, p);
            return "string [" + p.string + "]";
        }
        if (ClearAutoUsePayload p; hasPayload<ClearAutoUsePayload>(event)) {
            readPayload(event, p);
            return "scope [" + p.scope + "]";
        }
        if (RenameServerByHostnamePortEvent p; hasPayload<RenameServerByHostnamePortEvent>(event)) {
            readPayload(event, p);
            return wxString::Format("host [%s] port %d name [%s]", p.host, p.port, p.newName);
        }
        if (!detail::payloadOf(event).IsNull()) {
            return "unexpected payload";
        }
        return "event string [" + event.GetString() + "]";
    }
};

// The expected fields of the waiter a command hands back. The constants below use mode 0 for USE
// and mode 1 for STOP USING.
struct Waiter {
    uint32_t address;
    int connectionId;
    int mode;
};

struct CommandCase {
    const char* line;
    const char* reply;
    std::vector<const char*> events;
    const Waiter* waiter;  // null: the command hands back none
};

// The connection ids follow the fixture's servers: nas is 2 and My.NAS.local is 1. The numeric
// form 4294967410 is 2^32 + 114, which gives connection 1 and address 114.
const Waiter kUseNas114{114, 2, 0};
const Waiter kUseConn1Address114{114, 1, 0};
const Waiter kUseLocal7{7, 1, 0};
const Waiter kStopNas114{114, 2, 1};

class DeviceCommandsTest : public ::testing::Test {
  protected:
    DeviceCommandsTest() {
        test::drainEvents();
        app_.addServer(1, "My.NAS.local");
        app_.addServer(2, "nas");
    }

    // Runs one line; false when the device family does not know its token.
    bool run(IPCServer& server, const wxString& line, IPCReply& reply) {
        // The device family is called directly with the split line. A false return means the token
        // fell through to the other families.
        const bool known = interpretDeviceCommand(server, splitCommandLine(line), reply);
        test::drainEvents();
        return known;
    }

    RegistryApplication app_;
    BareIPCServer server_{&app_, false, nullptr};
    EventProbe probe_;
};

TEST_F(DeviceCommandsTest, EachCommandAnswersAndQueuesItsEvent) {
    // USE with a non-empty second argument queues event 81 carrying that text; otherwise it queues
    // event 58, and only the first argument after the address is used. The whole-line trim removes
    // trailing blanks but keeps " pw" as given, while "AUTO USE HUB" also strips leading blanks
    // from its hub name. "USE, nas.114" fails because the hostname form rejects a leading blank.
    // STOP USING's error text is in lower case. 4294967301 is 2^32 + 5, which gives connection 1
    // and address 5.
    const CommandCase cases[] = {
        {"USE,nas.114", "OK", {"58 address 114 conn 2"}, &kUseNas114},
        {"use,4294967410", "OK", {"58 address 114 conn 1"}, &kUseConn1Address114},
        {"USE,my.nas.local.7,secret", "OK", {"81 address 7 conn 1 text [secret]"}, &kUseLocal7},
        {"USE,nas.114,", "OK", {"58 address 114 conn 2"}, &kUseNas114},
        {"USE,nas.114,pass,word", "OK", {"81 address 114 conn 2 text [pass]"}, &kUseNas114},
        // Blanks around the whole line are not part of its last argument.
        {"USE,nas.114 ", "OK", {"58 address 114 conn 2"}, &kUseNas114},
        {" USE,nas.114\t\r\n", "OK", {"58 address 114 conn 2"}, &kUseNas114},
        {"USE,nas.114, ", "OK", {"58 address 114 conn 2"}, &kUseNas114},
        {"USE,nas.114,pw \t", "OK", {"81 address 114 conn 2 text [pw]"}, &kUseNas114},
        {"USE,nas.114, pw", "OK", {"81 address 114 conn 2 text [ pw]"}, &kUseNas114},
        {"USE,,", "ERROR: Invalid address", {}, nullptr},
        {"USE", "ERROR: Invalid address", {}, nullptr},
        {"USE,other.1", "ERROR: Invalid address", {}, nullptr},
        {"USE,nas.x", "ERROR: Invalid address", {}, nullptr},
        {"USE, nas.114", "ERROR: Invalid address", {}, nullptr},
        {"USE,18446744073709551616,pw", "ERROR: Invalid address", {}, nullptr},
        {"STOP USING,NAS.114", "OK", {"59 address 114 conn 2"}, &kStopNas114},
        {"stop using,foo", "ERROR: invalid address", {}, nullptr},
        {"STOP USING", "ERROR: invalid address", {}, nullptr},
        {"STOP USING ALL", "OK", {"87 string []"}, nullptr},
        {"STOP USING ALL, Host:7575 ", "OK", {"87 string [ Host:7575]"}, nullptr},
        {"Stop Using All Local", "OK", {"88 event string []"}, nullptr},
        {"DEVICE RENAME,nas.3,Printer upstairs",
         "OK",
         {"26 address 3 conn 2 text [Printer upstairs]"},
         nullptr},
        {"DEVICE RENAME,nas.3,a,b", "OK", {"26 address 3 conn 2 text [a]"}, nullptr},
        {"DEVICE RENAME,nas.3,Printer \n", "OK", {"26 address 3 conn 2 text [Printer]"}, nullptr},
        {"DEVICE RENAME,nas.3 ,Printer", "ERROR: Invalid address", {}, nullptr},
        {"DEVICE RENAME,nas.3", "OK", {"26 address 3 conn 2 text []"}, nullptr},
        {"DEVICE RENAME,bogus,x", "ERROR: Invalid address", {}, nullptr},
        {"AUTO USE HUB,  Office Hub \t", "OK", {"56 event string [Office Hub]"}, nullptr},
        {"AUTO USE HUB", "OK", {"56 event string []"}, nullptr},
        {"AUTO USE PORT,nas.5", "OK", {"57 address 5 conn 2"}, nullptr},
        {"AUTO USE PORT,nas", "ERROR: Invalid address", {}, nullptr},
        {"AUTO USE DEVICE,4294967301", "OK", {"55 address 5 conn 1"}, nullptr},
        {"AUTO USE DEVICE,", "ERROR: Invalid address", {}, nullptr},
        {"AUTO USE DEVICE PORT,my.nas.local.9", "OK", {"54 address 9 conn 1"}, nullptr},
        {"AUTO USE DEVICE PORT,my.nas.9", "ERROR: Invalid address", {}, nullptr},
        {"AUTO USE ALL", "OK", {"49 event string []"}, nullptr},
        {"AUTO USE CLEAR ALL", "OK", {"86 scope [*]"}, nullptr},
        {"CUSTOM EVENT,4294967410,door opened",
         "OK",
         {"84 address 114 conn 1 text [door opened]"},
         nullptr},
        {"CUSTOM EVENT,nas,door", "ERROR: Invalid address", {}, nullptr},
        {"CUSTOM EVENT,nas.1,door opened\t",
         "OK",
         {"84 address 1 conn 2 text [door opened]"},
         nullptr},
        {"SERVER RENAME,host:17602,New Name",
         "OK",
         {"85 host [host] port 17602 name [New Name]"},
         nullptr},
        {"SERVER RENAME,[fe80::1]:7575,Lab",
         "OK",
         {"85 host [[fe80::1]] port 7575 name [Lab]"},
         nullptr},
        {"SERVER RENAME,host", "OK", {"85 host [] port 0 name []"}, nullptr},
        {"SERVER RENAME,7575,X", "OK", {"85 host [] port 7575 name [X]"}, nullptr},
        {"SERVER RENAME,host:x,X", "OK", {"85 host [host] port 0 name [X]"}, nullptr},
        {"SERVER RENAME,host:7,Lab hub  ", "OK", {"85 host [host] port 7 name [Lab hub]"}, nullptr},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The probe is cleared for each case so every row is compared only with the events its own
        // line queued.
        probe_.seen.clear();
        // The waiter count before the call lets each row check how many waiters it added, since
        // earlier rows' waiters stay registered.
        const size_t waitersBefore = server_.waiterCount();
        IPCReply reply;
        ASSERT_TRUE(run(server_, c.line, reply));
        EXPECT_EQ(reply.reply, c.reply);
        EXPECT_EQ(probe_.seen, std::vector<wxString>(c.events.begin(), c.events.end()));
        // A command that hands back no waiter must also leave the server's waiter count unchanged.
        if (c.waiter == nullptr) {
            EXPECT_EQ(reply.listenFor, nullptr);
            EXPECT_EQ(server_.waiterCount(), waitersBefore);
            continue;
        }
        ASSERT_NE(reply.listenFor, nullptr);
        EXPECT_EQ(reply.listenFor->address, c.waiter->address);
        EXPECT_EQ(reply.listenFor->connectionId, c.waiter->connectionId);
        EXPECT_EQ(reply.listenFor->mode, c.waiter->mode);
        EXPECT_FALSE(reply.listenFor->useAnswer);
        // The waiter has only just been made, so it starts out not done and without a use answer.
        EXPECT_FALSE(reply.listenFor->isDone());
        // Exactly one waiter is registered on the server for each waiting command.
        EXPECT_EQ(server_.waiterCount(), waitersBefore + 1);
    }
}

// The automatic-use commands, CUSTOM EVENT and STOP USING (which turns automatic-use keys off)
// store settings through their handlers, which run before the answer: it says whether the file
// took them. STOP USING still waits for the device to be released.
TEST_F(DeviceCommandsTest, ACommandWhoseSettingWasNotWrittenAnswersError) {
    // For each listed id, the writer writes one setting as soon as the event is dispatched. While
    // failWrites is set, those writes fail and are counted.
    test::SettingWriter writer({ID_TOGGLE_AUTO_USE_ALL, ID_CLEAR_AUTO_USE, ID_AUTO_USE_HUB,
                                ID_AUTO_USE_PORT, ID_AUTO_USE_DEVICE, ID_AUTO_USE_DEVICE_PORT,
                                ID_CUSTOM_EVENT, ID_STOP_USING_DEVICE});
    // This server uses writer as its application, so the command sees writer's failure count.
    BareIPCServer server(&writer, false, nullptr);
    const char* const lines[] = {"AUTO USE ALL",
                                 "AUTO USE CLEAR ALL",
                                 "AUTO USE HUB,nas",
                                 "AUTO USE PORT,4294967410",
                                 "AUTO USE DEVICE,4294967410",
                                 "AUTO USE DEVICE PORT,4294967410",
                                 "CUSTOM EVENT,4294967410,onClientAfterBind=x",
                                 "STOP USING,4294967410"};
    // Each line runs first with failing writes, then with working ones. The failure count only
    // grows, so the "OK" pass shows the command looks at new failures during its own event, not at
    // the running total.
    for (const bool fail : {true, false}) {
        writer.failWrites = fail;
        for (const char* line : lines) {
            SCOPED_TRACE(line);
            writer.handled.clear();
            IPCReply reply;
            ASSERT_TRUE(run(server, line, reply));
            EXPECT_EQ(reply.reply, fail ? "ERROR: The configuration could not be written" : "OK");
            // Each line's event reaches exactly one of the writer's handlers, exactly once.
            EXPECT_EQ(writer.handled.size(), 1u);
            // Only STOP USING hands back a waiter, and it does so whether or not the write failed.
            EXPECT_EQ(reply.listenFor != nullptr, std::string(line) == "STOP USING,4294967410");
        }
    }
}

TEST_F(DeviceCommandsTest, OtherTokensAreLeftToTheOtherFamilies) {
    // These are near misses and other families' tokens: an extra word, a doubled blank, a bare
    // prefix, other families' commands, and an empty line. Each returns false with no side
    // effects.
    for (const char* line : {"USE DEVICE,nas.1", "STOP  USING,nas.1", "AUTO USE",
                             "DEVICE INFO,nas.1", "SERVER INFO,nas", "LIST", ""}) {
        SCOPED_TRACE(line);
        IPCReply reply;
        EXPECT_FALSE(run(server_, line, reply));
        EXPECT_TRUE(probe_.seen.empty());
        EXPECT_EQ(server_.waiterCount(), 0u);
    }
}

TEST_F(DeviceCommandsTest, WithoutAnApplicationOnlyTheNumericFormResolves) {
    // With a null application no names can be looked up. The token is still known, so run returns
    // true.
    BareIPCServer bare{nullptr, false, nullptr};
    IPCReply reply;
    ASSERT_TRUE(run(bare, "USE,nas.114", reply));
    EXPECT_EQ(reply.reply, "ERROR: Invalid address");
    EXPECT_TRUE(probe_.seen.empty());

    // The numeric form resolves without any registry: 4294967410 gives connection 1 and address
    // 114.
    ASSERT_TRUE(run(bare, "USE,4294967410", reply));
    EXPECT_EQ(reply.reply, "OK");
    ASSERT_NE(reply.listenFor, nullptr);
    EXPECT_EQ(probe_.seen, std::vector<wxString>{"58 address 114 conn 1"});
}

}  // namespace
}  // namespace kt
