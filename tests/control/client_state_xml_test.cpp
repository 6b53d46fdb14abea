// The client-state document built from hand-made registries: a golden document, every attribute
// read back by an XML parser, the automatic-use precedence, hostile server texts and the local
// time of a connection's start.
#include "control/client_state_xml.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <wx/time.h>

#include "control_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/command_interpreter.h"
#include "control/posix_ipc_server.h"
#include "ipc_test_support.h"
#include "memory_application.h"
#include "scoped_time_zone.h"

namespace kt {
namespace {

using test::BareIPCServer;
using test::filled;
using test::ScopedTimeZone;
using Attributes = std::vector<std::pair<std::string, std::string>>;

class StateApplication : public test::RegistryApplication {
  public:
    wxString getConnectionIpAsString(uint16_t connectionId) override {
        return connectionId == 3 ? "127.0.0.1" : "";
    }
};

// Each byte holds its own index, so a byte written out of place changes the base64 text; the
// golden uuid and connectionUUID come from it.
Bytes16 counting() {
    Bytes16 bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

// A TLS server with every field set.
ConnectionEvent labConnection() {
    ConnectionEvent connection;
    // The ampersand must come out as &amp; in the golden document, and the AutoShare key in addLab
    // that contains it must still match.
    connection.serverName = "Lab & Co";
    connection.interfaceName = "eth0";
    connection.hostname = "labhost";
    connection.host = "127.0.0.1";
    connection.serverSerial = "SER-1";
    connection.serverMajor = 6;
    connection.serverMinor = 1;
    connection.serverRevision = 2;
    connection.remoteAdmin = true;
    connection.port = 23000;
    connection.secure = true;
    // Id 3 is the one StateApplication gives an IP for, and the one both devices and
    // setComPortName use.
    connection.connectionId = 3;
    connection.state = 3;
    // Under UTC this stamp is written as 2023-11-14T22:13:20.
    connection.connectedTime = 1700000000;
    connection.uuid = counting();
    connection.farReachAvailable = true;
    connection.farReachId = filled(0xAB);
    // Four distinct bytes, so the base64 text shows the order they are written in; the Counting
    // row of Base64Fields uses the same value.
    connection.farReachPin = 0x01020304;
    connection.farReachAuthorized = 1;
    return connection;
}

// Free, with a serial port and its device key on.
DeviceEvent widget() {
    DeviceEvent device;
    device.vendor = "Acme";
    device.product = "Widget";
    // Written in decimal: 0x1234 as idVendor="4660" and 0xabcd as idProduct="43981", the numbers
    // the AutoShare key in addLab uses.
    device.idVendor = 0x1234;
    device.idProduct = 0xabcd;
    // Address 7 is what setComPortName(3, 7, ...) names, so this device alone gets a comPortName
    // attribute.
    device.address = 7;
    device.connectionId = 3;
    // Written as state="1"; the printer's present-and-in-use state comes out as "3".
    device.state = DeviceEvent::kStatePresent;
    device.serverSerial = "SER-1";
    device.serverName = "Lab & Co";
    device.serverInterfaceName = "eth0";
    device.deviceSerial = "W-0001";
    device.connectionUUID = counting();
    device.numConfigurations = 1;
    device.numInterfacesInFirstConfiguration = 2;
    device.firstInterfaceClass = 255;
    return device;
}

// In use by another client that asks to stay hidden.
DeviceEvent printer() {
    DeviceEvent device;
    device.vendor = "Gadgets";
    device.product = "Printer";
    device.idVendor = 2;
    device.idProduct = 43;
    device.address = 9;
    device.connectionId = 3;
    device.state = DeviceEvent::kStatePresent | DeviceEvent::kStateInUse;
    device.serverSerial = "SER-1";
    device.serverName = "Lab & Co";
    device.serverInterfaceName = "eth0";
    device.connectionUUID = counting();
    device.boundConnectionUUID = filled(0xFF);
    device.boundConnectionIp = 0x0200007F;  // 127.0.0.2 as loaded from the wire
    device.boundClientHostname = "bobs-pc";
    device.nickname = "Label printer";
    device.clientId = "bob";
    device.numConfigurations = 1;
    device.numInterfacesInFirstConfiguration = 1;
    device.firstInterfaceClass = 7;
    device.firstInterfaceSubClass = 1;
    device.firstInterfaceProtocol = 2;
    // The golden document still writes the printer's boundClientHostname and clientId, so the
    // builder writes this flag as an attribute and drops no field for it.
    device.hideClientInfo = true;
    return device;
}

// utc_ is declared before app_, so it is made first and undone last, and every connectedTime is
// written in UTC while app_ lives.
class ClientStateTest : public ::testing::Test {
  protected:
    // An ASSERT failing in a void helper returns only from addLab; the calling test goes on and
    // fails at its own comparison.
    void addLab() {
        ASSERT_TRUE(app_.registry.applyConnectionEvent(labConnection()));
        ASSERT_NE(app_.registry.applyDeviceEvent(widget()), nullptr);
        ASSERT_NE(app_.registry.applyDeviceEvent(printer()), nullptr);
        // Connection 3, address 7 is the widget; the printer at address 9 gets no serial-port name
        // and so no comPortName attribute.
        ASSERT_TRUE(app_.registry.setComPortName(3, 7, "ttyUSB0"));
        // The key is server name, product, vendor: 43981 then 4660 are the widget's product and
        // vendor in decimal, so the widget gets autoUse="device"; the printer, product 43 and
        // vendor 2, matches no key and shows "not-set".
        app_.set("/AutoShare/Lab & Co.43981.4660", "1");
    }

    ScopedTimeZone utc_{"UTC0"};
    StateApplication app_;
};

// Four spaces per level, empty elements closed with />, attributes in a fixed order, and a line
// feed after every line including the last.
const char kLabDocument[] =
    "<state>\n"
    "    <server>\n"
    "        <connection connectionId=\"3\" secure=\"true\" serverMajor=\"6\" serverMinor=\"1\""
    " serverRevision=\"2\" remoteAdmin=\"true\" serverName=\"Lab &amp; Co\""
    " interfaceName=\"eth0\" hostname=\"labhost\" serverSerial=\"SER-1\" state=\"3\""
    " connectedTime=\"2023-11-14T22:13:20\" host=\"127.0.0.1\" port=\"23000\" error=\"false\""
    " uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " farReachEnabled=\"false\" farReachAvailable=\"true\" farReachId=\"q6urq6urq6urq6urq6urqw==\""
    " farReachPin=\"BAMCAQ==\" farReachAuthorized=\"1\" ip=\"127.0.0.1\"/>\n"
    "        <device vendor=\"Acme\" product=\"Widget\" idVendor=\"4660\" idProduct=\"43981\""
    " address=\"7\" connectionId=\"3\" state=\"1\" serverSerial=\"SER-1\""
    " serverName=\"Lab &amp; Co\" serverInterfaceName=\"eth0\" deviceSerial=\"W-0001\""
    " connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"1\""
    " numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"255\""
    " firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\""
    " comPortName=\"ttyUSB0\" autoUse=\"device\"/>\n"
    "        <device vendor=\"Gadgets\" product=\"Printer\" idVendor=\"2\" idProduct=\"43\""
    " address=\"9\" connectionId=\"3\" state=\"3\" serverSerial=\"SER-1\""
    " serverName=\"Lab &amp; Co\" serverInterfaceName=\"eth0\" deviceSerial=\"\""
    " connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" boundConnectionUUID=\"/////////////////////w==\""
    " boundConnectionIp=\"fwAAAg==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " boundClientHostname=\"bobs-pc\" nickname=\"Label printer\" clientId=\"bob\""
    " numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"7\""
    " firstInterfaceSubClass=\"1\" firstInterfaceProtocol=\"2\" hideClientInfo=\"true\""
    " autoUse=\"not-set\"/>\n"
    "    </server>\n"
    "</state>\n";

TEST_F(ClientStateTest, OneTlsServerWithTwoDevicesGivesTheGoldenDocument) {
    addLab();
    // An exact string comparison, so indentation, attribute order and the final line feed all
    // count.
    EXPECT_EQ(buildClientStateXml(app_), kLabDocument);
}

// A parser turns a tab, line feed or carriage return that stands in a value as it is into a blank.
TEST_F(ClientStateTest, BlanksInValuesAreWrittenAsCharacterReferences) {
    ConnectionEvent connection = labConnection();
    // Tab, line feed and carriage return, each of which a parser turns into a space when written
    // raw in a value.
    connection.serverName = "a\tb\nc\rd";
    ASSERT_TRUE(app_.registry.applyConnectionEvent(connection));
    const std::string text = buildClientStateXml(app_);
    // The blanks around the search make it match the whole attribute, with each character as a
    // decimal reference: 9, 10, 13.
    EXPECT_NE(text.find(" serverName=\"a&#9;b&#10;c&#13;d\" "), std::string::npos) << text;
    // Tab and CR occur nowhere; a line feed cannot be checked this way since the layout's own line
    // ends are raw line feeds, as the last check confirms.
    EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 14), "<state>\n    <s") << "the layout keeps its own line ends";
}

// Pairs come in the order they stand in the element, with values already unescaped by the parser,
// so "&amp;" reads back as "&".
Attributes attributesOf(const tinyxml2::XMLElement* element) {
    Attributes out;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
        out.emplace_back(a->Name(), a->Value());
    }
    return out;
}

