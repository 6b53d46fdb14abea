// The pipe client against a hand-written peer that plays the running client byte by byte.
#include "control/ipc_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "file_text.h"
#include "foundation/utf8_text.h"
#include "ipc_test_support.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Outcome of one sendIPCRequestViaPipes call plus the wall time it took, so tests can check both
// the reply and how long the client waited or timed out.
struct Result {
    bool ok = false;
    wxString reply;
    wxString error;
    std::chrono::milliseconds took{};
};

// The steady clock times the whole call, so a wall-clock change during a test cannot skew took;
// reply and error are filled through the out parameters.
Result send(const IPCPaths& paths, const wxString& request) {
    Result r;
    const auto begin = Clock::now();
    r.ok = sendIPCRequestViaPipes(paths.requestPipe.c_str(), paths.responsePipe.c_str(), request,
                                  r.reply, r.error);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return r;
}

// Plays the running client: FIFOs, lock file with the lock that says it is alive, and one
// scripted answer to one request.
class FakePeer {
  public:
    // Each peer answers at most one request: the pieces are written in order, each followed by
    // pause, and the write end closes when run returns.
    struct Script {
        std::vector<std::string> pieces;     // written one after the other
        std::chrono::milliseconds pause{0};  // between pieces
        // False makes the peer read the request and never open the response FIFO, staying idle
        // until it is destroyed.
        bool answer = true;
        // Passed as the timeout of the first wait in run, so the request FIFO gets no reader for
        // this long unless the peer is destroyed first.
        std::chrono::milliseconds readerLater{0};  // no reader on the request FIFO this long
    };

