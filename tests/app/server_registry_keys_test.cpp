// Hostile server names inside the configuration keys that name a server (auto-use keys, hook
// keys), written to a real configuration file: no other entry may change, and the file must read
// back cleanly with every key where it was written.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/log.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_store.h"
#include "file_text.h"
#include "foundation/server_registry.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using test::readFile;

// Counts the log records of a file that fails to parse.
class ErrorCount : public wxLog {
  public:
    ErrorCount() : previous_(wxLog::SetActiveTarget(this)) {}
    ~ErrorCount() override { wxLog::SetActiveTarget(previous_); }
    int errors = 0;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
        errors += level <= wxLOG_Warning ? 1 : 0;
    }

  private:
    wxLog* previous_;
};

// The key forms that carry a qualified server name S.
std::vector<wxString> keysOf(const wxString& s) {
    return {
        "/AutoShare/" + s,
        wxString::Format("/AutoShare/%s.%d.%d.%u", s, 42, 1, 7u),
        wxString::Format("/AutoShare/%s.%d.%d", s, 42, 1),
        wxString::Format("/AutoShare/%s.%u", s, 7u),
        wxString::Format("/Events/onClientBeforeBind.%04x.%04x.%u.%s", 1, 42, 7u, s),
        "/Events/onClientAfterUnbind." + s,
    };
}

TEST(ServerRegistryKeys, HostileServerNamesStayInsideTheirKeys) {
    char pattern[] = "/var/tmp/ktcl-keys-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/t.ini";
    const std::string before =
        "[Settings]\nManualHubs=127.0.0.1:17602\n[General]\nSSLCAFile=/etc/ca.pem\n";
    std::ofstream(path) << before;

    const std::vector<wxString> names = {
        "../Settings/ManualHubs",
        "..",
        ".",
        "a/b",
        "/General/SSLCAFile",
        "x\n[Settings]\nManualHubs=evil",
        "cr\r[General]\rSSLCAFile=evil",
        "x,y",
    };
    test::resetAssertionReports();
    std::vector<wxString> written;
    {
        ErrorCount log;
        ConfigStore store;
        store.open(chooseConfigFile(path, "/nonexistent/ktclient"));
        for (const wxString& name : names) {
            for (const wxString& key :
                 keysOf(makeQualifiedServerName(name, "", "", /*byName=*/true, false))) {
                ASSERT_TRUE(store.writeString(key, "0")) << key;
                written.push_back(key);
            }
        }
        store.close();
        EXPECT_EQ(log.errors, 0);
    }
    // The entries before the two groups are untouched, and nothing was written ahead of them.
    EXPECT_EQ(readFile(path).substr(0, before.size()), before);

    ErrorCount log;
    ConfigStore reopened;
    reopened.open(chooseConfigFile(path, "/nonexistent/ktclient"));
    wxString value;
    ASSERT_TRUE(reopened.readString("/Settings/ManualHubs", value));
    EXPECT_EQ(value, "127.0.0.1:17602");
    ASSERT_TRUE(reopened.readString("/General/SSLCAFile", value));
    EXPECT_EQ(value, "/etc/ca.pem");
    for (const wxString& key : written) {
        EXPECT_TRUE(reopened.readString(key, value) && value == "0") << key;
    }
    reopened.close();
    EXPECT_EQ(log.errors, 0) << readFile(path);
    EXPECT_TRUE(test::assertionReports().empty());
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace kt
