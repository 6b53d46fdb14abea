// End-to-end time of the two largest replies, GET CLIENT STATE and LIST, from a running client
// that holds the most devices all servers together may list (8,192, from two connect-back
// servers with 4,096 each): from sending the request to the last byte of the reply, over the
// FIFO pair (the road of "ktclient -t"), over the local socket, and as a whole "ktclient -t"
// invocation (process start and printing included). Prints the median, the fastest and the
// slowest of the rounds, the CPU time per request of the running client (and of the invocation
// itself for "ktclient -t"), which a busy machine stretches far less than the wall-clock times, and
// the load average before and after.
//
// The client and its servers run in a private sandbox that bench/device_cap_client.py sets up
// (as the black-box tests do: root, namespaces of its own); it then runs this program again
// inside the sandbox with "--measure", the client's pid and its binary.
//
// Run (as root):
//   build/bench/control_reply_benchmark [rounds, default 5]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/ipc_paths.h"
#include "foundation/platform_values.h"
#include "foundation/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using kt::UniqueFd;

constexpr int kDefaultRounds = 5;
constexpr int kReplyWaitMs = 60000;
constexpr size_t kChunk = 1 << 16;
constexpr char kReplyEnd = '\x01';
constexpr char kSocketRequestEnd = '\x04';

struct Exchange {
    bool ok = false;
    size_t bytes = 0;
    double seconds = 0;
    double ownCpuSeconds = 0;  // of a "ktclient -t" invocation
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "control_reply_benchmark: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double secondsSince(Clock::time_point begin, Clock::time_point end) {
    return std::chrono::duration<double>(end - begin).count();
}

// The CPU time (user and system) that process `pid` has used so far, in clock ticks' steps.
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        std::fprintf(stderr, "control_reply_benchmark: no process %d\n", static_cast<int>(pid));
        std::exit(1);
    }
    // After the name: the state (field 3), ..., utime (14), stime (15).
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Reads `fd` to its end; `last` is when the last bytes came. False when the reply stalled.
bool readToEnd(int fd, std::string& reply, Clock::time_point& last) {
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            reply.append(chunk.data(), static_cast<size_t>(n));
            last = Clock::now();
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (errno != EAGAIN || ::poll(&ready, 1, kReplyWaitMs) <= 0) {
            return false;
        }
    }
}

// The request FIFO has a reader only while the client waits for a request.
UniqueFd openRequestPipe(const std::string& path) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid() || errno != ENXIO || Clock::now() > deadline) {
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Exchange overPipes(const kt::IPCPaths& paths, const std::string& command) {
    UniqueFd request = openRequestPipe(paths.requestPipe);
    if (!request.valid()) {
        fail("open the request FIFO");
    }
    const std::string line = command + "\n";
    const Clock::time_point begin = Clock::now();
    if (::write(request.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fail("write the request");
    }
    request.reset();
    UniqueFd response(::open(paths.responsePipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!response.valid()) {
        fail("open the response FIFO");
    }
    // Nothing to read before the client opens its end: wait for the first bytes.
    pollfd ready{response.get(), POLLIN, 0};
    std::string reply;
    Clock::time_point last = begin;
    Exchange exchange;
    exchange.ok = ::poll(&ready, 1, kReplyWaitMs) > 0 && readToEnd(response.get(), reply, last) &&
                  !reply.empty() && reply.back() == kReplyEnd;
    exchange.bytes = reply.size();
    exchange.seconds = secondsSince(begin, last);
    return exchange;
}

Exchange overSocket(const kt::IPCPaths& paths, const std::string& command) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", paths.socketPath().c_str());
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("connect to the local socket");
    }
    const std::string request = command + kSocketRequestEnd;
    const Clock::time_point begin = Clock::now();
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        fail("send the request");
    }
    std::string reply;
    Clock::time_point last = begin;
    Exchange exchange;
    exchange.ok = readToEnd(fd.get(), reply, last) && !reply.empty();
    exchange.bytes = reply.size();
    exchange.seconds = secondsSince(begin, last);
    return exchange;
}

