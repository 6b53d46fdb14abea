// vhci_hcd through its sysfs files, on a temporary tree: the names of each kernel, the free-port
// search in the status files, and the exact attach and detach lines.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "bridge_fixture.h"
#include "driver/vhci_host.h"
#include "file_text.h"
#include "kernel_fakes.h"

namespace kt {
namespace {

// Header lines of the two status formats: the newer one starts with hub and port columns, the
// older one with the port.
const char kNewStatusTitle[] = "hub port sta spd dev      sockfd local_busid\n";
const char kOldStatusTitle[] = "prt sta spd bus dev socket           local_busid\n";

using test::readFile;

// Builds one newer-format row; newLine("hs", 2, 4) gives "hs  0002 004 000 00000000 000000 0-0\n".
std::string newLine(const char* hub, int port, int status) {
    char line[80];
    std::snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", hub, port, status);
    return line;
}

TEST(VhciStatus, FreePortTable) {
    const std::string used = newLine("hs", 0, 6) + newLine("hs", 1, 6);
    struct Case {
        const char* name;
        std::string text;
        bool newFormat;
        bool superSpeed;
        int port;
    };
    // Each row holds the status text, its format, whether the device is SuperSpeed, and the
    // expected port (-1 for none). The rows show that status 4 is free and 5 and 6 are used. A
    // high-speed device takes only "hs" ports, a SuperSpeed one only "ss" ports, and a padded port
    // such as 0010 reads as decimal 10. In the older format the second field is the status, so
    // "001 004" makes port 1 free.
    const Case cases[] = {
        {"title only", kNewStatusTitle, true, false, -1},
        {"first free high-speed port", std::string(kNewStatusTitle) + used + newLine("hs", 2, 4),
         true, false, 2},
        {"runs of blanks", std::string(kNewStatusTitle) + "hs     0003    004 000 0 0 0-0\n", true,
         false, 3},
        {"a free SuperSpeed port is no port for a high-speed device",
         std::string(kNewStatusTitle) + used + newLine("ss", 15, 4), true, false, -1},
        {"a SuperSpeed device takes it",
         std::string(kNewStatusTitle) + used + newLine("hs", 2, 4) + newLine("ss", 15, 4), true,
         true, 15},
        {"ports are decimal", std::string(kNewStatusTitle) + newLine("ss", 10, 4), true, true, 10},
        {"not-yet-addressed port (5) is used", std::string(kNewStatusTitle) + newLine("hs", 0, 5),
         true, false, -1},
        {"short and garbled lines are skipped",
         std::string(kNewStatusTitle) + "hs\nhs 0001\nhs x 004\n" + newLine("hs", 4, 4), true,
         false, 4},
        {"old format",
         std::string(kOldStatusTitle) + "000 006 003 001 002 0000000000000005 1-1\n" +
             "001 004 000 000 000 0000000000000000 0-0\n",
         false, false, 1},
        {"old format with one field", std::string(kOldStatusTitle) + "000\n", false, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SysfsVhciHost::freePortInStatus(c.text, c.newFormat, c.superSpeed), c.port)
            << c.name;
    }
}

class SysfsVhci : public ::testing::Test {
  protected:
    // A new host is built for every call on the fixture's tree, so files written between calls are
    // seen by the next host.
    SysfsVhciHost host(const char* release) {
        return SysfsVhciHost(SysfsRoot(tree.root()), parseKernelRelease(release));
    }
    test::TempTree tree;
    test::LogCapture log;
};

TEST_F(SysfsVhci, FreePortIsSearchedThroughTheNumberedStatusFiles) {
    tree.writeFile("sys/devices/platform/vhci_hcd.0/status",
                   std::string(kNewStatusTitle) + newLine("hs", 0, 6) + newLine("ss", 1, 4));
    // Speed code 3 finds no free high-speed port in status, because hs 0 is used. Once status.1
    // exists, its hs port 30 is found, while code 5 still takes the free ss port 1 from the first
    // file.
    EXPECT_EQ(host("5.4.0").findFreePort(3), -1);
    EXPECT_EQ(log.errors,
              std::vector<std::string>{"There are no more free vhci_hcd ports, this device cant be "
                                       "attached!"});
    tree.writeFile("sys/devices/platform/vhci_hcd.0/status.1",
                   std::string(kNewStatusTitle) + newLine("hs", 30, 4));
    EXPECT_EQ(host("5.4.0").findFreePort(3), 30);
    EXPECT_EQ(host("5.4.0").findFreePort(5), 1);
}

TEST_F(SysfsVhci, UnreadableStatusIsAnError) {
    // A directory where the status file should be makes the read fail, and the error number is
    // logged.
    tree.makeDir("sys/devices/platform/vhci_hcd.0/status");
    EXPECT_EQ(host("6.1.0").findFreePort(3), -1);
    EXPECT_EQ(log.errors, std::vector<std::string>{"Error 21 determining free virtual port"});
}

TEST_F(SysfsVhci, OldKernelsReadTheControllersOwnStatus) {
    // With no file yet, the read fails with error 2. Release 4.4 looks under the controller
    // without ".0", and its status uses the older format.
    EXPECT_EQ(host("4.4.0").findFreePort(3), -1);
    EXPECT_EQ(log.errors, std::vector<std::string>{
                              "Error 2 reading vhci_hcd status, is the vhci_hcd driver loaded?"});
    tree.writeFile("sys/devices/platform/vhci_hcd/status",
                   std::string(kOldStatusTitle) + "000 004 000 000 000 0000000000000000 0-0\n");
    EXPECT_EQ(host("4.4.0").findFreePort(3), 0);
}

TEST_F(SysfsVhci, AttachAndDetachWriteTheirLinesToTheKernelsNames) {
    struct Case {
        const char* release;
        const char* directory;
    };
    // Each release writes to its own directory, so the two rows don't see each other's files.
    for (const Case& c : {Case{"5.4.0", "sys/devices/platform/vhci_hcd.0/"},
                          Case{"4.4.0", "sys/devices/platform/vhci_hcd/"}}) {
        tree.writeFile(std::string(c.directory) + "attach", "");
        tree.writeFile(std::string(c.directory) + "detach", "");
        EXPECT_TRUE(host(c.release).attach(2, 9, 4, 3)) << c.release;
        // attach(2, 9, 4, 3) writes port, socket, devid and speed code in that order, separated by
        // single spaces and with no newline.
        EXPECT_EQ(readFile(tree.path(std::string(c.directory) + "attach")), "2 9 4 3");
        EXPECT_TRUE(host(c.release).detach(2)) << c.release;
        EXPECT_EQ(readFile(tree.path(std::string(c.directory) + "detach")), "2");
    }
}

TEST_F(SysfsVhci, MissingFilesFailTheAttachAndTheDetach) {
    // Nothing exists under the tree, so both opens fail with error 2, and each failure is logged
    // with its own message.
    EXPECT_FALSE(host("6.1.0").attach(2, 9, 4, 3));
    EXPECT_FALSE(host("6.1.0").detach(2));
    EXPECT_EQ(log.errors, (std::vector<std::string>{
                              "Open error 2 while attaching device to the virtual host controller",
                              "Open error 2 when detaching device from virtual host controller"}));
}

// The whole driver with vhci_hcd's files: the attach file receives "port socket devid speed".
class BridgeOverSysfs : public test::BridgeTest {};

// vhci_hcd's files, and the kernel's own reference to each attached socket (a file written to
// holds none, and a stream nobody holds ends at once).
class SysfsHoldingSockets : public SysfsVhciHost {
  public:
    using SysfsVhciHost::SysfsVhciHost;
    // Closes the duplicated descriptors, which lets the streams they kept open end.
    ~SysfsHoldingSockets() override {
        for (int fd : held_) {
            ::close(fd);
        }
    }
    bool attach(uint32_t port, int socketFd, uint32_t devid, uint32_t speedCode) override {
        if (!SysfsVhciHost::attach(port, socketFd, devid, speedCode)) {
            return false;
        }
        // Only a successful attach keeps a duplicate and is counted.
        held_.push_back(::dup(socketFd));
        attached.fetch_add(1);
        return true;
    }

