// An Application whose configuration is an in-memory map, for the link's tests, benchmark and
// fuzz target. Thread-safe like the real one.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "foundation/application.h"

namespace kt::test {

class FakeLinkApplication : public Application {
  public:
    void set(const wxString& key, const wxString& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = value;
    }
    void setInt(const wxString& key, long value) { set(key, wxString::Format("%ld", value)); }

    bool configWriteString(const wxString& key, const wxString& value) override {
        set(key, value);
        return true;
    }
    bool configWriteBool(const wxString& key, bool value) override {
        set(key, value ? "1" : "0");
        return true;
    }
    bool configWriteInt(const wxString& key, long value, bool) override {
        setInt(key, value);
        return true;
    }
    bool configReadString(const wxString& key, wxString& out) override { return lookup(key, out); }
    bool configReadStringDefault(const wxString& key, wxString& out,
                                 const wxString& defaultValue) override {
        if (lookup(key, out)) {
            return true;
        }
        out = defaultValue;
        return false;
    }
    wxString configGetString(const wxString& key, const wxString& defaultValue) override {
        wxString out;
        return lookup(key, out) ? out : defaultValue;
    }
    bool configReadLong(const wxString& key, long& out, long defaultValue) override {
        wxString text;
        if (lookup(key, text) && text.ToLong(&out)) {
            return true;
        }
        out = defaultValue;
        return false;
    }
    int configGetInt(const wxString& key, int defaultValue) override {
        long value = 0;
        return configReadLong(key, value, defaultValue) ? static_cast<int>(value) : defaultValue;
    }
    long configGetLong(const wxString& key, long defaultValue) override {
        long value = 0;
        return configReadLong(key, value, defaultValue) ? value : defaultValue;
    }
    bool configGetBool(const wxString& key, bool defaultValue) override {
        long value = 0;
        return configReadLong(key, value, defaultValue) ? value != 0 : defaultValue;
    }
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSslPeerInfoString(uint16_t) override { return wxString(); }
    void responseOutputter(const wxString&) override {}

  private:
    bool lookup(const wxString& key, wxString& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = values_.find(key);
        if (found == values_.end()) {
            return false;
        }
        out = found->second;
        return true;
    }

    std::mutex mutex_;
    std::map<wxString, wxString> values_;
};

}  // namespace kt::test
