// A server that names itself and its device with bytes that are not UTF-8, read by the server
// link's own readers and handed to the application as the link hands them. The texts reach the
// application with U+FFFD in place of those bytes; AUTO USE HUB for that server then writes its
// key to the file, and every setting written after it reaches the file too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config_store.h"
#include "device_policy_fixture.h"
#include "link/connection_messages.h"
#include "link/server_message_readers.h"

namespace kt {
namespace {

const std::string kNotUtf8 = "\xF4\xAB\xAC\xAE";  // a lenient reader makes U+12BB2E of it
const std::string kFourReplacements = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

// A message of `type` whose payload holds the given texts at their offsets (from the message's
// start), everything else zero.
Message messageWith(uint8_t type, uint32_t payloadLength,
                    std::initializer_list<std::pair<size_t, std::string>> texts) {
    Message message = Message::create(type, payloadLength);
    for (const auto& [offset, text] : texts) {
        std::memcpy(message.data() + offset, text.data(), text.size());
    }
    return message;
}

using ServerTextSettings = test::DevicePolicyTest;

TEST_F(ServerTextSettings, AServerNamedWithBytesThatAreNotUtf8CannotKeepSettingsFromTheFile) {
    // The hello (name at 34, serial at 162), a configuration change (name at 33, serial at 161)
    // and the device's information (product at 101, serial at 339).
    ServerHello hello;
    ASSERT_TRUE(parseServerHello(
        messageWith(MSG_SERVER_HELLO, 187, {{34, "Hub" + kNotUtf8}, {162, "SER" + kNotUtf8}}),
        hello));
    ServerConfigChangedEvent renamed;
    ASSERT_TRUE(readServerConfig(
        messageWith(MSG_SERVER_CONFIG_CHANGED, 165, {{33, "Hub" + kNotUtf8}, {161, "SER"}}),
        renamed));
    DeviceEvent device;
    ASSERT_TRUE(readDeviceInfo(
        messageWith(MSG_DEVICE_INFO, 434, {{101, "Widget" + kNotUtf8}, {339, "SN" + kNotUtf8}}),
        device));
    const std::string name = "Hub" + kFourReplacements;
    EXPECT_EQ(hello.serverName.utf8_string(), name);
    EXPECT_EQ(hello.serverSerial.utf8_string(), "SER" + kFourReplacements);
    EXPECT_EQ(renamed.serverName.utf8_string(), name);
    EXPECT_EQ(device.product.utf8_string(), "Widget" + kFourReplacements);
    EXPECT_EQ(device.deviceSerial.utf8_string(), "SN" + kFourReplacements);

    post(test::hubConnection(1, hello.serverName, hello.serverSerial));
    device.connectionId = 1;
    device.address = 7;
    device.state = test::kFree;
    device.serverName = hello.serverName;
    device.serverSerial = hello.serverSerial;
    post(device);
    // AUTO USE HUB, with the name as LIST shows it.
    ASSERT_TRUE(postAppEventString(ID_AUTO_USE_HUB, wxString::FromUTF8(name)));
    test::drainEvents();
    EXPECT_EQ(posted_->count("58 7/1"), 1u);  // switched on: the free device is used

    EXPECT_TRUE(app().configWriteString("/General/Later", "yes"));
    ConfigStore file;  // what the file holds, read anew
    ASSERT_EQ(file.open(chooseConfigFile(config_, "/nonexistent/ktclient")), "");
    wxString value;
    EXPECT_TRUE(file.readString("/AutoShare/" + wxString::FromUTF8(name), value)) << configText();
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(file.readString("/General/Later", value)) << configText();
    EXPECT_EQ(value, "yes");
    EXPECT_TRUE(test::assertionReports().empty()) << test::assertionReports()[0];
}

}  // namespace
}  // namespace kt