// tinyxml2 reads control characters without complaint; stricter readers refuse the document.
bool onlyXmlCharacters(const wxString& text) {
    // Allows exactly XML 1.0's characters: tab, LF, CR, U+0020 to U+D7FF, U+E000 to U+FFFD and
    // U+10000 to U+10FFFF; surrogates, U+FFFE, U+FFFF and the other C0 controls fail.
    return std::all_of(text.begin(), text.end(), [](wxUniChar c) {
        const auto code = static_cast<uint32_t>(c.GetValue());
        return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code < 0xD800) ||
               (code >= 0xE000 && code < 0xFFFE) || (code >= 0x10000 && code < 0x110000);
    });
}

// Every element of the document by name, in document order, with its attributes.
std::vector<std::pair<std::string, Attributes>> parseState(const std::string& utf8) {
    // FromUTF8 yields an empty string for bytes that are not valid UTF-8, so empty text from
    // non-empty input marks a bad encoding.
    const wxString text = wxString::FromUTF8(utf8.data(), utf8.size());
    EXPECT_FALSE(text.empty() && !utf8.empty()) << "not UTF-8";
    EXPECT_TRUE(onlyXmlCharacters(text));
    tinyxml2::XMLDocument document;
    // EXPECT lets a failed parse fall through to an empty element list, which then fails the
    // caller's comparison.
    EXPECT_EQ(document.Parse(utf8.c_str(), utf8.size()), tinyxml2::XML_SUCCESS) << utf8;
    std::vector<std::pair<std::string, Attributes>> elements;
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr) {
        return elements;
    }
    elements.emplace_back(root->Name(), attributesOf(root));
    // Walks two levels below the root only, which covers state, server and their connection and
    // device children.
    for (auto* server = root->FirstChildElement(); server != nullptr;
         server = server->NextSiblingElement()) {
        elements.emplace_back(server->Name(), attributesOf(server));
        for (auto* child = server->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement()) {
            elements.emplace_back(child->Name(), attributesOf(child));
        }
    }
    return elements;
}

