// Test support: every record logged on the test's thread while a LogLines lives, as
// "<E|W|I> text".
#pragma once

#include <wx/log.h>

#include <string>
#include <vector>

namespace kt::test {

class LogLines : public wxLog {
  public:
    // SetActiveTarget returns the target it replaces, kept in previous_ so the destructor can put
    // it back; SetLogLevel(wxLOG_Max) lets records of every level reach DoLogRecord.
    LogLines() : previous_(wxLog::SetActiveTarget(this)) { wxLog::SetLogLevel(wxLOG_Max); }
    ~LogLines() override { wxLog::SetActiveTarget(previous_); }

    std::vector<std::string> lines;

    std::vector<std::string> containing(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
        // Levels at or below wxLOG_Error, fatal errors included, tag "E", only wxLOG_Warning tags
        // "W", and every other level, such as info or debug, tags "I".
        const char* tag = level <= wxLOG_Error ? "E" : level == wxLOG_Warning ? "W" : "I";
        lines.push_back(std::string(tag) + " " + text.utf8_string());
    }

  private:
    wxLog* previous_;
};

}  // namespace kt::test
