// The TLS transport against real peers on 127.0.0.1: `openssl s_server` for the handshake,
// verification and client certificates, and a Python ssl peer (support/tls_peer.py) for data,
// stalls and closes. The PKI is made fresh by support/make_test_pki.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/app_events.h"
#include "foundation/records/waiting_requests.h"
#include "foundation/translation.h"
#include "foundation/utf8_text.h"
#include "link/ssl_client_cert.h"
#include "link/ssl_password.h"
#include "link/tcp_transport.h"
#include "support/fake_application.h"
#include "support/link_test_support.h"
#include "support/renegotiating_tls_server.h"
#include "wx_test_environment.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::FakeLinkApplication;
using test::LinkLogCapture;
using Clock = std::chrono::steady_clock;

// Stays empty until SetUpTestSuite creates the directory, so `pki` paths are only meaningful
// inside tests.
std::string pkiDir;  // made once for the suite

std::string pki(const std::string& name) {
    return pkiDir + "/" + name;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of certificate and key in one file, at a path of its own (the password cache is keyed
// by path).
std::string combinedPem(const std::string& keyName) {
    // The static counter gives every call a new file, across the whole suite. A password cached
    // for one path is therefore never reused for another test's file.
    static int serial = 0;
    const std::string path = pki("combined-" + std::to_string(++serial) + ".pem");
    // Certificate first, then key, concatenated into one PEM file.
    std::ofstream(path, std::ios::binary) << slurp(pki("client.crt")) << slurp(pki(keyName));
    return path;
}

// `openssl s_server` on a free port; it lives while its standard input stays open.
struct SServer {
    explicit SServer(bool requireClientCert, int accepts = 1) {
        // Port 0 lets the system choose a free port. `-naccept` limits how many connections the
        // server takes, so tests that connect twice pass a larger count.
        std::vector<std::string> argv = {"openssl",  "s_server",
                                         "-accept",  "127.0.0.1:0",
                                         "-cert",    pki("server.crt"),
                                         "-key",     pki("server.key"),
                                         "-naccept", std::to_string(accepts)};
        if (requireClientCert) {
            // With `-Verify 1` the server demands a client certificate that verifies against the
            // suite's CA.
            argv.insert(argv.end(), {"-Verify", "1", "-CAfile", pki("ca.crt")});
        }
        process = std::make_unique<test::ChildProcess>(argv);
        std::string line;
        // The chosen port is read after the last colon of the ACCEPT line. If no such line appears
        // within 10 s, `port` stays 0, which the tests reject with ASSERT_GT.
        if (process->waitForLine("ACCEPT", 10000, &line)) {
            port = std::stoi(line.substr(line.rfind(':') + 1));
        }
    }
    std::unique_ptr<test::ChildProcess> process;
    int port = 0;
};

// The Python peer of support/tls_peer.py.
struct PythonPeer {
    explicit PythonPeer(const std::string& mode, int seconds = 60) {
        process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", test::linkSupportDir() + "/tls_peer.py", mode, "--cert",
            pki("server.crt"), "--key", pki("server.key"), "--seconds", std::to_string(seconds)});
        std::string line;
        // The peer prints "PORT " and the number, so `substr(5)` starts at the number. As with
        // SServer, 0 means it never reported.
        if (process->waitForLine("PORT ", 10000, &line)) {
            port = std::stoi(line.substr(5));
        }
    }
    std::unique_ptr<test::ChildProcess> process;
    int port = 0;
};

// Answers ID_GET_SSL_PASSWORD on the main thread while it lives.
struct PasswordResponder {
    explicit PasswordResponder(std::vector<std::string> answers, bool console = false)
        : answers(std::move(answers)), console(console) {
        // The handler is bound to the application object for thread events with this id only. The
        // destructor unbinds it, so a later test never reaches a stale responder.
        wxTheApp->Bind(wxEVT_THREAD, &PasswordResponder::handle, this, ID_GET_SSL_PASSWORD);
    }
    ~PasswordResponder() {
        wxTheApp->Unbind(wxEVT_THREAD, &PasswordResponder::handle, this, ID_GET_SSL_PASSWORD);
    }
    // In console mode the request goes to the real `answerSslPasswordRequest`. Otherwise it
    // records the prompt and answers with the entry for this request, repeating the last entry
    // once the list runs out. With {"wrong", "secret"}, request 1 uses index 0 and request 2 uses
    // min(1, 1) = 1. With {"wrong"}, every request uses index 0.
    void handle(wxThreadEvent& event) {
        ++requests;
        if (console) {
            answerSslPasswordRequest(event);
            return;
        }
        GetPasswordPayload payload;
        // If the payload cannot be read, the ASSERT returns from `handle` without completing the
        // exchange.
        ASSERT_TRUE(readPayload(event, payload));
        prompt = payload.prompt;
        const size_t index = std::min<size_t>(requests - 1, answers.size() - 1);
        payload.exchange->complete(wxString::FromUTF8(answers[index]));
    }
    std::vector<std::string> answers;
    bool console;
    size_t requests = 0;
    wxString prompt;
};

class TlsTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // `mkdtemp` replaces the X characters in the buffer itself, so `pattern` then holds the
        // new directory's name.
        char pattern[] = "/tmp/kt-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        pkiDir = pattern;
        std::string output;
        // The script writes the CA, server, client and other-CA files into that directory. Every
        // test depends on them, so a failure here stops the suite setup.
        ASSERT_EQ(test::runWithInput({"bash", test::linkSupportDir() + "/make_test_pki.sh", pkiDir},
                                     "", output),
                  0)
            << output;
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(pkiDir, ignored);
    }

    TlsTransportTest() {
        // Connection id 5 appears in the log lines checked below. The suite's CA is the default,
        // and individual tests override it.
        state.connectionId = 5;
        app.set("/General/SSLCAFile", wxString::FromUTF8(pki("ca.crt")));
    }

    // Descriptor -1 means `connect()` opens the socket, and true selects TLS, as against the plain
    // suite's false.
    std::unique_ptr<TCPTransport> transport(int port) {
        auto t = std::make_unique<TCPTransport>(-1, app, "127.0.0.1", port, true);
        t->attachConnection(&state);
        return t;
    }

    // Connects on a worker thread while the main thread answers events, as in the client.
    static wxString connectPumping(TCPTransport& t) {
        // `connect` runs on a worker thread while this thread drains events. Password requests are
        // delivered as events, and PasswordResponder answers them only when they are drained.
        auto result = std::async(std::launch::async, [&] { return t.connect(); });
        const auto deadline = Clock::now() + 30s;
        while (result.wait_for(5ms) != std::future_status::ready && Clock::now() < deadline) {
            test::drainEvents();
        }
        // After 30 s, closing the transport forces `connect` to return, so `get` below can finish.
        if (result.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "connect still running after 30 s";
            t.close();
        }
        return result.get();
    }

    std::string portText(int port) { return "127.0.0.1:" + std::to_string(port); }

    FakeLinkApplication app;
    ConnectionLinkState state;
    LinkLogCapture log;
};

// ---- verification ------------------------------------------------------------------------------

TEST_F(TlsTransportTest, GoodCaConnectsAndDescribesThePeerOnOneLine) {
    SServer server(false);
    ASSERT_GT(server.port, 0);
    auto t = transport(server.port);
    // There is no peer description before a handshake.
    EXPECT_EQ(t->getSSLPeerInfo(), "");
    ASSERT_EQ(connectPumping(*t), "");
    const std::string info = t->getSSLPeerInfo().utf8_string();
    EXPECT_NE(info.find("CN=127.0.0.1"), std::string::npos) << info;
    EXPECT_NE(info.find("ktclient test CA"), std::string::npos) << info;
    // The description must be a single line: no tab, carriage return or newline.
    EXPECT_EQ(info.find_first_of("\t\r\n"), std::string::npos);
    EXPECT_EQ(t->getPeerIPAsString(), "127.0.0.1");
    t->close();
    t->freeSSL();
    // After `freeSSL` the description is empty again.
    EXPECT_EQ(t->getSSLPeerInfo(), "");
}

TEST_F(TlsTransportTest, WrongCaFailsTheHandshake) {
    SServer server(false);
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("other-ca.crt")));
    auto t = transport(server.port);
    const std::string error = connectPumping(*t).utf8_string();
    // `rfind(prefix, 0) == 0` checks that the error starts with the prefix. Only the text up to
    // the library's own wording is fixed.
    EXPECT_EQ(error.rfind("Error -0x2700 during SSL handshake when connecting to " +
                              portText(server.port) + ", X509 - ",
                          0),
              0u)
        << error;
}

