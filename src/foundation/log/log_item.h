// One record as the memory target keeps it, and the payload of ID_LOG_ITEM announcing it.
#pragma once

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

namespace kt {

struct LogItem : public wxObject {
    LogItem() = default;
    LogItem(int level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info) {}

    int level = 0;
    wxString message;
    // Source file, line, function, component, time stamp and thread of the log call.
    wxLogRecordInfo info;
};

struct LogItemEvent : public wxObject {
    LogItemEvent() = default;
    LogItemEvent(int level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info) {}

    int level = 0;
    wxString message;
    wxLogRecordInfo info;
};

}  // namespace kt
