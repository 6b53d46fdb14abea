// Test helpers of the reverse listeners: log capture, a recorder of found servers, loopback peers,
// child processes (the fake server) and the test PKI. Every wait here is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/lookup_service.h"
#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"
#include "foundation/unique_fd.h"
#include "link/tcp_transport.h"
#include "wx_test_environment.h"

extern char** environ;

namespace kt::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

inline long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Dispatches events (and worker log records) until `done` holds or `timeout` passed.
inline bool pumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        drainEvents();
        wxLog::FlushActive();
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// Captures the framework log while it lives; records from worker threads arrive when the main
// thread flushes (lines() does).
class ReverseLogCapture : public wxLog {
  public:
    ReverseLogCapture() : previous_(wxLog::SetActiveTarget(this)) {}
    ~ReverseLogCapture() override { wxLog::SetActiveTarget(previous_); }

    // "E: text" for errors, "M: text" for messages, "I: text" for the rest.
    std::vector<std::string> lines() {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& line) {
        int n = 0;
        for (const auto& l : lines()) {
            n += l == line;
        }
        return n;
    }
    // The first line that starts with `prefix`, or "".
    std::string find(const std::string& prefix) {
        for (const auto& l : lines()) {
            if (l.compare(0, prefix.size(), prefix) == 0) {
                return l;
            }
        }
        return std::string();
    }
    bool waitFor(const std::string& prefix, milliseconds timeout) {
        return pumpUntil([&] { return !find(prefix).empty(); }, timeout);
    }

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        const char* tag = level == wxLOG_Error ? "E: " : level == wxLOG_Message ? "M: " : "I: ";
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(tag + msg.utf8_string());
    }

  private:
    wxLog* previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Keeps every transport reported in ID_SERVER_FOUND while it lives (main thread).
struct FoundServers {
    struct Entry {
        std::shared_ptr<Transport> transport;
        std::string key;
        const LookupService* service;
    };
    FoundServers() { bindAppEvent(ID_SERVER_FOUND, &FoundServers::handle, this); }
    ~FoundServers() { unbindAppEvent(ID_SERVER_FOUND, &FoundServers::handle, this); }
    FoundServers(const FoundServers&) = delete;
    FoundServers& operator=(const FoundServers&) = delete;
    void handle(wxThreadEvent& event) {
        LookupStateChangePayload payload;
        if (readPayload(event, payload)) {
            entries.push_back({payload.transport, payload.key.utf8_string(), payload.service});
        }
    }
    bool waitForCount(size_t n, milliseconds timeout) {
        return pumpUntil([&] { return entries.size() >= n; }, timeout);
    }
    std::vector<Entry> entries;
};

// A TCP port that is free on every address right now (best effort: another program may take it
// before the test does).
inline int freeTcpPort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        const int zero = 0;
        ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0) {
            continue;
        }
        socklen_t length = sizeof any6;
        ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&any6), &length);
        return ntohs(any6.sin6_port);  // dual-stack bind: free on IPv4 and IPv6
    }
    return 0;
}

// A connected loopback client, or an invalid descriptor. `address` is "127.0.0.1" or "::1".
inline UniqueFd connectTo(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) {
        fd.reset();
    }
    return fd;
}

// A connected IPv4 loopback client whose source address is `source` (any of 127.0.0.0/8), or an
// invalid descriptor.
inline UniqueFd connectFrom(const std::string& source, int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval limit{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fd.reset();
    }
    return fd;
}

inline int localPort(int fd) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
    return own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
}

// Waits for input on `fd`: the bytes read (at most 4096), "" at an orderly end or reset, and
// `timedOut` set when nothing came in time.
inline std::string receiveSome(int fd, milliseconds timeout, bool& timedOut) {
    timedOut = false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        timedOut = true;
        return std::string();
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A temporary directory, removed with all it holds.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/kt-reverse-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process, killed and reaped by the destructor. Output goes where the test's goes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status when the child ended within `timeout`, else -1.
    int wait(milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!reaped_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() >= deadline) {
                return -1;
            } else {
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// The repository's test folder, for the peers and scripts that live there.
inline std::string testsDir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A fresh test PKI (tests/link/support/make_test_pki.sh) in `dir`; false when it could not be
// made.
inline bool makeTestPki(const TempDir& dir) {
    Child script({"/bin/bash", testsDir() + "/link/support/make_test_pki.sh", dir.path("pki")});
    return script.started() && script.wait(milliseconds(30000)) == 0;
}

// The fake server connecting back to a listener on 127.0.0.1:`port`.
inline std::unique_ptr<Child> startFakeServer(int port, const std::string& record,
                                              const std::vector<std::string>& extra,
                                              int maxSeconds = 20) {
    std::vector<std::string> argv{"/usr/bin/python3", testsDir() + "/peers/fake_server.py",
                                  "--connect",        "127.0.0.1:" + std::to_string(port),
                                  "--record",         record,
                                  "--max-seconds",    std::to_string(maxSeconds)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
}

// Waits until the fake server's record holds a line containing `text`.
inline bool recordContains(const std::string& record, const std::string& text,
                           milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readText(record).find(text) == std::string::npos) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

}  // namespace kt::test