TEST_F(TlsTransportTest, CaSettingProblemsFailBeforeAnyConnect) {
    test::Listener listener;
    const std::string where = portText(listener.port);
    struct Case {
        const char* name;
        std::string caFile;
        std::string prefix;
        std::string suffix;
    };
    // The three cases cover an empty setting, a path that does not exist, and a file holding a key
    // instead of a certificate.
    const Case cases[] = {
        {"no CA file set", "",
         "You must specify the SSLCAFile in the settings when connecting to " + where +
             ". In the client right click USB Hubs->Advanced Settings->Certificate Authority File",
         ""},
        {"unreadable CA file", pki("missing.crt"),
         "Error -0x3e00 loading CA certificate when connecting to " + where + ", ",
         ". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File"},
        {"CA file without a certificate", pki("client.key"),
         "Error -0x2180 loading CA certificate when connecting to " + where + ", ",
         ". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.set("/General/SSLCAFile", wxString::FromUTF8(c.caFile));
        auto t = transport(listener.port);
        const std::string error = connectPumping(*t).utf8_string();
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        // An ends-with check. The empty suffix of the first case always matches.
        EXPECT_TRUE(error.size() >= c.suffix.size() &&
                    error.compare(error.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
            << error;
        // The listener never receives a connection, which proves the CA check happens before any
        // TCP connect.
        EXPECT_LT(listener.accept(200), 0) << "no connection may be attempted";
    }
}

// ---- client certificates -----------------------------------------------------------------------

TEST(SslClientCertSelection, PrefixMustStartAnEntryAndPlainEntryIsTheFallback) {
    LinkLogCapture log;
    const std::string list = "127.0.0.2:17601|/a.pem,/default.pem,127.0.0.3:17601|/b.pem";
    struct Case {
        std::string value;
        const char* host;
        int port;
        const char* expected;  // nullptr: no usable entry
    };
    const Case cases[] = {
        {list, "127.0.0.3", 17601, "/b.pem"},
        {list, "127.0.0.4", 17601, "/default.pem"},
        {list, "127.0.0.3", 17602, "/default.pem"},
        {"x127.0.0.3:17601|/x.pem,/d.pem", "127.0.0.3", 17601, "/d.pem"},
        {"x127.0.0.3:17601|/x.pem,127.0.0.3:17601|/b.pem", "127.0.0.3", 17601, "/b.pem"},
        {"127.0.0.2:17601|/a.pem", "127.0.0.3", 17601, nullptr},
        {"127.0.0.3:17601|,/d.pem", "127.0.0.3", 17601, nullptr},
        // Bytes that are not UTF-8 come back as they are; the log reads them as ISO-8859-1.
        {"127.0.0.3:17601|/r\xE9seau.pem,/d.pem", "127.0.0.3", 17601, "/r\xE9seau.pem"},
        {"/caf\xC3\xA9.pem", "127.0.0.3", 17601, "/caf\xC3\xA9.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " for " + c.host);
        log.clear();
        std::string path;
        // Returns whether an entry was usable and writes its path to `path`.
        const bool chosen = selectAppropriateSSLClientCert(c.value, c.host, c.port, path);
        EXPECT_EQ(chosen, c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_EQ(path, c.expected);
            // The expected log line uses the path as `decodeUtf8OrLatin1` reads it, converted back
            // to UTF-8.
            const std::string shown =
                decodeUtf8OrLatin1(c.expected, std::strlen(c.expected)).utf8_string();
            EXPECT_EQ(log.lines(), std::vector<std::string>{"M: Using ClientSSLCert at " + shown});
        }
    }
}

TEST_F(TlsTransportTest, NoMatchingClientCertificateEntryFailsBeforeAnyConnect) {
    test::Listener listener;
    // The only entry names another host and there is no fallback. `connect` must fail with the
    // setting's own text and never reach the listener.
    const wxString value = wxString::Format("127.0.0.2:%d|/a.pem", listener.port);
    app.set("/General/SSLClientCert", value);
    auto t = transport(listener.port);
    EXPECT_EQ(connectPumping(*t), "Invalid SSLClientCert path " + value);
    EXPECT_LT(listener.accept(200), 0);
}

TEST_F(TlsTransportTest, ServerThatRequiresAClientCertificateGetsTheChosenOne) {
    // A count of 2 accepts lets the server take both the attempt without a certificate and the one
    // with it.
    SServer server(true, 2);
    ASSERT_GT(server.port, 0);
    auto without = transport(server.port);
    const std::string error = connectPumping(*without).utf8_string();
    EXPECT_EQ(error.rfind("Error -0x", 0), 0u) << error;
    EXPECT_NE(error.find("during SSL handshake when connecting to " + portText(server.port)),
              std::string::npos)
        << error;
    without->close();

    const std::string pem = combinedPem("client.key");
    app.set("/General/SSLClientCert", wxString::Format("127.0.0.9:%d|/nothing.pem,127.0.0.1:%d|%s",
                                                       server.port, server.port, pem));
    auto with = transport(server.port);
    log.clear();
    ASSERT_EQ(connectPumping(*with), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"M: Using ClientSSLCert at " + pem});
    // The server prints the subject of the certificate it received, which proves the chosen
    // certificate was actually sent.
    EXPECT_TRUE(server.process->waitForLine("CN = ktclient-test-client", 5000));
}

// A configuration line that is not UTF-8 keeps its bytes: the CA file and the client certificate
// it names are opened by those bytes, not by the UTF-8 spelling of their ISO-8859-1 text.
TEST_F(TlsTransportTest, FilesNamedInBytesThatAreNotUtf8AreOpenedByThoseBytes) {
    SServer server(true, 2);
    ASSERT_GT(server.port, 0);
    // These file names contain a byte that is not valid UTF-8. `setBytes` stores the settings as
    // raw bytes.
    const std::string ca = pki("r\xE9seau-ca.crt");
    const std::string pem = pki("r\xE9seau-client.pem");
    std::ofstream(ca, std::ios::binary) << slurp(pki("ca.crt"));
    std::ofstream(pem, std::ios::binary) << slurp(combinedPem("client.key"));
    app.setBytes("/General/SSLCAFile", ca);
    app.setBytes("/General/SSLClientCert", "127.0.0.1:" + std::to_string(server.port) + "|" + pem);
    auto t = transport(server.port);
    ASSERT_EQ(connectPumping(*t), "");
    // The log shows the name's ISO-8859-1 reading as UTF-8, while the files themselves were opened
    // by their raw bytes.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"M: Using ClientSSLCert at " + pkiDir +
                                                    "/r\xC3\xA9seau-client.pem"});
    EXPECT_TRUE(server.process->waitForLine("CN = ktclient-test-client", 5000));
}

// `requests` is the number of prompts expected. `requiredLines` and `invalidLines` are how many
// times each log line must appear.
struct PasswordCase {
    const char* name;
    std::vector<std::string> answers;
    bool console;
    size_t requests;
    const char* outcome;  // "" success; else the error text with %s for the path
    size_t requiredLines, invalidLines;
};

TEST_F(TlsTransportTest, KeyPasswordIsAskedForAtMostThreeTimes) {
    SServer server(true, 8);
    ASSERT_GT(server.port, 0);
    // 64 bytes is one more than the 63-byte case that is still tried as a password. The table
    // shows the longer answer being treated as no answer at all.
    const std::string tooLong(64, 's');
    const PasswordCase cases[] = {
        {"right at once", {"secret"}, false, 1, "", 1, 0},
        {"wrong, then right", {"wrong", "secret"}, false, 2, "", 1, 1},
        {"always wrong",
         {"wrong"},
         false,
         3,
         "Error: Password incorrect for client certificate %s",
         1,
         3},
        {"63 bytes are used",
         {std::string(63, 's')},
         false,
         3,
         "Error: Password incorrect for client certificate %s",
         1,
         3},
        {"64 bytes are not",
         {tooLong},
         false,
         3,
         "Error, password required for certificate %s, but none provided",
         4,
         0},
        {"the console build's answer",
         {},
         true,
         3,
         "Error, password required for certificate %s, but none provided",
         4,
         0},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // A fresh path for each case, so a password cached in an earlier case never applies.
        const std::string pem = combinedPem("client-encrypted.key");
        app.set("/General/SSLClientCert", wxString::FromUTF8(pem));
        PasswordResponder responder(c.answers, c.console);
        auto t = transport(server.port);
        const wxString result = connectPumping(*t);
        EXPECT_EQ(result, wxString::Format(c.outcome, pem));
        EXPECT_EQ(responder.requests, c.requests);
        if (!c.console) {
            EXPECT_EQ(responder.prompt, translateString("GET_SSL_PASSWORD"));
        }
        // Counts each kind of log line across the whole connect.
        size_t required = 0, invalid = 0, noGui = 0;
        for (const auto& line : log.lines()) {
            required += line == "M: Password is required for Client Certificate " + pem;
            invalid += line == "M: Invalid password for Client Certificate " + pem;
            noGui += line == "M: Unable to get password with no GUI";
            // No log line may contain the password.
            EXPECT_EQ(line.find("secret"), std::string::npos) << "a password was logged";
        }
        EXPECT_EQ(required, c.requiredLines);
        EXPECT_EQ(invalid, c.invalidLines);
        // Only the console case logs the no-GUI line, once for each of its three requests.
        EXPECT_EQ(noGui, c.console ? 3u : 0u);
        t->close();

        // After a success, the next connect must reuse the cached password without asking. Its
        // responder's answer would fail, and its request count must stay 0.
        if (result.empty()) {  // the accepted password is used first next time, without asking
            PasswordResponder again({"not asked"});
            auto second = transport(server.port);
            EXPECT_EQ(connectPumping(*second), "");
            EXPECT_EQ(again.requests, 0u);
            second->close();
        }
    }
}

TEST_F(TlsTransportTest, CloseEndsAWaitForTheKeyPassword) {
    // No PasswordResponder is bound and no events are drained here, so the password request is
    // never answered.
    app.set("/General/SSLClientCert", wxString::FromUTF8(combinedPem("client-encrypted.key")));
    test::Listener listener;
    auto t = transport(listener.port);
    // Nobody answers: the request stays queued, as when the main thread is busy.
    auto result = std::async(std::launch::async, [&] { return t->connect(); });
    // After 300 ms `connect` is still waiting for the password.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    t->close();
    // `close` must release that wait within 5 s and turn it into an error.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get().empty());
    // Draining afterwards delivers the old request once the exchange is already cancelled.
    test::drainEvents();  // the stale request finds its exchange cancelled
}

// ---- handed-in sockets
// ---------------------------------------------------------------------------

TEST_F(TlsTransportTest, HandedInSocketIsSetUpAtOnceAndAFailedOneIsClosed) {
    // Two accepts: one for the socket that succeeds, one for the socket that fails.
    SServer server(false, 2);
    ASSERT_GT(server.port, 0);
    const int good = test::connectLoopback(server.port);
    ASSERT_GE(good, 0);
    // Passing a connected descriptor makes the constructor do the handshake at once, so
    // `setupFailed` can be checked immediately.
    TCPTransport accepted(good, app, "127.0.0.1", server.port, true);
    EXPECT_FALSE(accepted.setupFailed());
    EXPECT_FALSE(accepted.isClosed());
    EXPECT_NE(accepted.getSSLPeerInfo(), "");
    accepted.close();
    accepted.freeSSL();
    // F_GETFD fails on a descriptor that is no longer open.
    EXPECT_EQ(::fcntl(good, F_GETFD), -1) << "freeSSL closes the handed-in descriptor";

    // With a CA that does not match, the second handed-in socket fails its handshake inside the
    // constructor.
    app.set("/General/SSLCAFile", wxString::FromUTF8(pki("other-ca.crt")));
    log.clear();
    const int bad = test::connectLoopback(server.port);
    ASSERT_GE(bad, 0);
    TCPTransport refused(bad, app, "127.0.0.1", server.port, true);
    EXPECT_TRUE(refused.setupFailed());
    EXPECT_EQ(::fcntl(bad, F_GETFD), -1) << "a failed peer's socket is closed at once";
    // The reason is the owner's to log (the listener limits how often).
    EXPECT_TRUE(log.lines().empty());
    const std::string error = refused.setupError().utf8_string();
    // Handed-in sockets prefix their error with "Reverse SSL".
    EXPECT_EQ(error.rfind("Reverse SSL Error -0x2700 during SSL handshake when connecting to " +
                              portText(server.port) + ", ",
                          0),
              0u)
        << error;
    EXPECT_EQ(accepted.setupError(), "");
    char byte;
    // After a failed setup, `sslRecv` and `sslSend` return 0 or less, and `connect` reports an
    // error.
    EXPECT_LE(refused.sslRecv(&byte, 1), 0);
    EXPECT_LE(refused.sslSend("x", 1), 0);
    EXPECT_NE(refused.connect(), "");
}

// ---- data, stalls and closes
// ---------------------------------------------------------------------

std::string payloadFor(int i) {
    // The size is i*7919 mod 20000, for example 3757 for i = 3 and 0 for i = 0. Every third
    // message is all 'k', which compresses; the others are random bytes seeded by `i`. The
    // receiver calls this again to rebuild the expected payload.
    const size_t size = static_cast<size_t>(i * 7919) % 20000;
    std::string s(size, '\0');
    std::mt19937 random(static_cast<unsigned>(i));
    for (auto& c : s) {
        c = i % 3 == 0 ? 'k' : static_cast<char>(random());
    }
    return s;
}

TEST_F(TlsTransportTest, ReaderAndSenderShareOneSessionAtOnce) {
    // The echo peer sends every frame back, so the sender and receiver threads use one session at
    // the same time.
    PythonPeer peer("echo");
    ASSERT_GT(peer.port, 0);
    auto t = transport(peer.port);
    ASSERT_EQ(connectPumping(*t), "");

    constexpr int kMessages = 1500;
    // `stop` lets the timeout path end the sender's loop as well as closing the transport.
    std::atomic<bool> stop{false};
    auto sender = std::async(std::launch::async, [&] {
        GrowableBuffer frame;
        for (int i = 0; i < kMessages && !stop; ++i) {
            const std::string payload = payloadFor(i);
            Message m = Message::create(MSG_SEND_TEXT, static_cast<uint32_t>(payload.size()));
            std::memcpy(m.payload(), payload.data(), payload.size());
            m.setRequestTag(static_cast<uint64_t>(i));
            if (!t->sendMsg(m, frame)) {
                return i;
            }
        }
        return kMessages;
    });
    auto receiver = std::async(std::launch::async, [&] {
        for (int i = 0; i < kMessages; ++i) {
            Message m = t->readMsg();
            // Messages must come back in order: an empty message, a wrong tag or a different
            // payload returns the index of the first one that fails.
            if (m.empty() || m.requestTag() != static_cast<uint64_t>(i) ||
                std::string(reinterpret_cast<const char*>(m.payload()), m.payloadLength()) !=
                    payloadFor(i)) {
                return i;
            }
        }
        return kMessages;
    });
    auto unblock = [&] {
        stop = true;
        t->close();
    };
    // Only the receiver gets the 60 s limit. The sender finishes before the receiver can, or is
    // ended by `unblock`.
    if (receiver.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "receiver still running after 60 s";
        unblock();
    }
    EXPECT_EQ(receiver.get(), kMessages);
    EXPECT_EQ(sender.get(), kMessages);
    t->close();
    t->freeSSL();
    EXPECT_TRUE(log.lines().empty());
}

// The writer is blocked in the middle of a record (the server stopped reading) when the reader
// answers the server's renegotiation request; the answer must neither send the writer's record a
// second time nor let it go missing. The server checks that every frame arrives once, in order.
TEST_F(TlsTransportTest, ReaderAnsweringTheServerNeverRepeatsOrLosesTheWritersRecord) {
    test::RenegotiatingTlsServer server(pki("server.crt"), pki("server.key"));
    ASSERT_GT(server.port(), 0);
    constexpr int kMessages = 240;
    constexpr uint32_t kPayload = 60000;
    // Returns -1 if no client arrives within 10 s, -2 if a renegotiation request cannot be sent,
    // or otherwise how many frames arrived whole and in order.
    auto serving = std::async(std::launch::async, [&] {
        if (!server.accept(10000)) {
            return -1;
        }
        std::vector<unsigned char> stream;
        std::vector<unsigned char> chunk(1 << 16);
        // Collects up to `wanted` bytes into `stream`. It stops early when a read brings nothing
        // within the server's wait, or when the session ends.
        auto readUpTo = [&](size_t wanted) {
            size_t got = 0;
            while (got < wanted) {
                const int n = server.read(chunk.data(), chunk.size());
                if (n <= 0) {
                    break;
                }
                stream.insert(stream.end(), chunk.begin(), chunk.begin() + n);
                got += static_cast<size_t>(n);
            }
        };
        // Reads four bytes in host order through `memcpy`, so the position in the buffer needs no
        // alignment.
        auto le32 = [](const unsigned char* p) {
            uint32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        int next = 0;
        size_t at = 0;
        const auto deadline = Clock::now() + 40s;
        // Each round lets the client's writer block, gives it a little room so it is likely
        // partway through a record, then requests renegotiation. The client's reader answers that
        // request, and the server then reads freely and checks the frames.
        while (next < kMessages && Clock::now() < deadline) {
            std::this_thread::sleep_for(30ms);  // the client's buffers fill, its writer waits
            readUpTo(64 << 10);                 // a little room, less than the writer waits for
            std::this_thread::sleep_for(5ms);
            if (!server.requestRenegotiation()) {
                return -2;
            }
            readUpTo(1 << 20);
            // Frames: u32 compressed size (0: raw), u32 size, then the message (tag at 17).
            while (stream.size() - at >= 8 + 33) {
                const unsigned char* frame = stream.data() + at;
                // The payload is random, so the frame must be raw (0) with size 33 + 60000 =
                // 60033. Any other value means bytes were repeated or lost.
                if (le32(frame) != 0 || le32(frame + 4) != 33 + kPayload) {
                    return next;  // out of step: a record was repeated or lost
                }
                if (stream.size() - at < 8 + 33 + kPayload) {
                    break;
                }
                uint64_t tag = 0;
                // The request tag sits 17 bytes into the header and must equal the frame's index.
                std::memcpy(&tag, frame + 8 + 17, sizeof tag);
                if (tag != static_cast<uint64_t>(next)) {
                    return next;
                }
                ++next;
                at += 8 + 33 + kPayload;
            }
        }
        return next;
    });

    auto t = transport(server.port());
    ASSERT_EQ(connectPumping(*t), "");
    // The reader runs so that the client receives the server's requests and answers them. Once
    // `close` is called it must end with an empty message.
    auto reading = std::async(std::launch::async, [&] { return t->readMsg().empty(); });
    auto sending = std::async(std::launch::async, [&] {
        GrowableBuffer frame;
        // Seed 11 gives random payloads, which stay uncompressed and so match the raw frame check
        // above.
        std::mt19937 random(11);
        std::string payload(kPayload, '\0');
        for (int i = 0; i < kMessages; ++i) {
            for (auto& c : payload) {
                c = static_cast<char>(random());
            }
            Message m = Message::create(MSG_SEND_TEXT, kPayload);
            std::memcpy(m.payload(), payload.data(), payload.size());
            m.setRequestTag(static_cast<uint64_t>(i));
            if (!t->sendMsg(m, frame)) {
                return i;
            }
        }
        return kMessages;
    });
    // Whatever the server returns, the transport is closed afterwards so the reader and sender
    // threads end.
    if (serving.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "server still reading after 60 s";
    }
    t->close();
    EXPECT_EQ(serving.get(), kMessages);
    EXPECT_EQ(sending.get(), kMessages);
    EXPECT_TRUE(reading.get());
    t->freeSSL();
}

TEST_F(TlsTransportTest, CloseUnblocksABlockedReaderAndSender) {
    // The sink peer takes no data, so once the buffers fill, the 30 MiB send below blocks.
    PythonPeer peer("sink");
    ASSERT_GT(peer.port, 0);
    auto t = transport(peer.port);
    ASSERT_EQ(connectPumping(*t), "");
    auto reading = std::async(std::launch::async, [&] { return t->readMsg().empty(); });
    std::string payload(30 << 20, '\0');
    std::mt19937 random(9);
    for (auto& c : payload) {
        c = static_cast<char>(random());
    }
    Message big = Message::create(MSG_REMOTE_EXEC_REQUEST, static_cast<uint32_t>(payload.size()));
    std::memcpy(big.payload(), payload.data(), payload.size());
    auto sending = std::async(std::launch::async, [&] {
        GrowableBuffer frame;
        return t->sendMsg(big, frame);
    });
    // The sender must still be blocked after 800 ms, and the reader too, before `close` is tested.
    EXPECT_EQ(sending.wait_for(800ms), std::future_status::timeout);
    EXPECT_EQ(reading.wait_for(1ms), std::future_status::timeout);

    const auto start = Clock::now();
    t->close();
    // Stopping the peer process ends the connection from the other side, so a thread that `close`
    // failed to free still returns.
    auto unblock = [&] { peer.process->stop(); };
    if (reading.wait_for(3s) != std::future_status::ready) {
        ADD_FAILURE() << "reader still blocked";
        unblock();
    }
    if (sending.wait_for(3s) != std::future_status::ready) {
        ADD_FAILURE() << "sender still blocked";
        unblock();
    }
    EXPECT_TRUE(reading.get());
    EXPECT_FALSE(sending.get());
    // The 2 s bound shows `close` did the unblocking, not the 3 s fallback.
    EXPECT_LT(Clock::now() - start, 2s);
    t->freeSSL();
}

TEST_F(TlsTransportTest, PeerThatClosesEndsReadingGracefully) {
    PythonPeer peer("close");
    ASSERT_GT(peer.port, 0);
    auto t = transport(peer.port);
    ASSERT_EQ(connectPumping(*t), "");
    // The peer closes right after the handshake, so the read ends empty and the log names
    // connection 5 as gracefully disconnected.
    EXPECT_TRUE(t->readMsg().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"M: Connection 5 remotely disconnected gracefully (rx)"});
    t->close();
}

TEST_F(TlsTransportTest, HandshakeEndsOnCloseAndWithinItsTimeLimit) {
    // The silent peer never completes the handshake. The trickle peer sends one byte each second,
    // as the comment below says.
    PythonPeer silent("silent");
    PythonPeer trickle("trickle");
    ASSERT_GT(silent.port, 0);
    ASSERT_GT(trickle.port, 0);
    auto closed = transport(silent.port);
    auto slow = transport(trickle.port);
    const auto start = Clock::now();
    auto closedResult = std::async(std::launch::async, [&] { return closed->connect(); });
    auto slowResult = std::async(std::launch::async, [&] { return slow->connect(); });

    std::this_thread::sleep_for(300ms);
    // Closing the transport must end its stalled handshake within 2 s, with a handshake error.
    closed->close();
    ASSERT_EQ(closedResult.wait_for(2s), std::future_status::ready);
    EXPECT_NE(closedResult.get().Find("during SSL handshake when connecting to"), wxNOT_FOUND);

    // A peer that sends a byte every second never trips the 5 s read timeout.
    ASSERT_EQ(slowResult.wait_for(20s), std::future_status::ready);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(
        slowResult.get().utf8_string().rfind(
            "Error -0x6800 during SSL handshake when connecting to " + portText(trickle.port), 0),
        0u);
    // Ending between 9 and 13 s shows the slow handshake is stopped by an overall time limit, not
    // by the per-read timeout.
    EXPECT_GT(seconds, 9.0);
    EXPECT_LT(seconds, 13.0);
}

TEST_F(TlsTransportTest, ConnectToAServerThatNeverAnswersGivesUpAfterSevenSeconds) {
    // A listener with a full backlog drops further connection requests.
    test::Listener listener("127.0.0.1", 0);
    // This connection occupies the backlog, so the next attempts are dropped.
    const int filler = test::connectLoopback(listener.port);
    ASSERT_GE(filler, 0);
    TCPTransport plain(-1, app, "127.0.0.1", listener.port, false);
    auto tls = transport(listener.port);

    const auto start = Clock::now();
    // Both connects run at once, so one elapsed time covers both. The plain one has 15 s to
    // finish, and the TLS one 5 s more after that.
    auto plainResult = std::async(std::launch::async, [&] { return plain.connect(); });
    auto tlsResult = std::async(std::launch::async, [&] { return tls->connect(); });
    ASSERT_EQ(plainResult.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(tlsResult.wait_for(5s), std::future_status::ready);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(plainResult.get(), "Could not connect to " + portText(listener.port));
    const std::string tlsError = tlsResult.get().utf8_string();
    EXPECT_EQ(tlsError.rfind(
                  "Error -0x0044 calling ssl net connect to " + portText(listener.port) + ", ", 0),
              0u)
        << tlsError;
    EXPECT_GT(seconds, 6.5);
    // Between 6.5 and 10 s: the connects gave up after their own wait, not at once and not after
    // the test's outer limits.
    EXPECT_LT(seconds, 10.0);
    ::close(filler);
}

}  // namespace
}  // namespace kt