TEST_F(ClientStateTest, EveryAttributeReadsBackAsTheRegistryHoldsIt) {
    addLab();
    const Attributes connection = {
        {"connectionId", "3"},
        {"secure", "true"},
        {"serverMajor", "6"},
        {"serverMinor", "1"},
        {"serverRevision", "2"},
        {"remoteAdmin", "true"},
        {"serverName", "Lab & Co"},
        {"interfaceName", "eth0"},
        {"hostname", "labhost"},
        {"serverSerial", "SER-1"},
        {"state", "3"},
        {"connectedTime", "2023-11-14T22:13:20"},
        {"host", "127.0.0.1"},
        {"port", "23000"},
        {"error", "false"},
        {"uuid", "AAECAwQFBgcICQoLDA0ODw=="},
        {"transportId", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"farReachEnabled", "false"},
        {"farReachAvailable", "true"},
        {"farReachId", "q6urq6urq6urq6urq6urqw=="},
        {"farReachPin", "BAMCAQ=="},
        {"farReachAuthorized", "1"},
        {"ip", "127.0.0.1"},
    };
    const Attributes widgetAttributes = {
        {"vendor", "Acme"},
        {"product", "Widget"},
        {"idVendor", "4660"},
        {"idProduct", "43981"},
        {"address", "7"},
        {"connectionId", "3"},
        {"state", "1"},
        {"serverSerial", "SER-1"},
        {"serverName", "Lab & Co"},
        {"serverInterfaceName", "eth0"},
        {"deviceSerial", "W-0001"},
        {"connectionUUID", "AAECAwQFBgcICQoLDA0ODw=="},
        {"boundConnectionUUID", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"boundConnectionIp", "AAAAAA=="},
        {"boundConnectionIp6", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"boundClientHostname", ""},
        {"nickname", ""},
        {"clientId", ""},
        {"numConfigurations", "1"},
        {"numInterfacesInFirstConfiguration", "2"},
        {"firstInterfaceClass", "255"},
        {"firstInterfaceSubClass", "0"},
        {"firstInterfaceProtocol", "0"},
        {"hideClientInfo", "false"},
        {"comPortName", "ttyUSB0"},
        {"autoUse", "device"},
    };
    const Attributes printerAttributes = {
        {"vendor", "Gadgets"},
        {"product", "Printer"},
        {"idVendor", "2"},
        {"idProduct", "43"},
        {"address", "9"},
        {"connectionId", "3"},
        {"state", "3"},
        {"serverSerial", "SER-1"},
        {"serverName", "Lab & Co"},
        {"serverInterfaceName", "eth0"},
        {"deviceSerial", ""},
        {"connectionUUID", "AAECAwQFBgcICQoLDA0ODw=="},
        {"boundConnectionUUID", "/////////////////////w=="},
        {"boundConnectionIp", "fwAAAg=="},
        {"boundConnectionIp6", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"boundClientHostname", "bobs-pc"},
        {"nickname", "Label printer"},
        {"clientId", "bob"},
        {"numConfigurations", "1"},
        {"numInterfacesInFirstConfiguration", "1"},
        {"firstInterfaceClass", "7"},
        {"firstInterfaceSubClass", "1"},
        {"firstInterfaceProtocol", "2"},
        {"hideClientInfo", "true"},
        {"autoUse", "not-set"},
    };
    // state and server carry no attributes; entries compare by name and by every attribute pair in
    // order, so an added, dropped or reordered attribute fails.
    const std::vector<std::pair<std::string, Attributes>> expected = {
        {"state", {}},
        {"server", {}},
        {"connection", connection},
        {"device", widgetAttributes},
        {"device", printerAttributes},
    };
    EXPECT_EQ(parseState(buildClientStateXml(app_)), expected);
}

