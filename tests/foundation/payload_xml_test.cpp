/*
 * Checks how payload classes are written to and read from one-line XML elements, and how the EVT
 * factory turns a document into an event. The writer cases pin exact output text and attribute
 * order. The reader cases pin how numbers are parsed and cut to each field's width, that a flag is
 * set only by "true", and how entities and invalid UTF-8 are handled. The document cases check
 * that malformed XML leaves every field as it was and makes buildEvtEvent fail. The last part
 * checks which class each root name builds, and that posting delivers the payload as its own class
 * to a bound handler.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "foundation/app_events.h"
#include "foundation/payloads/device_payloads.h"
#include "foundation/payloads/evt_payload_factory.h"
#include "foundation/payloads/server_payloads.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

// The literals here are UTF-8 bytes, and FromUTF8 decodes them as such whatever the current
// locale.
wxString utf8(const char* text) {
    return wxString::FromUTF8(text);
}

// ---- writer: exact lines ----

struct WriteCase {
    // title only labels the case in the source. write builds a payload and serializes it, and
    // expected is the exact UTF-8 result, including the trailing newline.
    const char* title;
    std::function<wxString()> write;
    const char* expected;
};

class PayloadWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PayloadWriter, WritesOneLineWithAttributesInFormOrder) {
    // Compares UTF-8 bytes, so non-ASCII output is checked byte for byte.
    EXPECT_EQ(GetParam().write().utf8_string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PayloadWriter,
    ::testing::Values(
        WriteCase{"qualified address",
                  [] {
                      QualifiedAddressPayload p;
                      p.address = 5;
                      p.connectionId = 2;
                      // The argument to serialize becomes the eventId attribute, which is always
                      // written first.
                      return p.serialize(58);
                  },
                  "<QualifiedAddressPayload eventId=\"58\" address=\"5\" connectionId=\"2\"/>\n"},
        WriteCase{"u32 above 2^31 stays unsigned, negative event id signed",
                  [] {
                      QualifiedAddressPayload p;
                      // The largest u32 must print as 4294967295, not as -1.
                      p.address = 4294967295u;
                      p.connectionId = 65535;
                      return p.serialize(-1);
                  },
                  "<QualifiedAddressPayload eventId=\"-1\" address=\"4294967295\" "
                  "connectionId=\"65535\"/>\n"},
        WriteCase{"string with the five entities",
                  [] {
                      StringPayload p;
                      // Covers all five characters that must be escaped in an attribute value.
                      p.string = "a&b\"c<d>e'f";
                      return p.serialize(63);
                  },
                  "<StringPayload eventId=\"63\" string=\"a&amp;b&quot;c&lt;d&gt;e&apos;f\"/>\n"},
        WriteCase{"nickname",
                  [] {
                      SetDeviceNicknamePayload p;
                      p.address = 7;
                      p.connectionId = 3;
                      // Hexadecimal inputs are written in decimal: 0x1234 as 4660 and 0xabcd as
                      // 43981.
                      p.idVendor = 0x1234;
                      p.idProduct = 0xabcd;
                      p.deviceSerial = "SN1";
                      p.nickname = utf8("Grüße");
                      return p.serialize(25);
                  },
                  "<SetDeviceNicknamePayload eventId=\"25\" address=\"7\" connectionId=\"3\" "
                  "idVendor=\"4660\" idProduct=\"43981\" deviceSerial=\"SN1\" "
                  "nickname=\"Grüße\"/>\n"},
        WriteCase{"rename server",
                  [] {
                      RenameServerPayload p;
                      p.serverSerial = "S1";
                      p.serverName = "hub one";
                      return p.serialize(18);
                  },
                  "<RenameServerPayload eventId=\"18\" serverSerial=\"S1\" "
                  "serverName=\"hub one\"/>\n"},
        WriteCase{"ignore device",
                  [] {
                      IgnoreDevicePayload p;
                      p.idVendor = 1;
                      p.idProduct = 2;
                      p.connectionId = 3;
                      p.deviceSerial = "X";
                      p.qualifyBySerial = true;
                      return p.serialize(73);
                  },
                  "<IgnoreDevicePayload eventId=\"73\" idVendor=\"1\" idProduct=\"2\" "
                  "connectionId=\"3\" deviceSerial=\"X\" qualifyBySerial=\"true\"/>\n"},
        WriteCase{"toggle auto use: idProduct before idVendor, state as a number",
                  [] {
                      ToggleAutoUsePayload p;
                      p.serverSerial = "S";
                      p.serverName = "N";
                      p.serverInterfaceName = "eth0";
                      p.idProduct = 2;
                      p.idVendor = 1;
                      p.address = 9;
                      p.connectionId = 4;
                      p.state = 65;  // 'A' if printed as a character
                      return p.serialize(54);
                  },
                  "<ToggleAutoUsePayload eventId=\"54\" serverSerial=\"S\" serverName=\"N\" "
                  "serverInterfaceName=\"eth0\" idProduct=\"2\" idVendor=\"1\" address=\"9\" "
                  "connectionId=\"4\" state=\"65\"/>\n"},
        WriteCase{"reverse: clientPort -1 printed unsigned",
                  [] {
                      ReversePayload p;
                      p.serverSerial = "S";
                      p.clientHost = "10.0.0.1";
                      // clientPort is signed but written unsigned, so -1 prints as 4294967295.
                      p.clientPort = -1;
                      return p.serialize(75);
                  },
                  "<ReversePayload eventId=\"75\" serverSerial=\"S\" clientHost=\"10.0.0.1\" "
                  "clientPort=\"4294967295\"/>\n"},
        WriteCase{"host port: port -1 printed signed",
                  [] {
                      HostPortPayload p;
                      p.host = "h";
                      p.port = -1;
                      return p.serialize(21);
                  },
                  "<HostPortPayload eventId=\"21\" host=\"h\" port=\"-1\"/>\n"},
        WriteCase{"address, connection id, string",
                  [] { return AddressConnIdStringPayload(8, 1, "pw").serialize(82); },
                  "<AddressConnIdStringPayload eventId=\"82\" address=\"8\" connectionId=\"1\" "
                  "string=\"pw\"/>\n"},
        WriteCase{"far reach: serverSerial before on",
                  [] {
                      ToggleFarReachPayload p;
                      p.on = true;
                      p.serverSerial = "S";
                      return p.serialize(95);
                  },
                  "<ToggleFarReachPayload eventId=\"95\" serverSerial=\"S\" on=\"true\"/>\n"}));

// ---- reader: the number, flag and text rules of each field type ----

wxString element(const char* name, const wxString& value) {
    // The root name X is never checked by deserialize. The value is inserted without escaping, so
    // test values must not contain a double quote.
    return wxString::Format("<X %s=\"%s\"/>", name, value);
}

// Each reader deserializes a one-attribute document into a fresh payload and widens the field to
// int64_t. This lets a single NumberCase type cover every field width.
int64_t readAddress(const wxString& v) {  // u32
    QualifiedAddressPayload p;
    p.deserialize(element("address", v));
    return p.address;
}
int64_t readConnectionId(const wxString& v) {  // u16
    QualifiedAddressPayload p;
    p.deserialize(element("connectionId", v));
    return p.connectionId;
}
int64_t readState(const wxString& v) {  // u8
    ToggleAutoUsePayload p;
    p.deserialize(element("state", v));
    return p.state;
}
int64_t readPort(const wxString& v) {  // i32
    HostPortPayload p;
    p.deserialize(element("port", v));
    return p.port;
}
// The value is read through a 32-bit wrap: "4294967295" comes back as -1, matching how the field
// is written.
int64_t readClientPort(const wxString& v) {  // i32 written unsigned
    ReversePayload p;
    p.deserialize(element("clientPort", v));
    return p.clientPort;
}
int64_t readQualifyBySerial(const wxString& v) {
    IgnoreDevicePayload p;
    p.deserialize(element("qualifyBySerial", v));
    return p.qualifyBySerial ? 1 : 0;
}
int64_t readOn(const wxString& v) {
    ToggleFarReachPayload p;
    p.deserialize(element("on", v));
    return p.on ? 1 : 0;
}
// The event id belongs to the event rather than to a payload, so it is read through buildEvtEvent.
int64_t readEventId(const wxString& v) {
    return buildEvtEvent(element("eventId", v)).eventId;
}

struct NumberCase {
    const char* field;
    int64_t (*read)(const wxString&);
    const char* value;
    int64_t expected;
};

// Gives gtest a readable form of the parameter, such as address="12abc", in failure messages.
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.field << "=\"" << c.value << "\"";
}

class FieldReading : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FieldReading, ConvertsLikeThe32BitReader) {
    EXPECT_EQ(GetParam().read(GetParam().value), GetParam().expected);
}

// Only leading decimal digits count: "12abc" reads 12, and "0x10" stops at the x. Positive values
// above 4294967295 read as 0. Negative values wrap modulo 2^32: -1 gives 4294967295 and
// -4294967295 gives 1. Spaces and a single sign may come before the digits.
INSTANTIATE_TEST_SUITE_P(
    U32, FieldReading,
    ::testing::Values(NumberCase{"address", readAddress, "12abc", 12},
                      NumberCase{"address", readAddress, "-1", 4294967295},
                      NumberCase{"address", readAddress, "4294967295", 4294967295},
                      NumberCase{"address", readAddress, "4294967296", 0},
                      NumberCase{"address", readAddress, "4294967297", 0},
                      NumberCase{"address", readAddress, "99999999999999999999999", 0},
                      NumberCase{"address", readAddress, "-4294967295", 1},
                      NumberCase{"address", readAddress, "-4294967296", 0},
                      NumberCase{"address", readAddress, " +7", 7},
                      NumberCase{"address", readAddress, "+-7", 0},
                      NumberCase{"address", readAddress, "abc", 0},
                      NumberCase{"address", readAddress, "", 0},
                      NumberCase{"address", readAddress, "0x10", 0}));

// Keeps the low bits of the 32-bit result: 70000 - 65536 = 4464, 300 - 256 = 44, and "4294967297"
// gives 1. An i32 port given "2147483648" wraps to -2147483648, and an overflowing connectionId
// still ends up as 65535.
INSTANTIATE_TEST_SUITE_P(
    AtoiCutToWidth, FieldReading,
    ::testing::Values(
        NumberCase{"connectionId", readConnectionId, "70000", 4464},
        NumberCase{"connectionId", readConnectionId, "65536", 0},
        NumberCase{"connectionId", readConnectionId, "65535", 65535},
        NumberCase{"connectionId", readConnectionId, "-1", 65535},
        NumberCase{"connectionId", readConnectionId, "4294967297", 1},
        NumberCase{"connectionId", readConnectionId, "99999999999999999999999", 65535},
        NumberCase{"connectionId", readConnectionId, " 12abc", 12},
        NumberCase{"connectionId", readConnectionId, "abc", 0},
        NumberCase{"state", readState, "300", 44}, NumberCase{"state", readState, "-1", 255},
        NumberCase{"state", readState, "256", 0}, NumberCase{"port", readPort, "-1", -1},
        NumberCase{"port", readPort, "17777abc", 17777},
        NumberCase{"port", readPort, "2147483648", -2147483648LL},
        NumberCase{"port", readPort, "4294967297", 1}, NumberCase{"port", readPort, "x1", 0},
        NumberCase{"clientPort", readClientPort, "4294967295", -1},
        NumberCase{"eventId", readEventId, "-1", -1},
        NumberCase{"eventId", readEventId, "4294967297", 1},
        NumberCase{"eventId", readEventId, "58x", 58}));

// Only exact lowercase "true" sets a flag. "TRUE", "1" and " true" all read as false.
INSTANTIATE_TEST_SUITE_P(
    Flags, FieldReading,
    ::testing::Values(NumberCase{"qualifyBySerial", readQualifyBySerial, "true", 1},
                      NumberCase{"qualifyBySerial", readQualifyBySerial, "TRUE", 0},
                      NumberCase{"qualifyBySerial", readQualifyBySerial, "1", 0},
                      NumberCase{"on", readOn, "true", 1}, NumberCase{"on", readOn, " true", 0},
                      NumberCase{"on", readOn, "false", 0}));

TEST(PayloadReader, AbsentEventIdReadsAsZero) {
    EXPECT_EQ(buildEvtEvent("<StringPayload string=\"x\"/>").eventId, 0);
}

struct TextCase {
    const char* title;
    const char* attribute;  // as written in the XML
    const char* expected;   // UTF-8
};

class TextReading : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextReading, DecodesEntitiesAndRejectsInvalidUtf8) {
    StringPayload p;
    // The preset value shows that an absent attribute and invalid UTF-8 both reset the field to
    // empty, while deserialize still returns true.
    p.string = "untouched";
    ASSERT_TRUE(p.deserialize(utf8(GetParam().attribute)));
    EXPECT_EQ(p.string.utf8_string(), GetParam().expected);
}

// A lone surrogate or a code point above U+10FFFF empties the whole string, not just the bad
// character. U+10FFFF itself encodes as four bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextReading,
    ::testing::Values(
        TextCase{"entities", "<S string=\"&amp;&quot;&lt;&gt;&apos;\"/>", "&\"<>'"},
        TextCase{"single quotes around a double quote", "<S string='say \"hi\"'/>", "say \"hi\""},
        TextCase{"numeric reference", "<S string=\"&#xE9;&#233;\"/>", "éé"},
        TextCase{"non-ASCII", "<S string=\"设备 Grüße\"/>", "设备 Grüße"},
        TextCase{"absent", "<S other=\"x\"/>", ""},
        TextCase{"surrogate code point is not UTF-8", "<S string=\"a&#xD800;b\"/>", ""},
        TextCase{"beyond U+10FFFF is not UTF-8", "<S string=\"a&#x110000;b\"/>", ""},
        TextCase{"highest code point", "<S string=\"&#x10FFFF;\"/>", "\xF4\x8F\xBF\xBF"}));

// ---- reader: documents ----

TEST(PayloadReader, RootNameIsNotComparedAndOtherAttributesAreIgnored) {
    QualifiedAddressPayload p;
    p.connectionId = 9;
    // The root is StringPayload, yet its address is still read. connectionId was preset to 9 and
    // is zeroed because it is absent.
    ASSERT_TRUE(p.deserialize("<StringPayload address=\"7\"/>"));
    EXPECT_EQ(p.address, 7u);
    EXPECT_EQ(p.connectionId, 0u);  // absent reads as 0, not as "left alone"

    // A declaration, a comment, unknown attributes and any attribute order are all accepted.
    ASSERT_TRUE(
        p.deserialize("<?xml version=\"1.0\"?><!-- c --><QualifiedAddressPayload extra=\"1\" "
                      "connectionId=\"2\" bogus=\"&amp;\" address=\"5\" eventId=\"58\"/>"));
    EXPECT_EQ(p.address, 5u);
    EXPECT_EQ(p.connectionId, 2u);
}

// Builds depth opening tags followed by depth closing tags. The document is well-formed, and only
// its depth makes it unacceptable.
wxString deeplyNested(int depth) {
    wxString xml;
    for (int i = 0; i < depth; ++i) {
        xml += "<a>";
    }
    for (int i = 0; i < depth; ++i) {
        xml += "</a>";
    }
    return xml;
}

struct BadDocument {
    const char* title;
    // Held as a wxString so cases such as a lone surrogate or deep nesting can be built in code.
    wxString xml;
};

class MalformedXml : public ::testing::TestWithParam<BadDocument> {};

// Every class refuses, leaves its fields as they were, and EVT reports the load failure.
TEST_P(MalformedXml, LeavesEveryPayloadUntouched) {
    const wxString& xml = GetParam().xml;

    SetDeviceNicknamePayload nickname;
    nickname.address = 11;
    nickname.connectionId = 12;
    nickname.nickname = "keep";
    // Comparing the serialized text checks every field of the payload at once.
    const wxString before = nickname.serialize(0);
    EXPECT_FALSE(nickname.deserialize(xml));
    EXPECT_EQ(nickname.serialize(0), before);

    HostPortPayload hostPort;
    hostPort.host = "keep";
    hostPort.port = 5;
    EXPECT_FALSE(hostPort.deserialize(xml));
    EXPECT_EQ(hostPort.host, "keep");
    EXPECT_EQ(hostPort.port, 5);

    const EvtEvent event = buildEvtEvent(xml);
    EXPECT_FALSE(event.loaded);
    EXPECT_FALSE(event.error.empty());
    EXPECT_EQ(event.payload, nullptr);
    // An event that failed to load is refused for posting.
    EXPECT_FALSE(postEvtEvent(event));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedXml,
    ::testing::Values(BadDocument{"empty", ""}, BadDocument{"blank", "   "},
                      BadDocument{"plain text", "not xml"},
                      BadDocument{"comment only", "<!-- only a comment -->"},
                      BadDocument{"declaration only", "<?xml version=\"1.0\"?>"},
                      BadDocument{"unclosed", "<QualifiedAddressPayload address=\"1\""},
                      BadDocument{"mismatched end", "<a></b>"},
                      BadDocument{"unquoted value", "<a address=1/>"},
                      BadDocument{"duplicate attribute", "<a address=\"1\" address=\"2\"/>"},
                      BadDocument{"lone surrogate in the text", wxString(wchar_t(0xD800))},
                      BadDocument{"nesting far beyond any real form", deeplyNested(20000)}),
    [](const ::testing::TestParamInfo<BadDocument>& info) {
        // gtest parameter names may hold only letters, digits and underscores, so any other
        // character becomes '_', and "comment only" turns into comment_only.
        std::string name;
        for (const char* c = info.param.title; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

// ---- round trips: writer output read back by a fresh object of the same class ----

template <class T>
T roundTrip(const T& original) {
    // Reads the writer's output into a default-constructed object. Comparing the re-serialized
    // text checks every field, including those the caller never inspects. The copy is returned so
    // callers can also check individual fields.
    T copy;
    EXPECT_TRUE(copy.deserialize(original.serialize(7)));
    EXPECT_EQ(copy.serialize(7), original.serialize(7));
    return copy;
}

// Combines every character that needs escaping with non-ASCII text, so one value tests both
// escaping and UTF-8.
const wxString kHostileText = utf8("q\"uote <tag> & 'apos' 设备 Grüße");

TEST(PayloadRoundTrip, EveryClassKeepsEveryField) {
    QualifiedAddressPayload qualified;
    qualified.address = 4294967295u;
    qualified.connectionId = 65535;
    EXPECT_EQ(roundTrip(qualified).address, 4294967295u);

    StringPayload string;
    string.string = kHostileText;
    EXPECT_EQ(roundTrip(string).string, kHostileText);

    SetDeviceNicknamePayload nickname;
    nickname.address = 1;
    nickname.connectionId = 2;
    nickname.idVendor = 65535;
    nickname.idProduct = 4;
    nickname.deviceSerial = kHostileText;
    nickname.nickname = "&";
    EXPECT_EQ(roundTrip(nickname).deviceSerial, kHostileText);

    RenameServerPayload rename;
    rename.serverSerial = "<S>";
    rename.serverName = kHostileText;
    EXPECT_EQ(roundTrip(rename).serverName, kHostileText);

    IgnoreDevicePayload ignore;
    ignore.idVendor = 1;
    ignore.idProduct = 2;
    ignore.connectionId = 3;
    ignore.deviceSerial = kHostileText;
    ignore.qualifyBySerial = true;
    EXPECT_TRUE(roundTrip(ignore).qualifyBySerial);

    ToggleAutoUsePayload autoUse;
    autoUse.serverSerial = "a";
    autoUse.serverName = kHostileText;
    autoUse.serverInterfaceName = "eth0";
    autoUse.idProduct = 7;
    autoUse.idVendor = 8;
    autoUse.address = 9;
    autoUse.connectionId = 10;
    autoUse.state = 255;
    const ToggleAutoUsePayload autoUseCopy = roundTrip(autoUse);
    EXPECT_EQ(autoUseCopy.idProduct, 7u);
    EXPECT_EQ(autoUseCopy.idVendor, 8u);
    EXPECT_EQ(autoUseCopy.state, 255u);

    ReversePayload reverse;
    reverse.serverSerial = "S";
    reverse.clientHost = kHostileText;
    reverse.clientPort = -1;
    EXPECT_EQ(roundTrip(reverse).clientPort, -1);

    HostPortPayload hostPort;
    hostPort.host = kHostileText;
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    hostPort.port = -2147483647 - 1;
    EXPECT_EQ(roundTrip(hostPort).port, -2147483647 - 1);

    const AddressConnIdStringPayload addressString(3, 4, kHostileText);
    EXPECT_EQ(roundTrip(addressString).string, kHostileText);

    ToggleFarReachPayload farReach;
    farReach.on = true;
    farReach.serverSerial = kHostileText;
    EXPECT_TRUE(roundTrip(farReach).on);
}

// ---- EVT: which class the root element names, the id, and the posted event ----

struct EvtCase {
    const char* xml;
    int eventId;
    const std::type_info* payloadClass;  // nullptr: the event carries no payload
};

void PrintTo(const EvtCase& c, std::ostream* os) {
    *os << c.xml;
}

class EvtFactory : public ::testing::TestWithParam<EvtCase> {};

// typeid on the dereferenced payload gives its dynamic class, so the test checks the exact class
// built, not just the base.
TEST_P(EvtFactory, BuildsThePayloadTheRootNamesExactly) {
    const EvtCase& c = GetParam();
    const EvtEvent event = buildEvtEvent(utf8(c.xml));
    ASSERT_TRUE(event.loaded) << event.error;
    EXPECT_EQ(event.eventId, c.eventId);
    if (c.payloadClass == nullptr) {
        EXPECT_EQ(event.payload, nullptr);
    } else {
        ASSERT_NE(event.payload, nullptr);
        EXPECT_EQ(typeid(*event.payload), *c.payloadClass);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roots, EvtFactory,
    ::testing::Values(
        EvtCase{"<QualifiedAddressPayload eventId=\"58\" address=\"5\"/>", 58,
                &typeid(QualifiedAddressPayload)},
        EvtCase{"<StringPayload eventId=\"63\"/>", 63, &typeid(StringPayload)},
        EvtCase{"<IgnoreDevicePayload eventId=\"73\"/>", 73, &typeid(IgnoreDevicePayload)},
        EvtCase{"<AddressConnIdStringPayload eventId=\"82\"/>", 82,
                &typeid(AddressConnIdStringPayload)},
        EvtCase{"<SetDeviceNicknamePayload eventId=\"25\"/>", 25,
                &typeid(SetDeviceNicknamePayload)},
        EvtCase{"<ToggleAutoUsePayload eventId=\"54\"/>", 54, &typeid(ToggleAutoUsePayload)},
        EvtCase{"<RenameServerPayload eventId=\"18\"/>", 18, &typeid(RenameServerPayload)},
        EvtCase{"<HostPortPayload eventId=\"21\" host=\"127.0.0.1\" port=\"17777abc\"/>", 21,
                &typeid(HostPortPayload)},
        EvtCase{"<ReversePayload eventId=\"75\"/>", 75, &typeid(ReversePayload)},
        EvtCase{"<ToggleFarReachPayload eventId=\"95\" on=\"true\"/>", 95, nullptr},
        EvtCase{"<qualifiedaddresspayload eventId=\"58\"/>", 58, nullptr},
        EvtCase{"<Anything eventId=\"62\"/>", 62, nullptr},
        EvtCase{"<StringPayload string=\"no id\"/>", 0, &typeid(StringPayload)},
        EvtCase{"<Anything eventId=\"999\"/>", 999, nullptr}));

template <class T>
struct Catcher {
    int calls = 0;
    std::optional<T> payload;
    bool hadNoPayload = false;
    void on(wxThreadEvent& event) {
        ++calls;
        hadNoPayload = detail::payloadOf(event).IsNull();
        T value;
        if (hasPayload<T>(event) && readPayload(event, value)) {
            payload = value;
        }
    }
};

template <class T>
Catcher<T> dispatch(AppEventId id, const std::function<bool()>& post) {
    Catcher<T> catcher;
    bindAppEvent(id, &Catcher<T>::on, &catcher);
    EXPECT_TRUE(post());
    test::drainEvents();
    unbindAppEvent(id, &Catcher<T>::on, &catcher);
    return catcher;
}

TEST(EvtPosting, PayloadArrivesAsItsConcreteClass) {
    // The port text "17777abc" should arrive as 17777, and event id 21 is expected under
    // ID_MANUAL_HUB_ADD.
    const EvtEvent event =
        buildEvtEvent("<HostPortPayload eventId=\"21\" host=\"127.0.0.1\" port=\"17777abc\"/>");
    const auto caught =
        dispatch<HostPortPayload>(ID_MANUAL_HUB_ADD, [&] { return postEvtEvent(event); });
    ASSERT_EQ(caught.calls, 1);
    ASSERT_TRUE(caught.payload.has_value());
    EXPECT_EQ(caught.payload->host, "127.0.0.1");
    EXPECT_EQ(caught.payload->port, 17777);
}

TEST(EvtPosting, UnacceptedRootPostsTheIdWithoutPayload) {
    // The factory builds no payload for this root, yet event 95 is still posted under
    // ID_TOGGLE_FARREACH, with no payload attached.
    const EvtEvent event = buildEvtEvent("<ToggleFarReachPayload eventId=\"95\" on=\"true\"/>");
    const auto caught =
        dispatch<ToggleFarReachPayload>(ID_TOGGLE_FARREACH, [&] { return postEvtEvent(event); });
    EXPECT_EQ(caught.calls, 1);
    EXPECT_TRUE(caught.hadNoPayload);
}

TEST(EvtPosting, PayloadHeldThroughTheBaseIsPostedAsItsOwnClass) {
    // The payload is held only as the base class, and the posted event must still carry it as
    // AddressConnIdStringPayload under ID_SAVE_DEVICE_PASSWORD.
    const std::unique_ptr<SerializablePayload> payload =
        std::make_unique<AddressConnIdStringPayload>(5, 2, "pw");
    const auto caught = dispatch<AddressConnIdStringPayload>(
        ID_SAVE_DEVICE_PASSWORD, [&] { return postSerializablePayload(82, *payload); });
    ASSERT_TRUE(caught.payload.has_value());
    EXPECT_EQ(caught.payload->address, 5u);
    EXPECT_EQ(caught.payload->string, "pw");
}

TEST(EvtPosting, ClassOutsideTheTableIsRefused) {
    // A class missing from the factory's table is refused even though its serialize and
    // deserialize both succeed.
    struct Stranger : SerializablePayload {
        wxString serialize(int) const override { return {}; }
        bool deserialize(const wxString&) override { return true; }
    };
    EXPECT_FALSE(postSerializablePayload(1, Stranger{}));
}

}  // namespace
}  // namespace kt
