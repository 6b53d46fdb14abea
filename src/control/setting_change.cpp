/*
 * Judges a settings change by the application's failed-write count, read before and after running
 * it: any rise answers the failure text, and a null application always answers OK.
 */
#include "control/setting_change.h"

namespace kt {

const char* const kConfigWriteFailedReply = "ERROR: The configuration could not be written";

IPCReply settingChangeReply(Application* app, const std::function<void()>& change) {
    const unsigned long failedBefore = app != nullptr ? app->configWriteFailures() : 0;
    change();
    const unsigned long failedAfter = app != nullptr ? app->configWriteFailures() : 0;
    return {failedAfter == failedBefore ? wxString("OK") : wxString(kConfigWriteFailedReply),
            nullptr};
}

}  // namespace kt