TEST_F(ClientStateTest, NoServerGivesTheRootAloneAndAServerWithoutDevicesOnlyItsConnection) {
    // With no connection the root is written empty as <state/> plus a line feed.
    EXPECT_EQ(buildClientStateXml(app_), "<state/>\n");

    // Only id and state set: every other field keeps its default, so numbers are 0, flags false,
    // texts empty and byte fields all zero; stamp 0 is 1970-01-01T00:00:00 in UTC, and ip is empty
    // because StateApplication has none for id 5.
    ConnectionEvent bare;
    bare.connectionId = 5;
    bare.state = 4;
    ASSERT_TRUE(app_.registry.applyConnectionEvent(bare));
    EXPECT_EQ(buildClientStateXml(app_),
              "<state>\n"
              "    <server>\n"
              "        <connection connectionId=\"5\" secure=\"false\" serverMajor=\"0\""
              " serverMinor=\"0\" serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"\""
              " interfaceName=\"\" hostname=\"\" serverSerial=\"\" state=\"4\""
              " connectedTime=\"1970-01-01T00:00:00\" host=\"\" port=\"0\" error=\"false\""
              " uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\""
              " farReachEnabled=\"false\" farReachAvailable=\"false\""
              " farReachId=\"AAAAAAAAAAAAAAAAAAAAAA==\" farReachPin=\"AAAAAA==\""
              " farReachAuthorized=\"0\" ip=\"\"/>\n"
              "    </server>\n"
              "</state>\n");
}

// One element with the attributes `write` gives it, read back by a parser.
class WrittenElement {
  public:
    // Lets one writer function's attributes be checked without a registry or the builder; a
    // template so the callers' generic lambdas can be passed.
    template <class Write>
    explicit WrittenElement(Write write) {
        XmlReportWriter xml;
        xml.openElement("element");
        write(xml);
        xml.closeElement();
        const std::string text = xml.take();
        // Parsed into the member document, so pointers returned by attribute stay valid while this
        // object lives.
        EXPECT_EQ(document_.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS) << text;
    }

    // nullptr when the text did not parse or the attribute is absent, which the absence checks
    // rely on.
    const char* attribute(const char* name) const {
        const tinyxml2::XMLElement* root = document_.RootElement();
        return root == nullptr ? nullptr : root->Attribute(name);
    }

  private:
    tinyxml2::XMLDocument document_;
};

TEST_F(ClientStateTest, SignedAndUnsignedFieldsKeepTheirSigns) {
    ConnectionEvent connection = labConnection();
    // -2 and -1 must keep their minus signs, and 65535 must stay 65535 rather than read as -1.
    connection.state = -2;  // Created
    connection.port = -1;
    connection.connectionId = 65535;
    DeviceEvent device = widget();
    // 4294967295 is the largest 32-bit unsigned value; read as a signed 32-bit number it would be
    // -1.
    device.address = 4294967295u;
    const WrittenElement written([&](auto& xml) { writeConnectionAttributes(connection, xml); });
    EXPECT_STREQ(written.attribute("state"), "-2");
    EXPECT_STREQ(written.attribute("port"), "-1");
    EXPECT_STREQ(written.attribute("connectionId"), "65535");
    EXPECT_EQ(written.attribute("ip"), nullptr);  // the builder adds it
    const WrittenElement deviceElement([&](auto& xml) { writeDeviceAttributes(device, xml); });
    EXPECT_STREQ(deviceElement.attribute("address"), "4294967295");
    EXPECT_EQ(deviceElement.attribute("autoUse"), nullptr);  // the builder adds it
}

// pin feeds both farReachPin and boundConnectionIp, id both uuid and boundConnectionIp6, so one
// expected text checks each pair.
struct Base64Case {
    const char* name;
    uint32_t pin;
    Bytes16 id;
    const char* pinText;
    const char* idText;
};