// "ktclient -t COMMAND" from its start to its exit, its output read whole.
Exchange asInvocation(const std::string& ktclient, const std::string& command) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {ktclient.c_str(), "-t", command.c_str(), nullptr};
    const Clock::time_point begin = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, ktclient.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    UniqueFd output(out[0]);
    if (spawned != 0) {
        errno = spawned;
        fail("start ktclient -t");
    }
    std::string reply;
    Clock::time_point last = begin;
    const bool read = readToEnd(output.get(), reply, last);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Exchange exchange;
    exchange.ok = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    exchange.bytes = reply.size();
    exchange.seconds = secondsSince(begin, Clock::now());
    exchange.ownCpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return exchange;
}

void report(const char* command, const char* road, int rounds, pid_t client,
            const std::function<Exchange()>& exchange) {
    std::vector<double> times;
    size_t bytes = 0;
    double ownCpu = 0;
    const double clientCpuBefore = cpuSeconds(client);
    for (int round = 0; round < rounds; ++round) {
        const Exchange one = exchange();
        if (!one.ok) {
            std::fprintf(stderr, "%s over %s failed after %zu bytes\n", command, road, one.bytes);
            std::exit(1);
        }
        bytes = one.bytes;
        times.push_back(one.seconds);
        ownCpu += one.ownCpuSeconds;
    }
    const double clientCpu = cpuSeconds(client) - clientCpuBefore;
    std::sort(times.begin(), times.end());
    std::printf("%-18s %-13s %11zu %9.3f %9.3f %9.3f %9.0f %9.0f\n", command, road, bytes,
                times[times.size() / 2], times.front(), times.back(), clientCpu * 1000 / rounds,
                ownCpu * 1000 / rounds);
    std::fflush(stdout);
}

int measure(int rounds, pid_t client, const std::string& ktclient) {
    kt::initPlatformPaths();
    const kt::IPCPaths paths = kt::IPCPaths::fromPlatformValues();
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::printf("%-18s %-13s %11s %9s %9s %9s %9s %9s\n", "", "", "", "", "", "", "CPU ms",
                "CPU ms");
    std::printf("%-18s %-13s %11s %9s %9s %9s %9s %9s\n", "command", "road", "reply bytes",
                "median s", "min s", "max s", "client", "-t");
    for (const char* command : {"GET CLIENT STATE", "LIST"}) {
        report(command, "FIFO pair", rounds, client, [&] { return overPipes(paths, command); });
        report(command, "local socket", rounds, client, [&] { return overSocket(paths, command); });
        report(command, "ktclient -t", rounds, client,
               [&] { return asInvocation(ktclient, command); });
    }
    std::printf("load average after:  %s\n", loadAverage().c_str());
    return 0;
}

std::string ownPath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        fail("readlink /proc/self/exe");
    }
    return std::string(path, static_cast<size_t>(n));
}

// Sets up the sandbox and runs this program inside it with "--measure".
int runInSandbox(int rounds) {
    const std::string script = std::string(KT_SOURCE_DIR) + "/bench/device_cap_client.py";
    const std::string self = ownPath();
    const std::string roundsText = std::to_string(rounds);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), KTCLIENT_PATH,      "--",
                          self.c_str(),       "--measure",    roundsText.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    fail("start bench/device_cap_client.py");
}

int roundsFrom(const char* text) {
    const int rounds = std::atoi(text);
    return rounds > 0 ? rounds : kDefaultRounds;
}

}  // namespace

int main(int argc, char** argv) {
    // Inside the sandbox: --measure ROUNDS CLIENT_PID KTCLIENT.
    if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
        return measure(roundsFrom(argv[2]), static_cast<pid_t>(std::atoi(argv[3])), argv[4]);
    }
    return runInSandbox(argc > 1 ? roundsFrom(argv[1]) : kDefaultRounds);
}