    // Atomic because the driver's thread increments it while the test thread polls it in waitFor.
    std::atomic<int> attached{0};  // attach calls that succeeded

  private:
    std::vector<int> held_;  // the driver's transmit thread only, then the test after stop
};

TEST_F(BridgeOverSysfs, BindWritesTheAttachLineAndUnbindTheDetachLine) {
    // Ports 0 and 1 are used and port 2 is free, which is why the attach line must carry port 2.
    tree.writeFile("sys/devices/platform/vhci_hcd.0/status",
                   std::string(kNewStatusTitle) + newLine("hs", 0, 6) + newLine("hs", 1, 6) +
                       newLine("hs", 2, 4));
    tree.writeFile("sys/devices/platform/vhci_hcd.0/attach", "");
    tree.writeFile("sys/devices/platform/vhci_hcd.0/detach", "");
    // The fixture's version and platform are replaced so the driver sees this tree and release
    // 5.4.0, matching the numbers given to the host.
    version = std::make_unique<test::FakeKernelVersion>("5.4.0");
    platform = std::make_unique<KernelPlatform>(
        KernelPlatform{SysfsRoot(tree.root()), *version, modules, commands});
    SysfsHoldingSockets vhci(SysfsRoot(tree.root()), KernelVersionNumbers{5, 4});
    driver =
        std::make_unique<LinuxClientDriver>(DriverContext{app, sink, {}, {}}, *platform, &vhci);
    ASSERT_TRUE(driver->start());
    driver->driverTxPut(
        test::toMessage(test::bindAckBytes(0x20, 2, test::standardConfigurations())), kConnection);
    // The device counts as bound from before its attach line is written.
    ASSERT_TRUE(test::waitFor([&] { return vhci.attached.load() == 1; }));
    EXPECT_EQ(driver->countBoundDevices(), 1u);
    const std::string line = readFile(tree.path("sys/devices/platform/vhci_hcd.0/attach"));
    unsigned port = 0;
    int fd = -1;
    unsigned devid = 0;
    unsigned speed = 0;
    char rest = 0;
    // The trailing %c must match nothing: a count of exactly 4 means the line ends right after the
    // speed, with no newline.
    ASSERT_EQ(std::sscanf(line.c_str(), "%u %d %u %u%c", &port, &fd, &devid, &speed, &rest), 4)
        << line;
    EXPECT_EQ(port, 2u);
    // The socket's descriptor must not be one of the three standard ones.
    EXPECT_GT(fd, 2);
    EXPECT_EQ(devid, 4u);
    EXPECT_EQ(speed, 3u);
    // This message leads to the device being unbound; once none is bound, the detach file holds
    // the port alone.
    driver->driverTxPut(test::toMessage(test::messageBytes(7, 0, 0x20, test::le32(0))),
                        kConnection);
    ASSERT_TRUE(test::waitFor([&] { return driver->countBoundDevices() == 0; }));
    EXPECT_EQ(readFile(tree.path("sys/devices/platform/vhci_hcd.0/detach")), "2");
    driver->stop();
}

}  // namespace
}  // namespace kt
