// Throughput of the framing over a socketpair: one thread writes messages with sendMsg, the main
// thread reads them with readMsg. Each run also moves the same bytes with plain write and read
// calls over the same socketpair (one call each per message), and reports both figures and their
// ratio. "compressed" runs compress every message (compressible payload); the others never do.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/tcp_transport.h"
#include "support/fake_application.h"

namespace {

using Clock = std::chrono::steady_clock;
using kt::GrowableBuffer;
using kt::Message;
using kt::TCPTransport;

// Each iteration moves about 16 MiB of messages: 64-byte messages give 262,144 sends per
// iteration, 1 MiB messages give 16.
constexpr size_t kBytesPerRound = 16 << 20;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both ends are closed on destruction. The transports below get duplicates of these descriptors,
// so the plain pass can keep using the originals. If socketpair fails, both stay -1.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

// Loops over partial writes. It returns false on an error or a zero-byte write.
bool writeAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done <= 0) {
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// MSG_WAITALL asks for all n bytes at once, but the loop still covers a short return. A return of
// 0 (peer closed) or an error gives false.
bool readAll(int fd, uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t done = ::recv(fd, data, n, MSG_WAITALL);
        if (done <= 0) {
            return false;
        }
        data += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// In the compressible payload each letter of the 8-letter pattern repeats 16 times, so the bytes
// repeat every 128. Otherwise each byte is the top byte of a linear congruential generator, which
// leaves little to compress.
Message makeMessage(size_t payloadSize, bool compressible) {
    Message m = Message::create(kt::MSG_BULK_INT_TRANSFER_ACK, static_cast<uint32_t>(payloadSize));
    uint32_t x = 12345;
    for (size_t i = 0; i < payloadSize; ++i) {
        x = x * 1103515245 + 12345;
        m.payload()[i] = compressible ? static_cast<uint8_t>("pattern!"[(i / 16) % 8])
                                      : static_cast<uint8_t>(x >> 24);
    }
    return m;
}

void BM_Framing(benchmark::State& state) {
    const size_t messageSize = static_cast<size_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    // messageSize must be at least kMessageHeaderSize, or the unsigned subtraction wraps.
    const size_t payloadSize = messageSize - kt::kMessageHeaderSize;
    // For example, 4096-byte messages give 4,096 per iteration. The max keeps at least one message
    // when a message is larger than the round.
    const size_t count = std::max<size_t>(1, kBytesPerRound / messageSize);

    kt::test::FakeLinkApplication app;
    // The two extremes of the limit select the two modes, with no size in between.
    app.setInt("/Transport/CompressionLimit", compressed ? 0 : 0x7fffffff);
    SocketPair pair;
    // The writer writes through a duplicate of fds[0] and the reader reads a duplicate of fds[1].
    // The plain pass below uses the same directions on the originals.
    const int readFd = ::dup(pair.fds[1]);
    const int writeFd = ::dup(pair.fds[0]);
    auto writer = std::make_unique<TCPTransport>(writeFd, app, "socketpair", 0, false);
    auto reader = std::make_unique<TCPTransport>(readFd, app, "socketpair", 0, false);
    const Message model = makeMessage(payloadSize, compressed);

    double framingSeconds = 0;
    double plainSeconds = 0;
    size_t bytes = 0;
    // Each plain frame is a zeroed frame header followed by the model's bytes, and each moves in
    // one write call and one read call.
    std::vector<uint8_t> plainBuffer(messageSize + kt::kFrameHeaderSize);
    std::vector<uint8_t> plainFrame(messageSize + kt::kFrameHeaderSize);
    std::memcpy(plainFrame.data() + kt::kFrameHeaderSize, model.data(), messageSize);
    for (auto _ : state) {
        // Messages are made before the clock starts: only framing and transfer are measured.
        std::vector<Message> batch;
        batch.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            batch.push_back(Message::fromBytes(model.data(), model.size()));
        }
        auto start = Clock::now();
        std::thread sender([&] {
            // One buffer is reused for every send of the batch on this thread.
            GrowableBuffer frame;
            for (auto& m : batch) {
                if (!writer->sendMsg(m, frame)) {
                    return;
                }
            }
        });
        for (size_t i = 0; i < count; ++i) {
            Message m = reader->readMsg();
            // An empty message counts as a failed read and ends this iteration's framing pass.
            if (m.empty()) {
                state.SkipWithError("read failed");
                break;
            }
            benchmark::DoNotOptimize(m.data());
        }
        sender.join();
        const double framing = secondsSince(start);
        // With UseManualTime the benchmark's own time is only the framing pass. The plain pass
        // feeds only the counters.
        state.SetIterationTime(framing);
        framingSeconds += framing;

        start = Clock::now();
        std::thread plainSender([&] {
            for (size_t i = 0; i < count; ++i) {
                if (!writeAll(pair.fds[0], plainFrame.data(), plainFrame.size())) {
                    return;
                }
            }
        });
        for (size_t i = 0; i < count; ++i) {
            if (!readAll(pair.fds[1], plainBuffer.data(), plainBuffer.size())) {
                state.SkipWithError("plain read failed");
                break;
            }
        }
        plainSender.join();
        plainSeconds += secondsSince(start);
        // Only message bytes are counted, not frame headers, so both rates use the same byte count
        // and the ratio compares like with like.
        bytes += count * messageSize;
    }
    // The rates are in MB/s of 1e6 bytes. A ratio below 1 means the framing moves bytes more
    // slowly than plain write and read.
    const double framingRate = static_cast<double>(bytes) / framingSeconds / 1e6;
    const double plainRate = static_cast<double>(bytes) / plainSeconds / 1e6;
    state.counters["MB/s"] = framingRate;
    state.counters["plain_MB/s"] = plainRate;
    state.counters["ratio"] = framingRate / plainRate;
    state.SetLabel(compressed ? "compressed" : "uncompressed");
}

// Four sizes times two modes give eight benchmark runs, each timed for at least one second.
BENCHMARK(BM_Framing)
    ->ArgNames({"bytes", "compressed"})
    ->ArgsProduct({{64, 4096, 65536, 1 << 20}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    wxLog::EnableLogging(false);  // a failed read is reported by the benchmark itself
    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
