// The interpreter's EVT and LIST commands, called the way the IPC server calls it: events it
// queues are caught on the application object.
#include "control/command_interpreter.h"

#include <gtest/gtest.h>

#include <vector>

#include "control_test_support.h"
#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/server_payloads.h"
#include "memory_application.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::BareIPCServer;
using test::RegistryApplication;

// Records every application event that reaches the main loop.
class EventProbe : public wxEvtHandler {
  public:
    // One event as the probe saw it. The two flags say whether it carried one of the two payload
    // classes these tests decode; when a flag is set, the matching member holds that payload's
    // fields. anyPayload is true for a payload of any class at all, including one the probe does
    // not decode.
    struct Seen {
        int id;
        bool renamePayload;
        RenameServerPayload rename;
        bool addressPayload;
        QualifiedAddressPayload address;
        bool anyPayload;
    };

    // The probe binds on wxTheApp for every wxEVT_THREAD id, so it sees each queued application
    // event when the main loop dispatches it. The destructor unbinds the same handler so the
    // application never calls into a destroyed probe.
    EventProbe() { wxTheApp->Bind(wxEVT_THREAD, &EventProbe::onEvent, this); }
    ~EventProbe() override { wxTheApp->Unbind(wxEVT_THREAD, &EventProbe::onEvent, this); }

    std::vector<Seen> seen;

  private:
    void onEvent(wxThreadEvent& event) {
        // Skip passes the event on to any other handler bound on the application. The probe only
        // watches events and never consumes them.
        event.Skip();
        // Both payload members start default-constructed. Each one is filled below only when the
        // event carries that exact class, so fields are never read through the wrong class.
        Seen entry{event.GetId(),
                   hasPayload<RenameServerPayload>(event),
                   {},
                   hasPayload<QualifiedAddressPayload>(event),
                   {},
                   !detail::payloadOf(event).IsNull()};
        if (entry.renamePayload) {
            readPayload(event, entry.rename);
        }
        if (entry.addressPayload) {
            readPayload(event, entry.address);
        }
        // Entries are appended in dispatch order, which is the order in which the events were
        // queued.
        seen.push_back(entry);
    }
};

// Members are built in declaration order. The server is built after app_, which it points at, and
// the probe binds last; on destruction the probe is the first to unbind.
class CommandInterpreterTest : public ::testing::Test {
  protected:
    CommandInterpreterTest() { test::drainEvents(); }

    // This runs one request and then dispatches everything it queued. When the reply comes back,
    // probe_.seen already holds each event the request posted. None of the commands tested here
    // may hand back a waiter.
    wxString run(const wxString& line) {
        const IPCReply reply = interpretCommand(server_, line);
        EXPECT_EQ(reply.listenFor, nullptr);
        test::drainEvents();
        return reply.reply;
    }

    test::MemoryApplication app_;
    BareIPCServer server_{&app_, true, interpretCommand};
    EventProbe probe_;
};

// The request runs through interpretCommand exactly as the IPC server would pass it. The event id
// is taken from the eventId attribute, not from the name of the root element. The root element
// name selects the payload class whose fields the probe decodes.
TEST_F(CommandInterpreterTest, EvtPostsTheNamedEventWithThePayloadItsXmlDescribes) {
    // The XML runs to the end of the line, commas included; the name carries non-ASCII text.
    EXPECT_EQ(run(wxString::FromUTF8("EVT,<RenameServerPayload eventId=\"18\" serverSerial=\"S-1\" "
                                     "serverName=\"B\xC3\xBCro, 2nd floor\"/>")),
              "OK");
    // There is exactly one event. The commas inside serverName did not split the XML into further
    // arguments.
    ASSERT_EQ(probe_.seen.size(), 1u);
    EXPECT_EQ(probe_.seen[0].id, 18);
    ASSERT_TRUE(probe_.seen[0].renamePayload);
    EXPECT_EQ(probe_.seen[0].rename.serverSerial, "S-1");
    EXPECT_EQ(probe_.seen[0].rename.serverName, wxString::FromUTF8("B\xC3\xBCro, 2nd floor"));

    // The list is cleared so that the second request is checked only against its own event.
    probe_.seen.clear();
    // Leading blanks, a lower-case token, and trailing blanks with a newline are all accepted for
    // EVT.
    EXPECT_EQ(run("  evt,<QualifiedAddressPayload eventId=\"58\" address=\"114\" "
                  "connectionId=\"1\"/>  \n"),
              "OK");
    ASSERT_EQ(probe_.seen.size(), 1u);
    EXPECT_EQ(probe_.seen[0].id, 58);
    ASSERT_TRUE(probe_.seen[0].addressPayload);
    EXPECT_EQ(probe_.seen[0].address.address, 114u);
    EXPECT_EQ(probe_.seen[0].address.connectionId, 1);
}

// Id 5 has no payload class of its own, so an unknown root is accepted and its attributes are
// dropped. The next test refuses the same root for id 59, which does require a class.
TEST_F(CommandInterpreterTest, EvtWithAnUnknownRootPostsTheEventWithoutPayload) {
    EXPECT_EQ(run("EVT,<Foo eventId=\"5\" address=\"3\"/>"), "OK");
    ASSERT_EQ(probe_.seen.size(), 1u);
    EXPECT_EQ(probe_.seen[0].id, 5);
    // anyPayload being false shows the event carries no payload of any class, not merely neither
    // of the two the probe decodes.
    EXPECT_FALSE(probe_.seen[0].anyPayload);
}

