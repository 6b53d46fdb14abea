// The application's client driver: created once, published to the server link only once it
// runs, a start failure told to the user, and stopped first when the client exits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "app/local_application.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"
#include "own_network_namespace.h"
#include "unreadable_kernel.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

class DriverApplication : public LocalApplication {
  public:
    DriverApplication() { bindApplicationHandlers(); }
    ~DriverApplication() override { unbindApplicationHandlers(); }
    DriverLink* published() const { return clientDriverSlot.load(); }
    void runDriverOn(const KernelPlatform& platform) { driverPlatform_ = &platform; }
    ClientDriver* driver() const { return clientDriver.get(); }
};

// Records ID_STOP_CONNECTION_MANAGER, the step after the driver's in the exit chain.
struct NextStep {
    NextStep() { bindAppEvent(ID_STOP_CONNECTION_MANAGER, &NextStep::on, this); }
    ~NextStep() { unbindAppEvent(ID_STOP_CONNECTION_MANAGER, &NextStep::on, this); }
    void on(wxThreadEvent&) { ++calls; }
    int calls = 0;
};

// Binds the abstract name the driver's local USB/IP server once listened on, as any local user
// could.
int squatOldLocalServerName() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "\0sbip_local", 11);
    EXPECT_EQ(
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), offsetof(sockaddr_un, sun_path) + 11), 0);
    EXPECT_EQ(::listen(fd, 5), 0);
    return fd;
}

TEST(ClientDriverCreation, CreatesOnceAndPublishesTheRunningDriver) {
    test::OwnNetworkNamespace network;  // the driver's sockets stay out of the host's namespace
    DriverApplication app;
    EXPECT_FALSE(app.hasClientDriver());
    EXPECT_EQ(app.published(), nullptr);
    app.createClientDriver();
    ASSERT_TRUE(app.hasClientDriver());
    EXPECT_EQ(app.published(), app.driver());
    ClientDriver* first = app.driver();
    app.createClientDriver();
    EXPECT_EQ(app.driver(), first);
}

TEST(ClientDriverCreation, AStartFailureIsToldAndLeavesNoDriver) {
    test::OwnNetworkNamespace network;  // the driver's sockets stay out of the host's namespace
    test::UnreadableKernel kernel;
    DriverApplication app;
    app.runDriverOn(kernel.platform);
    ::testing::internal::CaptureStdout();
    app.createClientDriver();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "The Ostravine drivers could not be loaded.\n\nTry rebooting your machine and "
              "running Ostravine again.\n");
    EXPECT_FALSE(app.hasClientDriver());
    EXPECT_EQ(app.published(), nullptr);
    app.runDriverOn(KernelPlatform::system());
    app.createClientDriver();  // the next use tries again
    EXPECT_TRUE(app.hasClientDriver());
    EXPECT_EQ(app.published(), app.driver());
}

TEST(ClientDriverCreation, ANameAnotherUserTookDoesNotStopTheDriver) {
    test::OwnNetworkNamespace network;  // the driver's sockets stay out of the host's namespace
    const int squatter = squatOldLocalServerName();
    DriverApplication app;
    app.createClientDriver();
    EXPECT_TRUE(app.hasClientDriver());
    EXPECT_EQ(app.published(), app.driver());
    ::close(squatter);
}

TEST(ClientDriverCreation, ExitStopsTheDriverBeforeTheConnectionManager) {
    test::OwnNetworkNamespace network;  // the driver's sockets stay out of the host's namespace
    DriverApplication app;
    NextStep next;
    app.createClientDriver();
    ASSERT_TRUE(app.hasClientDriver());
    postAppEvent(ID_STOP_CLIENT_DRIVER);  // outside an orderly exit: nothing happens
    test::drainEvents();
    EXPECT_EQ(next.calls, 0);
    postAppEvent(ID_APP_EXIT_REQUEST, AppExitRequestPayload());
    test::drainEvents();
    EXPECT_EQ(next.calls, 1);
    postAppEvent(ID_STOP_CLIENT_DRIVER);  // the stopped driver listens no more
    test::drainEvents();
    EXPECT_EQ(next.calls, 1);
}

}  // namespace
}  // namespace kt
