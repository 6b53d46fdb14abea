// The FIFO pair and the local socket, end to end in one process: the real pipe client, raw
// writers and socket peers against a PosixIPCServer on private paths.
#include "control/posix_ipc_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>

#include "control/ipc_client.h"
#include "ipc_test_support.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::IPCTestDir;
using test::RecordingInterpreter;

constexpr uid_t kNobody = 65534;

struct Answer {
    bool ok = false;
    wxString reply;
    wxString error;
};

// Runs `body` in a child process as uid and gid 65534 and returns what it printed; empty when
// it did not end within `limit` (it is killed then).
std::string runAsNobody(const std::function<std::string()>& body,
                        std::chrono::seconds limit = 10s) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
        const std::string text = body();
        [[maybe_unused]] const ssize_t ignored = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    UniqueFd reader(out[0]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        test::drainEvents();
        if (waitForFd(reader.get(), POLLIN, -1, 10) == WaitResult::Ready) {
            char chunk[1024];
            const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            text.clear();
            break;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

class PosixIPCServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
        test::drainEvents();
    }

    PosixIPCServer& startServer(IPCServerLimits limits = shortLimits()) {
        server_ = std::make_unique<PosixIPCServer>(nullptr, false, interpreter_.function(),
                                                   dir_.paths(), limits);
        EXPECT_TRUE(server_->start());
        return *server_;
    }

    static IPCServerLimits shortLimits() {
        IPCServerLimits limits;
        limits.requestIdleMs = 300;
        return limits;
    }

    // The pipe client, as a command invocation runs it, while this thread runs the event loop.
    Answer ask(const wxString& request) {
        const IPCPaths paths = dir_.paths();
        Answer answer;
        std::function<Answer()> work = [paths, request] {
            Answer a;
            a.ok = sendIPCRequestViaPipes(paths.requestPipe.c_str(), paths.responsePipe.c_str(),
                                          request, a.reply, a.error);
            return a;
        };
        EXPECT_TRUE(test::runWhilePumping(work, answer, 15s));
        return answer;
    }

    test::SocketExchange askSocket(const std::string& bytes, std::chrono::milliseconds limit = 5s) {
        const std::string path = dir_.paths().socketPath();
        test::SocketExchange result;
        std::function<test::SocketExchange()> work = [path, bytes, limit] {
            return test::socketExchange(path, bytes, limit);
        };
        EXPECT_TRUE(test::runWhilePumping(work, result, limit + 5s));
        return result;
    }

    IPCTestDir dir_;
    RecordingInterpreter interpreter_;
    std::unique_ptr<PosixIPCServer> server_;
};

TEST_F(PosixIPCServerTest, PipeRequestGetsItsReply) {
    startServer();
    const Answer answer = ask("VERSION");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.reply, "REPLY:VERSION");
    EXPECT_EQ(interpreter_.seen(), std::vector<wxString>{"VERSION"});
}

// Replies bigger than the pipe's buffer, with 0x01 bytes inside the text right where a read of
// 512 bytes ends, and multi-byte characters across read boundaries.
TEST_F(PosixIPCServerTest, ReplyOver64KiBIsReadWhole) {
    const wxString wide = wxString::FromUTF8("\xc3\xa9\xe2\x82\xac ");
    wxString big;
    for (int i = 0; big.length() < 200 * 1024; ++i) {
        big += wxString::Format("line %d ", i) + wide;
    }
    big[511] = '\x01';
    big[1023] = '\x01';
    interpreter_.setAnswer([&](IPCServer&, const wxString&) { return IPCReply{big, nullptr}; });
    startServer();
    const Answer answer = ask("GET CLIENT STATE");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.reply.length(), big.length());
    EXPECT_TRUE(answer.reply == big);
}

