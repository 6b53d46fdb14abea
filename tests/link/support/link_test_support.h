// Test helpers of the server link: log capture, bounded child processes, loopback sockets.
// Every wait here is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt::test {

// Captures the framework log while it lives. Records from worker threads arrive when the main
// thread calls flush().
class LinkLogCapture : public wxLog {
  public:
    // Records still queued from earlier tests go to the previous target, not into this capture.
    LinkLogCapture() : previous_((wxLog::FlushActive(), wxLog::SetActiveTarget(this))) {
        // The framework makes its per-thread logging state on a worker thread's first log call,
        // behind a lock it creates on first use. ThreadSanitizer cannot see that lock's creation
        // ordered inside the uninstrumented library when two workers first log at once; one
        // worker that logs first makes the creation visible.
        std::thread([] { wxLog::IsLevelEnabled(wxLOG_Message, "kt"); }).join();
    }
    ~LinkLogCapture() override {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous_);
    }

    void flush() { wxLog::FlushActive(); }

    // "E: text" for errors, "M: text" for messages, "I: text" for the rest.
    std::vector<std::string> lines() {
        flush();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        flush();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool contains(const std::string& line) {
        for (const auto& l : lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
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

inline int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A child process with its standard input and output (and error) on pipes. Killed and reaped by
// the destructor.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    void write(const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }
    void closeInput() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    // Reads output until a line contains `text` (true) or the time runs out or output ends.
    bool waitForLine(const std::string& text, int timeoutMs, std::string* line = nullptr) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                const std::string l = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                output_ += l + "\n";
                if (l.find(text) != std::string::npos) {
                    if (line != nullptr) {
                        *line = l;
                    }
                    return true;
                }
            }
            if (!readSome(remainingMs(deadline))) {
                return false;
            }
        }
    }

    // Everything read so far plus whatever arrives within `timeoutMs` or until output ends.
    std::string drainOutput(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readSome(remainingMs(deadline))) {
        }
        output_ += pending_;
        pending_.clear();
        return output_;
    }

    // Waits for the child to exit by itself; its exit code, or -1 after killing it.
    int wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (remainingMs(deadline) == 0) {
                break;
            }
            ::usleep(10000);
        }
        stop();
        return -1;
    }

    void stop() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
            stdout_ = -1;
        }
    }

  private:
    bool readSome(int timeoutMs) {
        if (stdout_ < 0 || timeoutMs <= 0) {
            return false;
        }
        pollfd p{stdout_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
    std::string output_;
};

// Runs argv with `input` on its standard input; its exit code (-1 on timeout) and its output.
inline int runWithInput(const std::vector<std::string>& argv, const std::string& input,
                        std::string& output, int timeoutMs = 60000) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that dies early must not take the test with it
    ChildProcess child(argv);
    if (!child.started()) {
        return -1;
    }
    // Feed and drain at once: a large input could otherwise fill both pipes.
    std::string captured;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::thread feeder([&] {
        child.write(input);
        child.closeInput();
    });
    output = child.drainOutput(timeoutMs);
    feeder.join();
    return child.wait(remainingMs(deadline) + 1000);
}

// A listening TCP socket on a free loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(const char* address = "127.0.0.1", int backlog = 16) {
        const bool v6 = std::strchr(address, ':') != nullptr;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &a->sin_addr);
            length = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next connection, or -1 when none arrives in time.
    int accept(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A plain TCP socket connected to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes from fd within the time limit; false on end, error or timeout.
inline bool readExactly(int fd, size_t n, std::string& out, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    out.clear();
    char buffer[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) {
            return false;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

inline bool writeAll(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// This folder (tests/link/support), for its scripts.
inline std::string linkSupportDir() {
    return std::filesystem::path(__FILE__).parent_path().string();
}

}  // namespace kt::test
