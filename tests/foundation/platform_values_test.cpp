/*
 * Checks how initPlatformPathsFrom chooses the IPC pipe paths from a kernel version string, a
 * uname error and a /data/data flag. Either an android tag in the version or the flag marks
 * Android and puts both pipes under /data/data; otherwise they go under /tmp. When uname fails,
 * the defaults are kept even with the flag set, and a warning is printed.
 */
#include "foundation/platform_values.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kt {
namespace {

TEST(PlatformValues, PathsByPlatform) {
    const struct {
        const char* version;
        bool dataData;
        int android;
        const char* request;
        const char* response;
    } rows[] = {
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.0", false, 0, "/tmp/ktclient",
         "/tmp/ktclient_response"},
        {"#1 SMP PREEMPT android-mainline", false, 1, "/data/data/ktclient_ipc",
         "/data/data/ktclient_ipc_response"},
        {"#1 SMP", true, 1, "/data/data/ktclient_ipc", "/data/data/ktclient_ipc_response"},
    };
    for (const auto& row : rows) {
        PlatformValues values;
        // A nonzero exit code shows that the call clears the whole block before filling it.
        values.exitCode = 7;
        initPlatformPathsFrom(values, row.version, 0, row.dataData);
        EXPECT_EQ(values.isAndroid, row.android) << row.version;
        EXPECT_STREQ(values.requestPipePath, row.request);
        EXPECT_STREQ(values.responsePipePath, row.response);
        EXPECT_EQ(values.exitCode, 0);  // the block is cleared first
    }
}

TEST(PlatformValues, UnameFailureKeepsDefaultsAndWarns) {
    PlatformValues values;
    testing::internal::CaptureStderr();
    initPlatformPathsFrom(values, nullptr, EFAULT, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(values.isAndroid, 0);
    EXPECT_STREQ(values.requestPipePath, "/tmp/ktclient");
    EXPECT_EQ(err, std::string("Warning, error 14 (") + std::strerror(EFAULT) +
                       ") calling uname, using platform defaults");
}

}  // namespace
}  // namespace kt