TEST_F(PosixIPCServerTest, OnlyTheFirstLineOfARequestRuns) {
    startServer();
    std::string reply;
    std::function<bool()> exchange = [&] {
        return test::rawWriteRequest(dir_.paths().requestPipe, "VERSION\nEXIT") &&
               test::rawReadReply(dir_.paths().responsePipe, reply);
    };
    bool ok = false;
    ASSERT_TRUE(test::runWhilePumping(exchange, ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(reply, "REPLY:VERSION\n\x01");
    EXPECT_EQ(ask("LIST").reply, "REPLY:LIST");
    EXPECT_EQ(interpreter_.seen(), (std::vector<wxString>{"VERSION\n", "LIST"}));
}

// A writer that keeps the request FIFO open after its line: the line runs at once and its reply
// comes within the requester's wait, not after the writer's close or the idle limit.
TEST_F(PosixIPCServerTest, WriterThatKeepsThePipeOpenGetsItsReplyPromptly) {
    startServer(IPCServerLimits{});  // the production limits: idle 5 s, reply wait 4 s
    const IPCPaths paths = dir_.paths();
    struct Exchange {
        bool ok = false;
        std::string reply;
        std::chrono::milliseconds took{0};
    };
    std::function<Exchange()> exchange = [paths] {
        Exchange result;
        SigpipeBlock noSigpipe;
        UniqueFd writer(::open(paths.requestPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!writer.valid()) {
            return result;
        }
        const auto begin = std::chrono::steady_clock::now();
        const std::string bytes = "VERSION\nEXIT\n";
        if (::write(writer.get(), bytes.data(), bytes.size()) !=
            static_cast<ssize_t>(bytes.size())) {
            return result;
        }
        result.ok = test::rawReadReply(paths.responsePipe, result.reply, 3s);
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        return result;  // the writer closes only now
    };
    Exchange result;
    ASSERT_TRUE(test::runWhilePumping(exchange, result, 10s));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.reply, "REPLY:VERSION\n\x01");
    EXPECT_LT(result.took, 1500ms);
    EXPECT_EQ(ask("LIST").reply, "REPLY:LIST");
    EXPECT_EQ(interpreter_.seen(), (std::vector<wxString>{"VERSION\n", "LIST"}));
}

TEST_F(PosixIPCServerTest, ConcurrentInvocationsEachGetTheirOwnReply) {
    // A main thread that takes its time widens every window between two invocations.
    interpreter_.setAnswer([](IPCServer&, const wxString& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(request.length() % 3));
        return IPCReply{"REPLY:" + request, nullptr};
    });
    startServer();
    const IPCPaths paths = dir_.paths();
    constexpr int kCount = 20;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kCount; ++i) {
        answers.push_back(std::async(std::launch::async, [paths, i] {
            Answer a;
            a.ok = sendIPCRequestViaPipes(
                paths.requestPipe.c_str(), paths.responsePipe.c_str(),
                i % 2 ? wxString::Format("VERSION %d", i) : wxString::Format("IS SERVICE %d", i),
                a.reply, a.error);
            return a;
        }));
    }
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (auto& a : answers) {
                if (a.wait_for(0ms) != std::future_status::ready) {
                    return false;
                }
            }
            return true;
        },
        30s));
    for (int i = 0; i < kCount; ++i) {
        const Answer a = answers[static_cast<size_t>(i)].get();
        ASSERT_TRUE(a.ok) << i << ": " << a.error;
        EXPECT_EQ(a.reply, i % 2 ? wxString::Format("REPLY:VERSION %d", i)
                                 : wxString::Format("REPLY:IS SERVICE %d", i));
    }
    EXPECT_EQ(interpreter_.seen().size(), static_cast<size_t>(kCount));
}

