/*
 * Routes every system-log call through syslogSink(), which returns the sink set by setSyslogSink
 * while one is set, and otherwise a single function-local instance that forwards to openlog and
 * syslog.
 */
#include "foundation/syslog_sink.h"

#include <syslog.h>

namespace kt {

namespace {

class SystemSyslog : public SyslogSink {
  public:
    void open(const char* identity, int options, int facility) override {
        ::openlog(identity, options, facility);
    }
    void write(int priority, const std::string& message) override {
        ::syslog(priority, "%s", message.c_str());
    }
};

SystemSyslog& systemSyslog() {
    static SystemSyslog sink;
    return sink;
}

// Stays null until a test sets a sink.
SyslogSink* replacement = nullptr;

}  // namespace

SyslogSink& syslogSink() {
    return replacement != nullptr ? *replacement : systemSyslog();
}

void setSyslogSink(SyslogSink* sink) {
    replacement = sink;
}

}  // namespace kt