class Base64Fields : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Fields, FourByteFieldsGoInWireOrderAndIdsWhole) {
    const Base64Case& c = GetParam();
    // Only the pin and id fields are set; the rest keep their defaults and only the four
    // attributes are read.
    ConnectionEvent connection;
    connection.farReachPin = c.pin;
    connection.uuid = c.id;
    DeviceEvent device;
    device.boundConnectionIp = c.pin;
    device.boundConnectionIp6 = c.id;
    const WrittenElement written([&](auto& xml) { writeConnectionAttributes(connection, xml); });
    EXPECT_STREQ(written.attribute("farReachPin"), c.pinText);
    EXPECT_STREQ(written.attribute("uuid"), c.idText);
    const WrittenElement deviceElement([&](auto& xml) { writeDeviceAttributes(device, xml); });
    EXPECT_STREQ(deviceElement.attribute("boundConnectionIp"), c.pinText);
    EXPECT_STREQ(deviceElement.attribute("boundConnectionIp6"), c.idText);
}

// Four bytes give eight base64 characters ending in "==", sixteen bytes twenty-four, also ending
// in "==".
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64Fields,
    ::testing::Values(
        Base64Case{"Zero", 0, Bytes16{}, "AAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA=="},
        Base64Case{"Counting", 0x01020304, counting(), "BAMCAQ==", "AAECAwQFBgcICQoLDA0ODw=="},
        Base64Case{"AllOnes", 0xFFFFFFFF, filled(0xFF), "/////w==", "/////////////////////w=="},
        Base64Case{"Loopback", 0x0100007F, filled(0xFB), "fwAAAQ==", "+/v7+/v7+/v7+/v7+/v7+w=="}),
    [](const auto& info) { return std::string(info.param.name); });

struct AutoUseCase {
    const char* name;
    // Keys and values stored in the application before the connection and device are applied.
    std::map<wxString, wxString> settings;
    const char* expected;
};

class AutoUse : public ::testing::TestWithParam<AutoUseCase> {};

// Server "Hub", product 42, vendor 1, address 7.
TEST_P(AutoUse, TheFirstKeyOnInPrecedenceOrderNamesTheSetting) {
    const AutoUseCase& c = GetParam();
    // A fresh application per row, so no key from another row remains.
    StateApplication app;
    for (const auto& setting : c.settings) {
        app.set(setting.first, setting.second);
    }
    ASSERT_TRUE(app.registry.applyConnectionEvent(test::hubConnection(3, "hubhost")));
    DeviceEvent device;
    device.idVendor = 1;
    device.idProduct = 42;
    device.address = 7;
    device.connectionId = 3;
    device.state = DeviceEvent::kStatePresent;
    ASSERT_NE(app.registry.applyDeviceEvent(device), nullptr);
    // Four elements: state, server, connection, device.
    const auto elements = parseState(buildClientStateXml(app));
    ASSERT_EQ(elements.size(), 4u);
    const Attributes& attributes = elements[3].second;
    ASSERT_FALSE(attributes.empty());
    // Without a serial-port name, autoUse comes right after hideClientInfo.
    ASSERT_EQ(attributes.size(), 25u);
    // Index 23 is the 24th of 25 attributes, so autoUse is the 25th.
    EXPECT_EQ(attributes[23].first, "hideClientInfo");
    EXPECT_EQ(attributes.back(), std::make_pair(std::string("autoUse"), std::string(c.expected)));
}

