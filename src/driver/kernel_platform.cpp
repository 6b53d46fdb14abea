#include "driver/kernel_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "foundation/unique_fd.h"

extern char** environ;

namespace kt {

SysfsRoot::SysfsRoot(const std::string& root) : prefix_(root) {
    while (!prefix_.empty() && prefix_.back() == '/') {
        prefix_.pop_back();
    }
}

std::string SysfsRoot::path(const std::string& absolute) const {
    return prefix_ + absolute;
}

namespace {

class SystemKernelVersion : public KernelVersion {
  public:
    bool release(std::string& release, int& error) override {
        struct utsname names;
        if (::uname(&names) != 0) {
            error = errno;
            return false;
        }
        release = names.release;
        return true;
    }
};

class SystemModuleLoader : public ModuleLoader {
  public:
    int insert(const void* image, std::size_t length) override {
        // glibc has no init_module prototype.
        if (::syscall(SYS_init_module, image, length, "") != 0) {
            return errno;
        }
        return 0;
    }
};

class SystemCommandRunner : public CommandRunner {
  public:
    Result run(const std::string& command) override {
        Result result;
        // A stale errno would otherwise read as a failure of this command.
        errno = 0;
        result.status = std::system(command.c_str());
        result.error = errno;
        return result;
    }

    Result runCapturingOutput(const std::string& command, std::string& output) override {
        return runShellCapturingOutput(command, output, kCommandTimeLimit);
    }
};

CommandRunner::Result failedToRun(int error) {
    CommandRunner::Result result;
    result.status = -1;
    result.error = error;
    return result;
}

// waitpid, again after a signal; false with errno set when it failed.
bool waitFor(pid_t pid, int options, int& status) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, options);
        if (got >= 0) {
            return got == pid;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Ends the command's whole process group (the shell and what it started) and reaps the shell,
// waiting for that a short while: a process stuck in the kernel may not end at once.
void endCommand(pid_t pid, bool& reaped, int& status) {
    constexpr int kReapWaitMs = 2000;
    constexpr int kReapRetryMs = 10;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapWaitMs);
    while (!(reaped = waitFor(pid, WNOHANG, status)) && remainingMs(deadline) > 0) {
        ::usleep(kReapRetryMs * 1000);
    }
}

// The command closed its output: waits for its end until the deadline, then ends it.
void reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline,
            CommandRunner::Result& result, bool& reaped, int& status) {
    constexpr int kReapRetryMs = 10;
    while (!(reaped = waitFor(pid, WNOHANG, status)) && remainingMs(deadline) > 0) {
        ::usleep(kReapRetryMs * 1000);
    }
    if (!reaped) {
        result.timedOut = true;
        endCommand(pid, reaped, status);
    }
}

// Reads until every writer closed the pipe, or until the command ended and what it left in the
// pipe is read: a process it left running with the pipe open does not hold the caller. Past the
// deadline the command is ended.
void collectOutput(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline,
                   std::string& output, CommandRunner::Result& result, bool& reaped, int& status) {
    constexpr int kExitCheckMs = 100;
    // Reads after the command ended: what it left, not what a process it left behind keeps
    // writing.
    constexpr int kReadsAfterExit = 16;
    char chunk[1024];
    int readsAfterExit = 0;
    for (;;) {
        if (!reaped && remainingMs(deadline) == 0) {
            result.timedOut = true;
            endCommand(pid, reaped, status);
            if (!reaped) {
                return;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, reaped ? 0 : std::min(kExitCheckMs, remainingMs(deadline)));
        if (polled < 0 && errno != EINTR) {
            return;
        }
        if (polled <= 0 || (reaped && ++readsAfterExit > kReadsAfterExit)) {
            if (reaped) {
                return;  // nothing more waits in the pipe
            }
            reaped = polled == 0 && waitFor(pid, WNOHANG, status);
            continue;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const std::size_t room =
            CommandRunner::kOutputLimit - std::min(CommandRunner::kOutputLimit, output.size());
        output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
}

// Reads the leading decimal digits at `pos` into `value`, saturating at INT_MAX, as far as
// sscanf's "%d" would; false when there are none.
bool readNumber(const std::string& text, std::size_t& pos, int& value) {
    const std::size_t start = pos;
    long number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        number = std::min<long>(number * 10 + (text[pos] - '0'), INT_MAX);
        ++pos;
    }
    if (pos == start) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

}  // namespace

CommandRunner::Result runShellCapturingOutput(const std::string& command, std::string& output,
                                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    output.clear();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return failedToRun(errno);
    }
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        return failedToRun(error);
    }
    posix_spawnattr_t attributes;
    if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return failedToRun(error);
    }
    // A group of its own, so that a command past its time is ended with everything it started.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, writer.get(), 2);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                         const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        return failedToRun(spawnError);
    }
    writer.reset();
    CommandRunner::Result result;
    bool reaped = false;
    int status = 0;
    collectOutput(reader.get(), pid, deadline, output, result, reaped, status);
    if (!reaped && !result.timedOut) {
        reapBy(pid, deadline, result, reaped, status);
    }
    // A command that could not be ended is left behind: status -1, timedOut set.
    result.status = reaped ? status : -1;
    return result;
}

const KernelPlatform& KernelPlatform::system() {
    static SystemKernelVersion version;
    static SystemModuleLoader modules;
    static SystemCommandRunner commands;
    static const KernelPlatform platform{SysfsRoot("/"), version, modules, commands};
    return platform;
}

KernelVersionNumbers parseKernelRelease(const std::string& release) {
    KernelVersionNumbers numbers;
    std::size_t pos = 0;
    if (readNumber(release, pos, numbers.kernelMajor) && pos < release.size() &&
        release[pos] == '.') {
        ++pos;
        readNumber(release, pos, numbers.kernelMinor);
    }
    return numbers;
}

bool isKernel413OrLater(int kernelMajor, int kernelMinor) {
    return kernelMajor > 4 || (kernelMajor == 4 && kernelMinor >= 13);
}

bool readKernelVersion(KernelVersion& source, KernelVersionNumbers& out) {
    std::string release;
    int error = 0;
    if (!source.release(release, error)) {
        wxLogError("Error %d calling uname, %s", error, std::strerror(error));
        return false;
    }
    out = parseKernelRelease(release);
    return true;
}

}  // namespace kt
