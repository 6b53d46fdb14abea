// Fixtures of the IPC tests: private paths per test, an in-process server whose interpreter the
// test writes, and bounded waits that keep the main thread's event loop turning meanwhile.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ipc_io.h"
#include "control/ipc_paths.h"
#include "control/ipc_server.h"
#include "foundation/unique_fd.h"
#include "wx_test_environment.h"

namespace kt::test {

using namespace std::chrono_literals;

// A directory like /tmp (sticky, writable by all), so tests can also play other users.
class IPCTestDir {
  public:
    IPCTestDir() {
        char pattern[] = "/tmp/kt-ipc-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
            ::chmod(path_.c_str(), 01777);
        }
    }
    ~IPCTestDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    IPCTestDir(const IPCTestDir&) = delete;
    IPCTestDir& operator=(const IPCTestDir&) = delete;

    const std::string& path() const { return path_; }
    IPCPaths paths() const {
        return IPCPaths{path_ + "/ktclient", path_ + "/ktclient_response", path_ + "/ipc"};
    }

  private:
    std::string path_;
};

// Turns the main thread's event loop until `done` holds or `limit` passes.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        drainEvents();
        std::this_thread::sleep_for(1ms);
    }
    drainEvents();
    return true;
}

// Runs `work` on another thread while the main thread handles events; the result, or nothing
// when it did not finish within `limit` (the thread is then left to end on its own).
template <class Result>
bool runWhilePumping(std::function<Result()> work, Result& out,
                     std::chrono::milliseconds limit = 10s) {
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> future = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (!pumpUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, limit)) {
        return false;
    }
    out = future.get();
    return true;
}

// An interpreter that records the requests it saw and answers through `answer` (by default
// "REPLY:" and the request).
class RecordingInterpreter {
  public:
    using Answer = std::function<IPCReply(IPCServer&, const wxString&)>;

    explicit RecordingInterpreter(Answer answer = nullptr) : answer_(std::move(answer)) {}
    // Before the server starts.
    void setAnswer(Answer answer) { answer_ = std::move(answer); }

    CommandInterpreter function() {
        return [this](IPCServer& server, const wxString& request) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(request);
            }
            if (answer_) {
                return answer_(server, request);
            }
            return IPCReply{"REPLY:" + request, nullptr};
        };
    }
    std::vector<wxString> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<wxString> seen_;
};

// Collects log records (flushing the records of other threads first).
class CapturedLog : public wxLog {
  public:
    CapturedLog() { previous_ = wxLog::SetActiveTarget(this); }
    ~CapturedLog() override { wxLog::SetActiveTarget(previous_); }

    std::vector<std::string> lines() {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& part) {
        for (const std::string& line : lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

  protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message.utf8_string());
    }

  private:
    wxLog* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A foreign writer of the request FIFO (it takes no turn): writes `bytes` and closes. False when
// no reader was there or not all bytes went in.
inline bool rawWriteRequest(const std::string& path, const std::string& bytes) {
    SigpipeBlock noSigpipe;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    int error = 0;
    return writeAllWithin(fd.get(), bytes.data(), bytes.size(), -1, 2000, error) == bytes.size();
}

// Reads the response FIFO until the writer closes; false when nothing came within `limit`.
inline bool rawReadReply(const std::string& path, std::string& out,
                         std::chrono::milliseconds limit = 5s) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms ||
            waitForFd(fd.get(), POLLIN, -1, static_cast<int>(left.count())) != WaitResult::Ready) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) {
            return true;
        }
        if (n > 0) {
            out.append(chunk, static_cast<size_t>(n));
        }
    }
}

struct SocketExchange {
    bool connected = false;
    bool closedByPeer = false;  // the server ended the connection within the limit
    std::string reply;
};

// Connects to the local socket, sends `bytes` (optionally half-closing after), and reads until
// the server closes or `limit` passes.
inline SocketExchange socketExchange(const std::string& path, const std::string& bytes,
                                     std::chrono::milliseconds limit = 5s) {
    SocketExchange result;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return result;
    }
    result.connected = true;
    if (!bytes.empty()) {
        ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms ||
            waitForFd(fd.get(), POLLIN, -1, static_cast<int>(left.count())) != WaitResult::Ready) {
            return result;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            result.closedByPeer = true;
            return result;
        }
        result.reply.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace kt::test