    FakePeer(const IPCPaths& paths, Script script) : paths_(paths), script_(std::move(script)) {
        ::mkfifo(paths_.requestPipe.c_str(), 0600);
        ::mkfifo(paths_.responsePipe.c_str(), 0600);
        alive_.reset(::open(paths_.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // Value-initialised, so l_start is 0 and the write lock covers byte 0 only; F_OFD_SETLK
        // ties it to alive_'s open file description, so it lasts while alive_ stays open, for the
        // peer's whole life.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        ::fcntl(alive_.get(), F_OFD_SETLK, &lock);
        // The thread starts last, so run sees the FIFOs, the lock and the script already in place.
        thread_ = std::thread([this] { run(); });
    }
    ~FakePeer() {
        // Signalling first wakes every wait in run that watches the wake fd, including the untimed
        // one of a non-answering peer, so join cannot block for good.
        wake_.signal();
        thread_.join();
    }

    // Copied under the mutex because run writes request_ on the peer thread; empty until the
    // request has been read through to the client's close.
    std::string request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

  private:
    void run() {
        SigpipeBlock noSigpipe;
        // With no second fd and readerLater as the timeout this is an interruptible sleep: Ready
        // means the destructor signalled, so the peer quits without ever opening the request FIFO.
        if (waitForFd(wake_.fd(), POLLIN, -1, static_cast<int>(script_.readerLater.count())) ==
            WaitResult::Ready) {
            return;
        }
        UniqueFd in(::open(paths_.requestPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        std::string got;
        for (;;) {
            // Anything but Ready, whether a wake signal or 10 s without data, ends the peer with
            // no request recorded.
            if (waitForFd(in.get(), POLLIN, wake_.fd(), 10000) != WaitResult::Ready) {
                return;
            }
            char chunk[4096];
            const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
            // A zero read is end of file: the client has closed its write end, so the request is
            // complete.
            if (n == 0) {
                break;
            }
            // A negative read, such as EAGAIN on the non-blocking descriptor, just loops back to
            // waiting.
            if (n > 0) {
                got.append(chunk, static_cast<size_t>(n));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = got;
        }
        if (!script_.answer) {
            // Blocks with no timeout on the wake fd alone, so the client has to give up on its
            // own.
            waitForFd(wake_.fd(), POLLIN, -1, -1);
            return;
        }
        UniqueFd out;
        // A non-blocking write open of a FIFO fails until a reader has it open, so it is retried
        // every 1 ms, about one second in all.
        for (int i = 0; i < 1000 && !out.valid(); ++i) {
            out.reset(::open(paths_.responsePipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            std::this_thread::sleep_for(1ms);
        }
        for (const std::string& piece : script_.pieces) {
            int error = 0;
            // The write error is not checked here; each test judges by what the client received.
            writeAllWithin(out.get(), piece.data(), piece.size(), wake_.fd(), 5000, error);
            std::this_thread::sleep_for(script_.pause);
        }
    }

    const IPCPaths paths_;
    const Script script_;
    // Holds the lock that marks the peer as alive.
    UniqueFd alive_;
    WakeEvent wake_;
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

class IPCClientTest : public ::testing::Test {
  protected:
    // Declared before paths_, so the directory exists when paths_ is initialised from it.
    test::IPCTestDir dir_;
    IPCPaths paths_ = dir_.paths();
};

TEST_F(IPCClientTest, NoRunningClient) {
    const Result r = send(paths_, "LIST");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.error,
        "An existing client is not running. Start the client first so it can be connected to");
}

TEST_F(IPCClientTest, StatFailureOtherThanMissing) {
    // A regular file in the path makes stat fail with ENOTDIR rather than ENOENT, so the client
    // reports the raw errno instead of saying no client runs.
    const std::string file = dir_.path() + "/file";
    std::ofstream(file) << "x";
    IPCPaths paths = paths_;
    paths.requestPipe = file + "/ktclient";
    const Result r = send(paths, "LIST");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "IPC stat failed, error 20 (Not a directory)");
}

TEST_F(IPCClientTest, LeftoverFifosWithoutAClientFailAtOnce) {
    ASSERT_EQ(::mkfifo(paths_.requestPipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(paths_.responsePipe.c_str(), 0600), 0);
    // The lock file exists but no process holds its lock, so the client must fail well within 500
    // ms instead of running its full timeout.
    std::ofstream(paths_.lockFile()) << "";  // a lock file nobody holds: that client is gone
    const Result r = send(paths_, "LIST");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "No response from IPC server");
    EXPECT_LT(r.took, 500ms);
}

TEST_F(IPCClientTest, ReplyIsTheTextBeforeTheTerminator) {
    // The \x01 byte ends the reply and is not part of it; the request arrives at the peer exactly
    // as sent, with nothing appended.
    FakePeer peer(paths_, {{"5.4.9\x01"}});
    const Result r = send(paths_, "VERSION");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply, "5.4.9");
    EXPECT_EQ(peer.request(), "VERSION");
}

// A reply that comes in pieces with pauses between them is waited for, however many pauses.
TEST_F(IPCClientTest, SlowLargeReplyIsReadWhole) {
    FakePeer::Script script;
    std::string whole;
    for (int i = 0; i < 20; ++i) {
        // Twenty 10 KiB pieces, each of a different letter, so a lost or reordered piece changes
        // the text; only the last carries the terminator, and twenty 30 ms pauses spread the reply
        // over at least 600 ms.
        script.pieces.push_back(std::string(10 * 1024, static_cast<char>('a' + i)));
        whole += script.pieces.back();
    }
    script.pieces.back() += '\x01';
    script.pause = 30ms;
    FakePeer peer(paths_, script);
    const Result r = send(paths_, "GET CLIENT STATE");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply.utf8_string(), whole);
}

TEST_F(IPCClientTest, MultiByteCharacterAcrossReads) {
    // The é takes bytes 511 and 512, so the 512-byte first piece ends after its first byte and the
    // 20 ms pause makes the client hold a half character across two reads.
    const std::string text = std::string(511, 'a') + "\xc3\xa9" + std::string(600, 'b');
    FakePeer peer(paths_, {{text.substr(0, 512), text.substr(512) + "\x01"}, 20ms});
    const Result r = send(paths_, "CONFIG_READ_STRING,/k");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply.utf8_string(), text);
}

struct BytesCase {
    const char* name;
    std::string sent;
};

class ReplyBytes : public IPCClientTest, public ::testing::WithParamInterface<BytesCase> {};

// The reply as bytes for the console is what the text reply prints, and UTF-8 comes as it was
// sent.
TEST_P(ReplyBytes, AreWhatTheTextReplyPrints) {
    // Each case is sent twice, first through the overload that fills a std::string, then through
    // send; each scope destroys its peer, joining its thread, before the next peer uses the same
    // paths.
    const std::string& sent = GetParam().sent;
    std::string bytes;
    wxString error;
    {
        FakePeer peer(paths_, {{sent + "\x01"}});
        ASSERT_TRUE(sendIPCRequestViaPipes(paths_.requestPipe.c_str(), paths_.responsePipe.c_str(),
                                           "X", bytes, error))
            << error;
    }
    Result text;
    {
        FakePeer peer(paths_, {{sent + "\x01"}});
        text = send(paths_, "X");
        ASSERT_TRUE(text.ok) << text.error;
    }
    const wxScopedCharBuffer printed = text.reply.utf8_str();
    EXPECT_EQ(bytes, std::string(printed.data(), printed.length()));
    // Byte-for-byte equality is required only for strict UTF-8; for the others the bytes need only
    // match the wxString reply printed as UTF-8.
    if (isStrictUtf8(sent.data(), sent.size())) {
        EXPECT_EQ(bytes, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBytes,
    ::testing::Values(BytesCase{"Ascii", "OK"},
                      BytesCase{"BeyondAscii", "Caf\xC3\xA9 \xF0\x9F\x96\xA8 \x7F\t\x01!"},
                      BytesCase{"LongerThanAPipe", std::string(200 * 1024, 'x') + "\xC3\xA9"},
                      BytesCase{"NotUtf8", "na\xEFve"},
                      BytesCase{"EncodedSurrogate", "a\xED\xA0\x80z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPCClientTest, EndWithoutTerminatorIsABrokenPipe) {
    // The peer closes after these bytes with no \x01, so the client reports an error and gives no
    // partial reply.
    FakePeer peer(paths_, {{"half a rep"}});
    const Result r = send(paths_, "LIST");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Error, IPC pipe was broken before finishing read");
}

TEST_F(IPCClientTest, NoAnswerTimesOutAfterFourSeconds) {
    FakePeer::Script script;
    script.answer = false;
    FakePeer peer(paths_, script);
    const Result r = send(paths_, "LIST");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "IPC client timeout waiting for server...");
    // The lower bound shows the client waited its four seconds; the upper one shows it did not
    // wait much longer.
    EXPECT_GE(r.took, 4000ms);
    EXPECT_LT(r.took, 5000ms);
}

// A live client that is still busy with an earlier request is waited for.
TEST_F(IPCClientTest, BusyLiveClientIsWaitedFor) {
    FakePeer::Script script{{"OK\x01"}};
    // For 300 ms nobody reads the request FIFO while the lock shows the peer alive; took of at
    // least 250 ms proves the client kept trying.
    script.readerLater = 300ms;
    FakePeer peer(paths_, script);
    const Result r = send(paths_, "USE,1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply, "OK");
    EXPECT_GE(r.took, 250ms);
}

TEST_F(IPCClientTest, InvocationsTakeTurns) {
    FakePeer peer(paths_, {{"OK\x01"}});
    UniqueFd lock(::open(paths_.lockFile().c_str(), O_RDONLY | O_CLOEXEC));
    // A flock on the lock file, independent on Linux of the peer's OFD byte lock, makes the client
    // wait for its turn.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        // Closing the descriptor drops the flock after 300 ms, letting the client through.
        lock.reset();
    });
    const Result r = send(paths_, "VERSION");
    release.join();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.took, 250ms);
}

TEST_F(IPCClientTest, RequestTooLongForTheClientIsNotSent) {
    FakePeer::Script script;
    script.answer = false;
    FakePeer peer(paths_, script);
    // The client refuses 65535 bytes with EMSGSIZE before writing any; the peer does not answer in
    // case anything arrives.
    const Result r = send(paths_, wxString(65535, 'x'));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "IPC client write request failed (0 bytes written, 65535 expected), error 90 "
              "(Message too long)");
}

// Another user's FIFO (or a link) at the request path is never written: no server of ours is
// behind it.
TEST_F(IPCClientTest, ForeignRequestPathIsNotWrittenThrough) {
    const std::string victim = dir_.path() + "/victim";
    std::ofstream(victim) << "precious";
    // A symlink at the request path to a regular file: the client must not follow it, so the file
    // keeps its content.
    ASSERT_EQ(::symlink(victim.c_str(), paths_.requestPipe.c_str()), 0);
    Result r = send(paths_, "EXIT");
    EXPECT_EQ(r.error, "No response from IPC server");
    EXPECT_EQ(test::readFile(victim), "precious");

    ASSERT_EQ(::unlink(paths_.requestPipe.c_str()), 0);
    ASSERT_EQ(::mkfifo(paths_.requestPipe.c_str(), 0666), 0);
    // lchown changes the FIFO itself, making it belong to uid 65534.
    ASSERT_EQ(::lchown(paths_.requestPipe.c_str(), 65534, 65534), 0);
    // An open reader would let a write from the client succeed, so the read below shows that none
    // was made.
    UniqueFd listener(::open(paths_.requestPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    r = send(paths_, "USE,1,secret");
    EXPECT_EQ(r.error, "Permission denied reaching the running client: its control channel " +
                           paths_.requestPipe +
                           " belongs to nobody (uid 65534), not to this user or root, and is not "
                           "used");
    char byte;
    // Zero bytes: nothing was written and no writer holds the FIFO open.
    EXPECT_EQ(::read(listener.get(), &byte, 1), 0);
}

// Another user's lock file, held as a running client's turn is, stands for no running client: the
// command neither waits for it nor uses that user's FIFO beside it.
TEST_F(IPCClientTest, ForeignLockFileBesideAForeignFifoIsNoRunningClient) {
    ASSERT_EQ(::mkfifo(paths_.requestPipe.c_str(), 0600), 0);
    ASSERT_EQ(::lchown(paths_.requestPipe.c_str(), 65534, 65534), 0);
    // The lock file also belongs to uid 65534 and is held with flock, yet the client must fail at
    // once with the ownership error rather than wait its turn.
    UniqueFd held(::open(paths_.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::fchown(held.get(), 65534, 65534), 0);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const Result r = send(paths_, "VERSION");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Permission denied reaching the running client: its control channel " +
                           paths_.requestPipe +
                           " belongs to nobody (uid 65534), not to this user or root, and is not "
                           "used");
}

}  // namespace
}  // namespace kt