// A requester that never reads its reply: the reply is dropped and never reaches the next
// invocation, which waits for the client and gets its own.
TEST_F(PosixIPCServerTest, DepartedRequestersReplyNeverReachesTheNextOne) {
    IPCServerLimits limits = shortLimits();
    limits.replyWaitMs = 500;
    startServer(limits);
    ASSERT_TRUE(test::rawWriteRequest(dir_.paths().requestPipe, "IS SERVICE"));
    ASSERT_TRUE(test::pumpUntil([&] { return interpreter_.seen().size() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    const Answer answer = ask("VERSION");
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.reply, "REPLY:VERSION");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

// A reply made before the stop waits for its requester as any reply does, and no longer: one
// whose requester is gone holds the stop for the rest of the reply's wait at most.
TEST_F(PosixIPCServerTest, StopWaitsForADepartedRequesterNoLongerThanAnyReplyWaits) {
    IPCServerLimits limits = shortLimits();
    limits.replyWaitMs = 1000;
    startServer(limits);
    ASSERT_TRUE(test::rawWriteRequest(dir_.paths().requestPipe, "IS SERVICE"));
    ASSERT_TRUE(test::pumpUntil([&] { return interpreter_.seen().size() == 1; }));
    test::drainEvents();
    const auto begin = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// Requests still queued for the main thread when stop comes: stop returns at once, nothing runs
// later, and the waiting invocation hears why instead of waiting out its time.
TEST_F(PosixIPCServerTest, StopReleasesRequestsTheMainThreadNeverSaw) {
    startServer();
    const IPCPaths paths = dir_.paths();
    auto invocation = std::async(std::launch::async, [paths] {
        Answer a;
        a.ok = sendIPCRequestViaPipes(paths.requestPipe.c_str(), paths.responsePipe.c_str(), "LIST",
                                      a.reply, a.error);
        return a;
    });
    auto socketPeer = std::async(std::launch::async, [path = paths.socketPath()] {
        return test::socketExchange(path, "LIST\x04", 3s);
    });
    // Not pumped: both requests wait in the queue, as when shutdown comes first.
    std::this_thread::sleep_for(100ms);
    const auto begin = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    ASSERT_EQ(invocation.wait_for(1s), std::future_status::ready);
    const Answer answer = invocation.get();
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.reply, IPCServer::kShuttingDownReply);
    ASSERT_EQ(socketPeer.wait_for(1s), std::future_status::ready);
    const test::SocketExchange peer = socketPeer.get();
    EXPECT_TRUE(peer.closedByPeer);
    EXPECT_TRUE(peer.reply.empty() || peer.reply == IPCServer::kShuttingDownReply) << peer.reply;
    test::drainEvents();
    EXPECT_TRUE(interpreter_.seen().empty());
}

// The reply of a command that ends the client ("EXIT") reaches its requester even when the stop
// comes before the requester opened the response FIFO.
TEST_F(PosixIPCServerTest, ReplyReachesItsRequesterDuringStop) {
    interpreter_.setAnswer([this](IPCServer&, const wxString&) {
        wxTheApp->CallAfter([this] { server_->stop(); });
        return IPCReply{"OK", nullptr};
    });
    // The requester's wait is long here so that a busy machine cannot end it; what is tested is
    // that the stop does not cut it short.
    IPCServerLimits limits;
    limits.replyWaitMs = 30000;
    startServer(limits);
    const IPCPaths paths = dir_.paths();
    ASSERT_TRUE(test::rawWriteRequest(paths.requestPipe, "EXIT"));
    auto requester = std::async(std::launch::async, [paths] {
        std::this_thread::sleep_for(1s);  // a slow requester: the stop comes first
        std::string reply;
        test::rawReadReply(paths.responsePipe, reply, 30s);
        return reply;
    });
    ASSERT_TRUE(
        test::pumpUntil([&] { return requester.wait_for(0ms) == std::future_status::ready; }, 60s));
    EXPECT_EQ(requester.get(), "OK\x01");
}

TEST_F(PosixIPCServerTest, StillAnswersAfterEveryBadInput) {
    startServer();
    const IPCPaths paths = dir_.paths();
    // A writer that opens and closes without a byte.
    ASSERT_TRUE(test::rawWriteRequest(paths.requestPipe, ""));
    std::this_thread::sleep_for(20ms);
    // A line too long for the FIFO is dropped, not cut and run.
    test::rawWriteRequest(paths.requestPipe, "CONFIG_WRITE_STRING,/k," + std::string(70000, 'x'));
    std::this_thread::sleep_for(20ms);
    // A writer that begins a request and goes silent without closing.
    {
        UniqueFd silent(::open(paths.requestPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(silent.valid());
        ASSERT_EQ(::write(silent.get(), "VERS", 4), 4);
        std::this_thread::sleep_for(600ms);
    }
    // Socket peers: gone before 0x04, silent, too long, not UTF-8.
    EXPECT_TRUE(askSocket("EXIT").closedByPeer);
    const test::SocketExchange silent = askSocket("", 3s);
    EXPECT_TRUE(silent.closedByPeer);
    EXPECT_TRUE(silent.reply.empty());
    EXPECT_TRUE(askSocket(std::string(1024 * 1024 + 10, 'y')).reply.empty());
    // Bytes that are not UTF-8 are refused before anything runs, also those a lenient decoder
    // would take (into a character UTF-8 cannot write back).
    EXPECT_EQ(askSocket("\xff\xfe\x04").reply, IPCServer::kNotUtf8Reply);
    EXPECT_EQ(askSocket("VERSION\xF4\xAB\xAC\xAE\x04").reply, IPCServer::kNotUtf8Reply);

    EXPECT_EQ(ask("VERSION").reply, "REPLY:VERSION");
    EXPECT_EQ(askSocket("VERSION\x04").reply, "REPLY:VERSION");
    EXPECT_EQ(interpreter_.seen(), (std::vector<wxString>{"VERSION", "VERSION"}));
}

TEST_F(PosixIPCServerTest, SocketChannelWithSocat) {
    startServer();
    const std::string command = "printf 'VERSION\\004ignored' | timeout 10 socat - UNIX-CONNECT:" +
                                dir_.paths().socketPath();
    std::string output;
    std::function<std::string()> run = [command] {
        std::string text;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return text;
        }
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            text.append(chunk, n);
        }
        ::pclose(pipe);
        return text;
    };
    ASSERT_TRUE(test::runWhilePumping(run, output, 15s));
    EXPECT_EQ(output, "REPLY:VERSION");
    EXPECT_EQ(interpreter_.seen(), std::vector<wxString>{"VERSION"});
}

TEST_F(PosixIPCServerTest, SocketPeerThatLeavesEarlyRunsNothing) {
    startServer();
    const test::SocketExchange gone = askSocket("EXIT");
    EXPECT_TRUE(gone.closedByPeer);
    EXPECT_TRUE(gone.reply.empty());
    std::this_thread::sleep_for(50ms);
    test::drainEvents();
    EXPECT_TRUE(interpreter_.seen().empty());
}

TEST_F(PosixIPCServerTest, AnotherUsersInvocationIsRefused) {
    startServer();
    const IPCPaths paths = dir_.paths();
    const std::string printed = runAsNobody([paths] {
        wxString reply;
        wxString error;
        const bool ok = sendIPCRequestViaPipes(paths.requestPipe.c_str(),
                                               paths.responsePipe.c_str(), "EXIT", reply, error);
        return std::string(ok ? "ok:" : "failed:") + error.utf8_string();
    });
    EXPECT_EQ(printed,
              "failed:Permission denied reaching the running client: its control "
              "channel " +
                  paths.requestPipe +
                  " belongs to root; run the command as root (for example with sudo)");
    EXPECT_TRUE(interpreter_.seen().empty());
    EXPECT_EQ(ask("VERSION").reply, "REPLY:VERSION");
}

// Even when the file modes were opened up behind the server's back, a peer of another user is
// turned away by its credentials.
TEST_F(PosixIPCServerTest, AnotherUsersSocketPeerIsRefused) {
    CapturedLog log;
    startServer();
    const IPCPaths paths = dir_.paths();
    ASSERT_EQ(::chmod(paths.socketDirectory.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(paths.socketPath().c_str(), 0777), 0);
    const std::string printed = runAsNobody([paths] {
        const test::SocketExchange result =
            test::socketExchange(paths.socketPath(), "EXIT\x04", 3s);
        return std::string(result.connected ? "connected" : "unconnected") +
               (result.closedByPeer ? ",closed:" : ",open:") + result.reply;
    });
    EXPECT_EQ(printed, "connected,closed:");
    EXPECT_TRUE(interpreter_.seen().empty());
    EXPECT_TRUE(log.contains("IPC Server refused a local connection from uid 65534"));
}

TEST_F(PosixIPCServerTest, ManyIdleSocketPeersNeitherHoldStopNorLeak) {
    startServer(IPCServerLimits{});  // the production idle limit: they are still open at stop
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                      dir_.paths().socketPath().c_str());
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_EQ(::send(fd.get(), "VERS", 4, MSG_NOSIGNAL), 4);
        peers.push_back(std::move(fd));
    }
    std::this_thread::sleep_for(200ms);
    const auto begin = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    test::drainEvents();
    EXPECT_TRUE(interpreter_.seen().empty());
}

TEST_F(PosixIPCServerTest, FilesAreOwnerOnlyWhateverTheUmaskAndGoneAfterStop) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
        const mode_t previous = ::umask(mask);
        PosixIPCServer server(nullptr, false, nullptr, dir_.paths(), shortLimits());
        ASSERT_TRUE(server.start());
        EXPECT_EQ(::umask(previous), mask) << "start changed the umask";
        const IPCPaths paths = dir_.paths();
        struct Expected {
            std::string path;
            mode_t mode;
        };
        for (const Expected& e : {Expected{paths.requestPipe, S_IFIFO | 0600},
                                  Expected{paths.responsePipe, S_IFIFO | 0600},
                                  Expected{paths.lockFile(), S_IFREG | 0600},
                                  Expected{paths.socketDirectory, S_IFDIR | 0700},
                                  Expected{paths.socketPath(), S_IFSOCK | 0600}}) {
            struct stat st {};
            ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
            EXPECT_EQ(st.st_mode, e.mode) << e.path << " under umask " << mask;
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        server.stop();
        for (const std::string& path :
             {paths.requestPipe, paths.responsePipe, paths.lockFile(), paths.socketDirectory}) {
            struct stat st {};
            EXPECT_NE(::lstat(path.c_str(), &st), 0) << path << " left behind";
        }
    }
}

TEST_F(PosixIPCServerTest, StartFailsWhenTheRequestFifoCannotBeMade) {
    CapturedLog log;
    IPCPaths paths = dir_.paths();
    paths.requestPipe = dir_.path() + "/missing/ktclient";
    PosixIPCServer server(nullptr, false, nullptr, paths, shortLimits());
    EXPECT_FALSE(server.start());
    server.stop();
    EXPECT_TRUE(log.contains("IPC Server (mknod server pipe " + paths.requestPipe +
                             ") failed, error 2 (No such file or directory)"));
    EXPECT_EQ(server.startFailure(), "its control channel " + paths.requestPipe +
                                         " cannot be made, error 2 (No such file or directory)");
}

TEST_F(PosixIPCServerTest, StartFailsAndCleansUpWhenTheResponseFifoCannotBeMade) {
    CapturedLog log;
    IPCPaths paths = dir_.paths();
    paths.responsePipe = dir_.path() + "/missing/ktclient_response";
    PosixIPCServer server(nullptr, false, nullptr, paths, shortLimits());
    EXPECT_FALSE(server.start());
    server.stop();
    EXPECT_TRUE(log.contains("IPC Server (mknod server response pipe " + paths.responsePipe +
                             ") failed, error 2 (No such file or directory)"));
    EXPECT_EQ(server.startFailure(), "its control channel " + paths.responsePipe +
                                         " cannot be made, error 2 (No such file or directory)");
    struct stat st {};
    EXPECT_NE(::lstat(paths.requestPipe.c_str(), &st), 0);
}

// The socket is a control channel too: when it cannot be made the start fails, says why, and
// leaves no FIFO behind.
TEST_F(PosixIPCServerTest, SocketThatCannotBeMadeEndsTheStart) {
    CapturedLog log;
    IPCPaths paths = dir_.paths();
    paths.socketDirectory = dir_.path() + "/" + std::string(110, 'd');
    PosixIPCServer server(nullptr, false, interpreter_.function(), paths, shortLimits());
    EXPECT_FALSE(server.start());
    server.stop();
    EXPECT_EQ(server.startFailure(), "its control channel " + paths.socketPath() +
                                         " cannot be made, error 36 (File name too long)");
    EXPECT_TRUE(
        log.contains("IPC Server bind AF_LOCAL socket failed, error 36 (File name too long)"));
    struct stat st {};
    EXPECT_NE(::lstat(paths.requestPipe.c_str(), &st), 0);
    EXPECT_NE(::lstat(paths.responsePipe.c_str(), &st), 0);
    EXPECT_NE(::lstat(paths.lockFile().c_str(), &st), 0);
}

}  // namespace
}  // namespace kt
