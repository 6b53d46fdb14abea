// Small fixtures for the log target tests: temporary files, captured standard streams, scoped
// process settings, and a child process in a private mount namespace with its own /dev.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "foundation/platform_values.h"
#include "scoped_time_zone.h"
#include "scoped_umask.h"

namespace kt::test {

// Makes a uniquely named directory under /tmp and removes the whole tree when destroyed. If
// mkdtemp fails, path() returns an empty string, and errors from the removal are ignored.
class ScopedTempDir {
  public:
    ScopedTempDir() {
        // mkdtemp replaces the six X characters in place, so this must be a writable array, and
        // its contents afterwards are the created path.
        char pattern[] = "/tmp/kt-log-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Binary mode writes the bytes with no newline translation. The temporary stream closes at the end
// of the statement, so the file is complete when this returns. A file that cannot be opened is
// skipped silently.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The file's lines without their line ends.
inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    // getline drops each '\n'. A last line without a newline still counts, and a trailing newline
    // adds no empty entry.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Returns the permission bits plus setuid, setgid and sticky, for example 0644 for rw-r--r--. When
// stat fails it returns ~0u, which no 12-bit mode can equal.
inline unsigned fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : ~0u;
}

// Overrides platformValues().isAndroid for the lifetime of the object and puts back the value it
// found when destroyed.
class ScopedAndroidFlag {
  public:
    explicit ScopedAndroidFlag(int value) : old_(platformValues().isAndroid) {
        platformValues().isAndroid = value;
    }
    ~ScopedAndroidFlag() { platformValues().isAndroid = old_; }

  private:
    int old_;
};

// Sends what is written to `fd` (standard output or error) into a file until finish().
class CapturedStream {
  public:
    // Flushing first keeps text already buffered by stdio out of the capture. The file is unlinked
    // at once, so it has no name and lives only through file_. saved_ keeps the original target of
    // fd_, and dup2 then points fd_ at the file.
    explicit CapturedStream(int fd) : fd_(fd) {
        std::fflush(nullptr);
        char pattern[] = "/tmp/kt-capture-XXXXXX";
        file_ = ::mkstemp(pattern);
        ::unlink(pattern);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    // Restores the stream even when a test never calls finish().
    ~CapturedStream() { finish(); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    // Can be called repeatedly: once saved_ is -1, it returns the text already collected.
    std::string finish() {
        if (saved_ < 0) {
            return text_;
        }
        // Flush again so text still buffered in stdio reaches the file before fd_ is pointed back.
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        ::lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) {
            text_.append(buffer, static_cast<size_t>(n));
        }
        ::close(file_);
        return text_;
    }

  private:
    int fd_;
    int file_ = -1;
    // -1 means the capture is finished, or was never started.
    int saved_ = -1;
    std::string text_;
};

// ---- child process in a private mount namespace -----------------------------------------------

constexpr int kChildSkipped = 77;

// The child reports through length-prefixed chunks: 'D' data, 'M' a message for the test output.
inline void writeTaggedChunk(int fd, char tag, const std::string& data) {
    // A frame is one tag byte, a 4-byte length in host byte order, then the data. For example, 'D'
    // with "hi" gives a 7-byte frame. The length is cut to 32 bits.
    const uint32_t size = static_cast<uint32_t>(data.size());
    std::string frame(1, tag);
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame += data;
    // Loops over partial writes. An error or a zero-byte write abandons the frame silently.
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Data chunks end up, in order, in ChildResult::chunks.
inline void writeChunk(int fd, const std::string& data) {
    writeTaggedChunk(fd, 'D', data);
}

// errno must still hold the value set by the failing call, because strerror is read here.
// Returning 1 lets a body write `return childFail(...)` as its exit code.
inline int childFail(int fd, const std::string& message) {
    writeTaggedChunk(fd, 'M', message + " (" + std::strerror(errno) + ")");
    return 1;
}

// exitCode stays -1 if the child never ran or did not exit normally. message gathers every non-'D'
// chunk and any parent-side error.
struct ChildResult {
    bool skipped = false;
    int exitCode = -1;
    std::string message;
    std::vector<std::string> chunks;
};

// Runs `body(reportFd)` in a forked child that first enters a new mount namespace, makes every
// mount private and mounts an empty tmpfs over /dev, so nothing it binds there is seen outside.
// The result is skipped when the namespace is refused. Bounded: the child is killed after 20 s.
template <class Body>
ChildResult runInPrivateDevNamespace(Body body) {
    ChildResult result;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program that is later executed.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.message = "pipe failed";
        return result;
    }
    // Flushing before fork stops buffered stdio text from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // MS_REC | MS_PRIVATE on / stops mount events propagating to the parent's namespace, so
        // the tmpfs mounted on /dev stays inside. Any failure makes the child exit with
        // kChildSkipped.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            childFail(fds[1], "private mount namespace refused");
            ::_exit(kChildSkipped);
        }
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    // The write end is closed before the pid check, so the parent never holds it. Only the child's
    // copy keeps the pipe open, and read sees end of file once the child exits.
    if (pid < 0) {
        ::close(fds[0]);
        result.message = "fork failed";
        return result;
    }
    // The remaining time is recomputed on every pass, so EINTR retries and repeated reads cannot
    // stretch the 20 s limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string stream;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fds[0], POLLIN, 0};
        // Once no time is left, poll is not called and ready is 0, which counts as a timeout.
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A timeout, or any poll error other than EINTR, kills the child. The waitpid below then
        // reaps it, and exitCode stays -1 because the child was signalled.
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            result.message = "child timed out";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        // Zero means every write end is closed, which is the normal end of the child's reports.
        if (n <= 0) {
            break;
        }
        stream.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);  // the child has closed its end or was killed
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Any exit with code 77 counts as skipped, including a body that returns 77 itself.
    result.skipped = result.exitCode == kChildSkipped;
    // Each frame needs 5 header bytes, so an incomplete trailing header is ignored. substr clips a
    // short last frame to the bytes present. Example: 'M', length 3, "abc" appends "abc" to
    // message and moves at forward by 8.
    for (size_t at = 0; at + 5 <= stream.size();) {
        uint32_t size = 0;
        std::memcpy(&size, stream.data() + at + 1, sizeof size);
        const std::string data = stream.substr(at + 5, size);
        if (stream[at] == 'D') {
            result.chunks.push_back(data);
        } else {
            result.message += data;
        }
        at += 5 + size;
    }
    return result;
}

// Creates a Unix datagram socket bound at path and returns its descriptor, or -1 if socket or bind
// failed. snprintf truncates a path longer than sun_path.
inline int bindDatagramReceiver(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    return fd;
}

// Waits up to timeoutMs for one datagram. It returns false on a timeout or an error, and out is
// not changed then. A datagram longer than 8192 bytes is cut to the buffer size.
inline bool receiveDatagram(int fd, std::string& out, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
        return false;
    }
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace kt::test
