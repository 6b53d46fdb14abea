// The system log behind one small interface, so that tests can read what was sent.
#pragma once

#include <string>

namespace kt {

class SyslogSink {
  public:
    virtual ~SyslogSink() = default;
    virtual void open(const char* identity, int options, int facility) = 0;
    // Writes `message` as data, never as a format.
    virtual void write(int priority, const std::string& message) = 0;
};

// The process's sink: the real syslog(3) unless a test replaced it.
SyslogSink& syslogSink();

// Replaces the process's sink (tests); nullptr restores the real one. Not thread-safe: call it
// before any thread logs.
void setSyslogSink(SyslogSink* sink);

}  // namespace kt
