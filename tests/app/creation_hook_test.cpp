#include <gtest/gtest.h>
#include <wx/app.h>

#include "app/console_application.h"

namespace kt {
namespace {

// The framework may be entered before main allows it (static initialisation of another module,
// a library's own test entry); no application object may come into being then.
TEST(CreationHook, CreatesNothingUntilAllowed) {
    ASSERT_FALSE(creationAllowed);
    wxAppInitializerFunction create = wxApp::GetInitializerFunction();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create(), nullptr);
}

}  // namespace
}  // namespace kt
