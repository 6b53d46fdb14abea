// An Application for tests: settings in memory (optionally seeded), texts for the user recorded.
// Thread-safe like the real one.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/application.h"

namespace kt::test {

// Every method that touches the maps, counters or flags takes mutex_ first, so tests may drive and
// inspect this object from several threads.
class MemoryApplication : public Application {
  public:
    MemoryApplication() = default;
    explicit MemoryApplication(std::map<wxString, wxString> settings)
        : settings_(std::move(settings)) {}

    // Test set-up: a setting stored without counting as a write of the code under test.
    void set(const wxString& key, const wxString& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_[key] = value;
        // Dropping the key from bytes_ makes a later configReadBytes fall back to the base class
        // rather than return bytes left by an earlier setBytes.
        bytes_.erase(key);
    }
    // A value whose line in the file is not UTF-8: it reads as ISO-8859-1 text, and its bytes are
    // `bytes`.
    void setBytes(const wxString& key, const std::string& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        // ISO-8859-1 maps each byte to one character, so a byte 0xE9 reads back through
        // configReadString as "é" while configReadBytes still returns the raw byte.
        settings_[key] = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
        bytes_[key] = bytes;
    }
    void setInt(const wxString& key, long value) { set(key, wxString::Format("%ld", value)); }

    bool configWriteString(const wxString& key, const wxString& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_[key] = value;
        bytes_.erase(key);
        // Only writes through the Application interface count here; set, setBytes and setInt leave
        // writes_ unchanged, so tests can seed values and still check how many writes the code
        // under test made.
        ++writes_;
        return true;
    }
    bool configWriteBool(const wxString& key, bool value) override {
        // Booleans are stored as "1" or "0", which configGetBool reads back through
        // configReadLong.
        return configWriteString(key, value ? "1" : "0");
    }
    // The third argument is ignored; the value is always stored as its decimal text.
    bool configWriteInt(const wxString& key, long value, bool) override {
        return configWriteString(key, wxString::Format("%ld", value));
    }
    bool configReadString(const wxString& key, wxString& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = settings_.find(key);
        if (it == settings_.end()) {
            return false;
        }
        out = it->second;
        return true;
    }
    bool configReadBytes(const wxString& key, std::string& out) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = bytes_.find(key);
            if (it != bytes_.end()) {
                out = it->second;
                return true;
            }
        }
        return Application::configReadBytes(key, out);
    }
    bool configReadStringDefault(const wxString& key, wxString& out,
                                 const wxString& defaultValue) override {
        if (configReadString(key, out)) {
            return true;
        }
        out = defaultValue;
        // Returns false with out holding the default, so callers can tell a stored value from a
        // fallback.
        return false;
    }
    wxString configGetString(const wxString& key, const wxString& defaultValue) override {
        wxString out;
        configReadStringDefault(key, out, defaultValue);
        return out;
    }
    bool configReadLong(const wxString& key, long& out, long defaultValue) override {
        wxString text;
        long value = 0;
        // A stored value that ToLong cannot parse, such as "abc", is treated like a missing key
        // and yields the default.
        if (configReadString(key, text) && text.ToLong(&value)) {
            out = value;
            return true;
        }
        out = defaultValue;
        return false;
    }
    int configGetInt(const wxString& key, int defaultValue) override {
        long value = defaultValue;
        configReadLong(key, value, defaultValue);
        // The long is narrowed to int by the cast.
        return static_cast<int>(value);
    }
    long configGetLong(const wxString& key, long defaultValue) override {
        long value = defaultValue;
        configReadLong(key, value, defaultValue);
        return value;
    }
    bool configGetBool(const wxString& key, bool defaultValue) override {
        long value = 0;
        // Any parsed non-zero number is true, so "2" gives true and "0" false; an absent or
        // unparsable value gives defaultValue.
        return configReadLong(key, value, 0) ? value != 0 : defaultValue;
    }
    wxString getConnectionIpAsString(uint16_t) override { return wxString(); }
    wxString getSslPeerInfoString(uint16_t) override { return wxString(); }
    void responseOutputter(const wxString& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        responses_.push_back(text);
    }

    void setDeleteConfigOnExit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        deleteConfigOnExit_ = true;
    }

    // Test inspection.
    bool deleteConfigOnExitSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deleteConfigOnExit_;
    }
    wxString setting(const wxString& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = settings_.find(key);
        // "<missing>" marks an absent key, so a test can tell it from a stored empty string.
        return it == settings_.end() ? wxString("<missing>") : it->second;
    }
    int writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    std::vector<wxString> responses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return responses_;
    }

  private:
    std::mutex mutex_;
    std::map<wxString, wxString> settings_;
    std::map<wxString, std::string> bytes_;  // values set by setBytes
    std::vector<wxString> responses_;
    int writes_ = 0;
    bool deleteConfigOnExit_ = false;
};

}  // namespace kt::test