// From the rows: All, then the server key, then server.product.vendor.address, then
// server.product.vendor, then server.address; only the exact value "1" turns a key on, so "0",
// "true" and " 1" count as unset, and a lower key still wins when a higher one is "0".
INSTANTIATE_TEST_SUITE_P(
    Precedence, AutoUse,
    ::testing::Values(
        AutoUseCase{"NoKey", {}, "not-set"},
        AutoUseCase{"AllBeatsPort", {{"/AutoShare/All", "1"}, {"/AutoShare/Hub.7", "1"}}, "all"},
        AutoUseCase{"ServerBeatsDevicePort",
                    {{"/AutoShare/Hub", "1"}, {"/AutoShare/Hub.42.1.7", "1"}},
                    "server"},
        AutoUseCase{"DevicePortBeatsDeviceAndPort",
                    {{"/AutoShare/Hub.42.1.7", "1"},
                     {"/AutoShare/Hub.42.1", "1"},
                     {"/AutoShare/Hub.7", "1"}},
                    "devicePort"},
        AutoUseCase{
            "DeviceBeatsPort", {{"/AutoShare/Hub.42.1", "1"}, {"/AutoShare/Hub.7", "1"}}, "device"},
        AutoUseCase{"DeviceAlone", {{"/AutoShare/Hub.42.1", "1"}}, "device"},
        AutoUseCase{"PortAlone", {{"/AutoShare/Hub.7", "1"}}, "port"},
        AutoUseCase{
            "ZeroDoesNotVeto", {{"/AutoShare/All", "0"}, {"/AutoShare/Hub.7", "1"}}, "port"},
        AutoUseCase{
            "TrueIsNotOne", {{"/AutoShare/All", "true"}, {"/AutoShare/Hub", " 1"}}, "not-set"},
        AutoUseCase{"VendorBeforeProductIsNotTheKey", {{"/AutoShare/Hub.1.42", "1"}}, "not-set"},
        AutoUseCase{"AnotherPortIsNotThisOne", {{"/AutoShare/Hub.8", "1"}}, "not-set"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostileCase {
    const char* name;
    // Put into every text field of the connection and device and into the serial-port name.
    wxString text;
    // What the parser must read back from each such attribute.
    std::string readBack;  // UTF-8
};

class HostileServerText : public ::testing::TestWithParam<HostileCase> {};

// Builds text from raw code points, including surrogates, non-characters and 0x110000, which
// FromUTF8 cannot produce.
wxString codePoints(std::initializer_list<uint32_t> codes) {
    wxString text;
    for (const uint32_t code : codes) {
        text += wxUniChar(code);
    }
    return text;
}

TEST_P(HostileServerText, InEveryTextFieldStillGivesAWellFormedDocument) {
    const HostileCase& c = GetParam();
    ScopedTimeZone utc("UTC0");
    StateApplication app;
    ConnectionEvent connection = labConnection();
    // host included, so all five text fields of the connection carry it.
    connection.serverName = connection.interfaceName = connection.hostname = connection.host =
        connection.serverSerial = c.text;
    ASSERT_TRUE(app.registry.applyConnectionEvent(connection));
    DeviceEvent device = widget();
    device.vendor = device.product = device.serverSerial = device.serverName =
        device.serverInterfaceName = device.deviceSerial = device.boundClientHostname =
            device.nickname = device.clientId = c.text;
    ASSERT_NE(app.registry.applyDeviceEvent(device), nullptr);
    // The widget has address 7, so this serial-port name lands on it.
    ASSERT_TRUE(app.registry.setComPortName(3, 7, c.text));

    const auto elements = parseState(buildClientStateXml(app));
    ASSERT_EQ(elements.size(), 4u);
    const Attributes& connectionAttributes = elements[2].second;
    // 23, as in the golden connection element: hostile text adds or removes no attribute.
    ASSERT_EQ(connectionAttributes.size(), 23u);
    for (const char* name : {"serverName", "interfaceName", "hostname", "serverSerial", "host"}) {
        const auto found = std::find_if(connectionAttributes.begin(), connectionAttributes.end(),
                                        [&](const auto& a) { return a.first == name; });
        ASSERT_NE(found, connectionAttributes.end()) << name;
        EXPECT_EQ(found->second, c.readBack) << name;
    }
    const Attributes& deviceAttributes = elements[3].second;
    // 26, as the golden widget, comPortName and autoUse included.
    ASSERT_EQ(deviceAttributes.size(), 26u);
    size_t texts = 0;
    for (const auto& attribute : deviceAttributes) {
        // Counted by value; no numeric or base64 value here equals any row's readBack, so only
        // text fields count.
        if (attribute.second == c.readBack) {
            ++texts;
        }
    }
    EXPECT_EQ(texts, 10u);  // nine texts of the device and its serial-port name
    // No AutoShare key is set, so autoUse stays last with not-set.
    EXPECT_EQ(deviceAttributes.back().second, "not-set");
}

// ControlCharacters: U+0001, U+001B and U+000B are no XML characters and each read back as U+FFFD,
// UTF-8 EF BF BD; IpcReplyEnd: 0x01 is also the FIFO's end mark, so it must not reach the document
// raw; SurrogatesAndNonCharacters: five bad code points, five replacements; AllowedUnicode: DEL
// and a four-byte UTF-8 character are XML characters and pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, HostileServerText,
    ::testing::Values(HostileCase{"Quotes", "He said \"hi\" & 'bye'", "He said \"hi\" & 'bye'"},
                      HostileCase{"Markup", "</state><x a=\"1\">&amp;", "</state><x a=\"1\">&amp;"},
                      HostileCase{"ControlCharacters",
                                  codePoints({'a', 0x01, 'b', 0x1B, 'c', 0x00B, 'd'}),
                                  "a\xEF\xBF\xBD"
                                  "b\xEF\xBF\xBD"
                                  "c\xEF\xBF\xBD"
                                  "d"},
                      HostileCase{"IpcReplyEnd", codePoints({0x01}), "\xEF\xBF\xBD"},
                      // Written as references, so that a parser keeps them as they are.
                      HostileCase{"Blanks", "a\tb\nc\rd\r\n", "a\tb\nc\rd\r\n"},
                      HostileCase{"SurrogatesAndNonCharacters",
                                  codePoints({'x', 0xD800, 0xDC80, 0xFFFE, 0xFFFF, 0x110000, 'y'}),
                                  "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"},
                      HostileCase{"AllowedUnicode",
                                  wxString::FromUTF8("B\xC3\xBCro \xF0\x9F\x96\xA8 \x7F"),
                                  "B\xC3\xBCro \xF0\x9F\x96\xA8 \x7F"}),
    [](const auto& info) { return std::string(info.param.name); });

// zone is a POSIX TZ string set for the case, stamp the connection clock's reading, expected the
// text.
struct ClockCase {
    const char* name;
    const char* zone;
    uint32_t stamp;
    const char* expected;
};

class ConnectedTime : public ::testing::TestWithParam<ClockCase> {};

// The stamps are what the connections' clock reads at the moment, so the text is that moment's
// local time in every zone, summer time included.
TEST_P(ConnectedTime, ShowsTheTrueLocalTimeOfTheStart) {
    const ClockCase& c = GetParam();
    ScopedTimeZone zone(c.zone);
    // Under UTC and IST alike, stamps 0 and 1700000000 give the same text; 1705323600 read as UTC
    // is 13:00 and shows 13:00, while 1719831600 read as UTC is 11:00 and shows 12:00, falling in
    // summer time.
    EXPECT_EQ(connectedTimeText(c.stamp), c.expected);
}

// POSIX TZ: one hour east of UTC, summer time from the last Sunday of March to the last Sunday of
// October at 03:00.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

INSTANTIATE_TEST_SUITE_P(
    Zones, ConnectedTime,
    ::testing::Values(
        ClockCase{"UtcStartOf1970", "UTC0", 0, "1970-01-01T00:00:00"},
        ClockCase{"IndiaStartOf1970", "IST-5:30", 0, "1970-01-01T00:00:00"},
        ClockCase{"Utc", "UTC0", 1700000000, "2023-11-14T22:13:20"},
        ClockCase{"India", "IST-5:30", 1700000000, "2023-11-14T22:13:20"},
        // 2024-01-15 12:00 UTC is 13:00 in winter time; the clock reads one hour ahead.
        ClockCase{"CentralEuropeWinter", kCentralEurope, 1705323600, "2024-01-15T13:00:00"},
        // 2024-07-01 10:00 UTC is 12:00 in summer time; the clock still counts the winter hour.
        ClockCase{"CentralEuropeSummer", kCentralEurope, 1719831600, "2024-07-01T12:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Against the connections' real clock: a stamp taken now shows the wall-clock time now.
TEST(ConnectedTimeNow, AStampOfTheConnectionClockShowsTheWallClock) {
    // Adds a zone west of UTC with its own summer rule to the three zones above.
    for (const char* zone : {"UTC0", "IST-5:30", kCentralEurope, "EST5EDT,M3.2.0,M11.1.0"}) {
        ScopedTimeZone scoped(zone);
        bool sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
            // A stamp is compared only when the wall clock read the same second before and after
            // it, so the expected text is that second; up to five tries, and the EXPECT_TRUE after
            // the loop fails if every try straddled a second.
            const std::time_t before = std::time(nullptr);
            const auto stamp = static_cast<uint32_t>(wxGetLocalTime());
            const std::time_t after = std::time(nullptr);
            sameSecond = before == after;
            if (!sameSecond) {
                continue;
            }
            std::tm parts{};
            // localtime_r reads the wall clock in the scoped zone, summer time included.
            localtime_r(&before, &parts);
            char expected[32] = {};
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &parts);
            EXPECT_EQ(connectedTimeText(stamp), expected) << zone;
        }
        EXPECT_TRUE(sameSecond);
    }
}

TEST(ClientStateCommand, AnswersWithTheDocumentAndIsUnknownWithoutAnApplication) {
    ScopedTimeZone utc("UTC0");
    StateApplication app;
    ASSERT_TRUE(app.registry.applyConnectionEvent(labConnection()));
    BareIPCServer server(&app, false, interpretCommand);
    // Leading blank, lower case and trailing blank are accepted while an application is present.
    const IPCReply reply = interpretCommand(server, " get client state \n");
    EXPECT_EQ(reply.listenFor, nullptr);
    EXPECT_EQ(reply.reply, "");  // the document travels as it was made, in UTF-8
    // The same document buildClientStateXml gives; rfind at position 0 checks that the reply
    // starts with the lab connection.
    EXPECT_EQ(reply.utf8Reply, buildClientStateXml(app));
    EXPECT_EQ(
        reply.utf8Reply.rfind("<state>\n    <server>\n        <connection connectionId=\"3\"", 0),
        0u);

    // Without an application the same request, upper case this time, is unknown.
    BareIPCServer bare(nullptr, false, interpretCommand);
    // The unknown-request text quotes the line as it was received.
    EXPECT_EQ(interpretCommand(bare, "GET CLIENT STATE\n").reply,
              "ERROR: Unknown IPC request \"GET CLIENT STATE\n\"");
}

// Texts beyond ASCII, with characters XML forbids and blanks a parser would normalize.
const char kOutlandishDocument[] =
    "<state>\n"
    "    <server>\n"
    "        <connection connectionId=\"3\" secure=\"true\" serverMajor=\"6\" serverMinor=\"1\""
    " serverRevision=\"2\" remoteAdmin=\"true\""
    " serverName=\"Caf\xC3\xA9 &lt;Lab&gt; &amp; &quot;\xCE\xA9&apos;s&quot;\xEF\xBF\xBD&#9;\""
    " interfaceName=\"eth0\" hostname=\"labhost\" serverSerial=\"SER-1\" state=\"3\""
    " connectedTime=\"2023-11-14T22:13:20\" host=\"127.0.0.1\" port=\"23000\" error=\"false\""
    " uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " farReachEnabled=\"false\" farReachAvailable=\"true\" farReachId=\"q6urq6urq6urq6urq6urqw==\""
    " farReachPin=\"BAMCAQ==\" farReachAuthorized=\"1\" ip=\"127.0.0.1\"/>\n"
    "        <device vendor=\"\xF0\x9F\x96\xA8 Druck\xC3\xA9r\""
    " product=\"P\xEF\xBF\xBDQ\xEF\xBF\xBD&#10;\" idVendor=\"4660\" idProduct=\"43981\""
    " address=\"7\" connectionId=\"3\" state=\"1\" serverSerial=\"SER-1\""
    " serverName=\"Lab &amp; Co\" serverInterfaceName=\"eth0\" deviceSerial=\"S\x7F\""
    " connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\""
    " boundClientHostname=\"\" nickname=\"\xE2\x82\xAC uro&#13;\" clientId=\"\""
    " numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"255\""
    " firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\""
    " comPortName=\"tty\xC3\x9C\" autoUse=\"not-set\"/>\n"
    "    </server>\n"
    "</state>\n";

// The reply to GET CLIENT STATE reaches a requester on either channel as the document's bytes,
// exactly (on the FIFO with the end mark 0x01 after them).
TEST(ClientStateReply, ReachesBothChannelsByteForByte) {
    ScopedTimeZone utc("UTC0");
    StateApplication app;
    ConnectionEvent connection = labConnection();
    // Mixes markup characters, non-ASCII letters, U+0001 and a tab: kOutlandishDocument shows
    // &lt;, &gt;, &amp;, &quot;, &apos;, U+FFFD for U+0001 and &#9; for the tab.
    connection.serverName =
        wxString::FromUTF8("Caf\xC3\xA9 <Lab> & \"\xCE\xA9's\"") + codePoints({0x01, '\t'});
    ASSERT_TRUE(app.registry.applyConnectionEvent(connection));
    DeviceEvent device = widget();
    device.vendor = wxString::FromUTF8("\xF0\x9F\x96\xA8 Druck\xC3\xA9r");
    // Comes out as P, U+FFFD, Q, U+FFFD, &#10;: 0x1B and U+FFFE are replaced, the line feed is
    // referenced.
    device.product = codePoints({'P', 0x1B, 'Q', 0xFFFE, '\n'});
    // 0x7F is an XML character and stays raw.
    device.deviceSerial = codePoints({'S', 0x7F});
    // The carriage return becomes &#13;.
    device.nickname = wxString::FromUTF8("\xE2\x82\xAC uro\r");
    ASSERT_NE(app.registry.applyDeviceEvent(device), nullptr);
    ASSERT_TRUE(app.registry.setComPortName(3, 7, wxString::FromUTF8("tty\xC3\x9C")));
    test::IPCTestDir dir;
    // The server serves both the FIFOs and the socket under dir's paths; start must succeed before
    // either exchange.
    PosixIPCServer server(&app, false, interpretCommand, dir.paths());
    ASSERT_TRUE(server.start());

    const IPCPaths paths = dir.paths();
    std::string overPipes;
    // Writes the request to the request FIFO and reads the reply from the response FIFO;
    // runWhilePumping hands its result back through piped.
    std::function<bool()> pipeExchange = [&] {
        return test::rawWriteRequest(paths.requestPipe, "GET CLIENT STATE\n") &&
               test::rawReadReply(paths.responsePipe, overPipes);
    };
    bool piped = false;
    ASSERT_TRUE(test::runWhilePumping(pipeExchange, piped));
    EXPECT_TRUE(piped);
    // The reply ends with 0x01, so the document itself must carry none raw, which is why the
    // server name's U+0001 is replaced.
    EXPECT_EQ(overPipes, std::string(kOutlandishDocument) + "\x01");

    test::SocketExchange overSocket;
    std::function<test::SocketExchange()> socketExchange = [&] {
        // Over the socket the request ends with 0x04 instead of a line feed.
        return test::socketExchange(paths.socketPath(), "GET CLIENT STATE\x04");
    };
    ASSERT_TRUE(test::runWhilePumping(socketExchange, overSocket));
    // The server closes the socket after the reply, and the reply carries no end mark.
    EXPECT_TRUE(overSocket.closedByPeer);
    EXPECT_EQ(overSocket.reply, kOutlandishDocument);
    server.stop();
}

}  // namespace
}  // namespace kt
