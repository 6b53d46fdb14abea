#include "app/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/write_all.h"

namespace kt {

namespace {

constexpr size_t kMaxPidPath = 254;
// Not 0: files created later without an explicit mode must not be writable by others.
constexpr mode_t kDaemonUmask = 022;

// The child's report on the status pipe: the parent's exit code. Before it, the child names each
// step of its start: kStep, the text, a line end.
constexpr char kStarted = '0';
constexpr char kFailed = '1';
constexpr char kStep = 'S';
constexpr char kStepEnd = '\n';
// How long the parent still copies what the child writes once it reported: after a start, what
// is already in the pipe; after a failure, what the child writes on its way out.
constexpr int kCopyAfterStartMs = 1000;
constexpr int kCopyAfterFailureMs = 3000;
// How long the parent waits for a child that ended without a report to be reaped.
constexpr int kReapWaitMs = 1000;
constexpr int kReapRetryMs = 10;

// The child's end of the status pipe until it reported; -1 in any other process.
int startReportFd = -1;

bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Descriptors 0 to 2 open, so that no pipe made below takes one of their numbers.
void fillStandardDescriptors() {
    for (;;) {
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) {
            return;
        }
        if (fd > 2) {
            ::close(fd);
            return;
        }
    }
}

void closeBoth(int ends[2]) {
    ::close(ends[0]);
    ::close(ends[1]);
}

void sendReport(char report) {
    if (startReportFd < 0) {
        return;
    }
    std::fflush(nullptr);
    int error = 0;
    writeAll(startReportFd, &report, 1, error);  // a parent that is gone needs no report
    ::close(startReportFd);
    startReportFd = -1;
}

// One read of what waits in `fd`, again after a signal: the byte count, 0 when nothing waits, -1
// at the end of the data or on an error.
ssize_t readWaiting(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return 0;
        }
        return n > 0 ? n : -1;
    }
}

// Copies what is in `fd` now to `errorFd`; false at the end of the data.
bool copyAvailable(int fd, int errorFd, bool& said) {
    char chunk[4096];
    const ssize_t n = readWaiting(fd, chunk, sizeof chunk);
    if (n > 0) {
        said = true;
        int error = 0;
        writeAll(errorFd, chunk, static_cast<size_t>(n), error);
    }
    return n >= 0;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Copies until the writers closed the pipe or the time is up.
void copyUntilClosed(int fd, int errorFd, int ms, bool& said) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0 || !copyAvailable(fd, errorFd, said)) {
            return;
        }
    }
}

// How a child that gave no report ended, once it can be reaped within the wait.
std::string howItEnded(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapWaitMs);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child && WIFEXITED(status)) {
            return "it ended with exit code " + std::to_string(WEXITSTATUS(status));
        }
        if (got == child && WIFSIGNALED(status)) {
            return "it was ended by signal " + std::to_string(WTERMSIG(status));
        }
        if ((got < 0 && errno != EINTR) || remainingMs(deadline) == 0) {
            return "it gave no report and has not ended";
        }
        ::usleep(kReapRetryMs * 1000);
    }
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    int error = 0;
    writeAll(fd, text.data(), text.size(), error);
}

// The parent's reading of the status pipe: the steps the child names, then its report.
class StatusReader {
  public:
    // Reads what is in `fd`; false at the end of the data (the child is gone or closed it).
    bool readAvailable(int fd) {
        char chunk[256];
        const ssize_t n = readWaiting(fd, chunk, sizeof chunk);
        for (ssize_t i = 0; i < n && !reported_; ++i) {
            take(chunk[i]);
        }
        return n >= 0;
    }
    bool reported() const { return reported_; }
    char report() const { return report_; }
    const std::string& doing() const { return doing_; }

  private:
    void take(char c) {
        if (inStep_) {
            if (c == kStepEnd) {
                doing_ = step_;
                inStep_ = false;
            } else {
                step_ += c;
            }
        } else if (c == kStep) {
            inStep_ = true;
            step_.clear();
        } else {
            report_ = c;
            reported_ = true;
        }
    }

    bool inStep_ = false;
    std::string step_;
    std::string doing_ = "beginning its start";
    bool reported_ = false;
    char report_ = 0;
};

}  // namespace

