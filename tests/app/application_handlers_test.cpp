#include <gtest/gtest.h>

#include "app/local_application.h"
#include "foundation/app_events.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

class BoundApplication : public LocalApplication {
  public:
    BoundApplication() { bindApplicationHandlers(); }
    ~BoundApplication() override { unbindApplicationHandlers(); }
};

// The final teardown deletes what worker threads use, so a shutdown event that arrives outside an
// orderly exit (for example posted by "EVT") must change nothing; were it acted on, this test
// binary would end right here.
TEST(ApplicationHandlers, ShutdownOutsideAnOrderlyExitIsIgnored) {
    BoundApplication app;
    ASSERT_TRUE(postAppEvent(ID_APP_SHUTDOWN));
    test::drainEvents();
    EXPECT_FALSE(app.isShuttingDown());
}

}  // namespace
}  // namespace kt