// A handler reads the payload class its event carries: another class, or none, is refused and
// queues nothing; ids that carry no payload class take any.
TEST_F(CommandInterpreterTest, EvtWithAPayloadOfAnotherEventsClassIsRefused) {
    // Each row pairs a request with its exact refusal text. That text names the event id, its
    // symbolic name, the class the id requires, and the class that was given.
    const struct {
        const char* line;
        const char* reply;
    } rows[] = {
        {"EVT,<StringPayload eventId=\"58\" string=\"x\"/>",
         "ERROR: Event 58 (ID_USE_DEVICE) carries a payload of class QualifiedAddressPayload, not "
         "StringPayload"},
        {"EVT,<Foo eventId=\"59\"/>",
         "ERROR: Event 59 (ID_STOP_USING_DEVICE) carries a payload of class "
         "QualifiedAddressPayload, not Foo"},
        {"EVT,<QualifiedAddressPayload eventId=\"14\" address=\"1\"/>",
         "ERROR: Event 14 (ID_CONNECTION_STATE_CHANGED) carries a payload of class "
         "ConnectionEvent, not "
         "QualifiedAddressPayload"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(run(row.line), row.reply);
        // A refused request queues nothing. The probe therefore stays empty across every row.
        EXPECT_TRUE(probe_.seen.empty());
    }
    // Id 49 requires no payload class, so a StringPayload is taken for it.
    EXPECT_EQ(run("EVT,<StringPayload eventId=\"49\" string=\"x\"/>"), "OK");
    EXPECT_EQ(run("EVT,<StringPayload eventId=\"200\"/>"), "OK");  // no such event: no effect
}

TEST_F(CommandInterpreterTest, EvtWithoutAnXmlElementQueuesNothing) {
    // In turn, these are plain text, an unclosed tag, nothing after the comma, no comma at all,
    // only a comment, and mismatched opening and closing tags.
    for (const char* line : {"EVT,garbage", "EVT,<oops", "EVT,", "EVT", "EVT,<!-- only -->",
                             "EVT,<a eventId=\"5\"></b>"}) {
        SCOPED_TRACE(line);
        // Every one of these lines gets this same reply, which has no blank after the colon.
        EXPECT_EQ(run(line), "ERROR:XML load failed");
        EXPECT_TRUE(probe_.seen.empty());
    }
}

TEST_F(CommandInterpreterTest, ListAnswersWithTheListTextInAnyCaseAndSpacing) {
    // This is the text a fresh MemoryApplication produces: the header, an empty device list, one
    // line per setting, and the service line.
    const wxString expected =
        "Ostravine IPC, below are the available devices:\n"
        "(Value in brackets = address, * = Auto-Use)\n\n"
        "\nAuto-Find currently on\n"
        "Auto-Use All currently off\n"
        "Reverse Lookup currently off\n"
        "Reverse SSL Lookup currently off\n"
        "Ostravine is running as a service";
    EXPECT_EQ(run("LIST"), expected);
    // Surrounding blanks, a trailing newline and lower case give the same answer.
    EXPECT_EQ(run("  list \n"), expected);
    EXPECT_TRUE(probe_.seen.empty());
    // Extra words after LIST form a different token, so the whole request is quoted back as
    // unknown.
    EXPECT_EQ(run("LIST  REVERSE"), "ERROR: Unknown IPC request \"LIST  REVERSE\"");
}

// The line is trimmed once, before it is split: blanks at its ends belong to no token.
TEST_F(CommandInterpreterTest, SplitTrimsTheWholeLineOnceAndKeepsTheArgumentsAsTheyStand) {
    struct Case {
        const char* line;
        std::vector<const char*> expected;  // line, token, argument 1 to 3
    };
    // The whole line is trimmed once before splitting, so blanks inside arguments survive. In the
    // second row the token "use " becomes USE, " a " and "b\t" keep their whitespace, and "d" is
    // dropped because only three arguments are kept. A trailing comma yields an empty argument,
    // and vertical tab and form feed count as blanks.
    const Case cases[] = {
        {"USE,host.114 ", {"USE,host.114", "USE", "host.114", "", ""}},
        {"\t use , a ,b\t,c,d \r\n", {"use , a ,b\t,c,d", "USE", " a ", "b\t", "c"}},
        {"USE,host.114, ", {"USE,host.114,", "USE", "host.114", "", ""}},
        {" \v\f ", {"", "", "", "", ""}},
        {",,x", {",,x", "", "", "x", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Splitting needs no server, so splitCommandLine is called on its own here.
        const CommandLine command = splitCommandLine(c.line);
        EXPECT_EQ((std::vector<wxString>{command.line, command.token, command.argument1,
                                         command.argument2, command.argument3}),
                  std::vector<wxString>(c.expected.begin(), c.expected.end()));
    }
}

// The reply quotes the request as received, untrimmed. The second case keeps its blanks and
// newline even though the token was matched after trimming.
TEST_F(CommandInterpreterTest, AnUnknownRequestIsQuotedAsItCame) {
    EXPECT_EQ(run("FOO,bar"), "ERROR: Unknown IPC request \"FOO,bar\"");
    EXPECT_EQ(run(" Foo \n"), "ERROR: Unknown IPC request \" Foo \n\"");
    // An empty line is unknown as well and is quoted as an empty string.
    EXPECT_EQ(run(""), "ERROR: Unknown IPC request \"\"");
}

}  // namespace
}  // namespace kt