wxString pidFilePath(const wxString& argv0) {
    const wxString base = wxFileName(argv0).GetFullName();
    return wxString::Format("/var/run/%s.pid", base).Left(kMaxPidPath);
}

bool detachFromTerminal() {
    std::fflush(nullptr);
    fillStandardDescriptors();
    int status[2];
    int text[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pipe), %s\n", std::strerror(errno));
        return false;
    }
    if (::pipe2(text, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pipe), %s\n", std::strerror(errno));
        closeBoth(status);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        closeBoth(status);
        closeBoth(text);
        return false;
    }
    if (pid > 0) {
        ::close(status[1]);
        ::close(text[1]);
        std::_Exit(awaitDaemonStart(pid, status[0], text[0], STDERR_FILENO, kDaemonStartBound));
    }
    ::close(status[0]);
    ::close(text[0]);
    startReportFd = status[1];
    // Until the start is over, whatever the daemon says reaches the user through the parent.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    ::dup2(text[1], STDOUT_FILENO);
    ::dup2(text[1], STDERR_FILENO);
    ::close(text[1]);
    ::umask(kDaemonUmask);
    if (::setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

void reportDaemonStarted() {
    if (startReportFd < 0) {
        return;
    }
    redirectStandardStreamsToNull();
    sendReport(kStarted);
}

void reportDaemonStartFailed() {
    sendReport(kFailed);
}

void reportDaemonStep(const wxString& doing) {
    if (startReportFd < 0) {
        return;
    }
    std::string text = doing.utf8_string();
    std::replace(text.begin(), text.end(), kStepEnd, ' ');
    const std::string message = kStep + text + kStepEnd;
    int error = 0;
    writeAll(startReportFd, message.data(), message.size(), error);  // a parent that is gone
}

int awaitDaemonStart(pid_t child, int statusFd, int textFd, int errorFd,
                     std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool said = false;
    bool textOpen = true;
    bool statusOpen = true;
    StatusReader status;
    while (statusOpen && !status.reported()) {
        pollfd ready[2] = {{statusFd, POLLIN, 0}, {textOpen ? textFd : -1, POLLIN, 0}};
        const int polled = ::poll(ready, 2, remainingMs(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            break;
        }
        if (polled == 0) {
            writeLine(errorFd,
                      "The daemon (process " + std::to_string(child) +
                          ") did not finish its start within " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                          " seconds; it was " + status.doing() +
                          " when this wait ended, and it is left running");
            return 1;
        }
        // What the child wrote before its report comes first.
        if (ready[1].revents != 0 && !copyAvailable(textFd, errorFd, said)) {
            textOpen = false;
        }
        if (ready[0].revents != 0) {
            statusOpen = status.readAvailable(statusFd);
        }
    }
    if (status.reported() && status.report() == kStarted) {
        if (textOpen) {
            copyUntilClosed(textFd, errorFd, kCopyAfterStartMs, said);
        }
        return 0;
    }
    if (textOpen) {
        copyUntilClosed(textFd, errorFd, kCopyAfterFailureMs, said);
    }
    if (!status.reported()) {
        writeLine(errorFd, "The daemon did not finish its start: " + howItEnded(child));
    } else if (!said) {
        writeLine(errorFd, "The daemon did not start; its log may say why");
    }
    return 1;
}

wxString writePidFile(const wxString& path) {
    if (!isDirectory("/var/run")) {
        return wxString();
    }
    const int fd =
        ::open(path.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        return wxString::Format("Error %d creating daemon pid file %s, %s", e, path,
                                std::strerror(e));
    }
    const std::string text = std::to_string(::getpid());
    int error = 0;
    const bool written = writeAll(fd, text.data(), text.size(), error);
    if (::close(fd) != 0 && written) {
        error = errno;
    }
    if (!written || error != 0) {
        ::unlink(path.fn_str());
        return wxString::Format("Error %d writing daemon pid file %s, %s", error, path,
                                std::strerror(error));
    }
    return wxString();
}

void removePidFile(const wxString& path) {
    if (::unlink(path.fn_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s\n", e, std::strerror(e));
    }
}

void redirectStandardStreamsToNull() {
    std::fflush(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(null, fd);
    }
    if (null > 2) {
        ::close(null);
    }
}

}  // namespace kt
