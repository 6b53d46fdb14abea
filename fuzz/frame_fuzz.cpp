// Fuzz target: Transport::readMsg over an in-memory byte stream. The first input byte chooses how
// the stream is cut into reads and whether the TLS path of the framing is taken; the rest is what
// a server sends. Every message returned must be whole and consistent.
#include <wx/log.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/transport.h"
#include "support/fake_application.h"
#include "support/memory_transport.h"

namespace {

struct Target {
    kt::test::FakeLinkApplication app;
    kt::test::MemoryTransport plain{app, false};
    kt::test::MemoryTransport tls{app, true};

    Target() { wxLog::EnableLogging(false); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target* target = new Target;
    if (size == 0) {
        return 0;
    }
    static const size_t kChunks[] = {kt::test::MemoryTransport::kNever, 1, 2, 3, 7, 8, 33, 4096};
    kt::test::MemoryTransport& transport = (data[0] & 0x80) != 0 ? target->tls : target->plain;
    // Each input is a stream of its own: nothing read ahead from the last one may leak into it.
    transport.freeFramingBuffers();
    transport.setInput(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    transport.readChunk = kChunks[data[0] & 7];
    for (int i = 0; i < 64; ++i) {
        kt::Message message = transport.readMsg();
        if (message.empty()) {
            break;
        }
        if (message.size() != kt::kMessageHeaderSize + message.payloadLength()) {
            __builtin_trap();
        }
        volatile uint8_t last = message.data()[message.size() - 1];
        (void)last;
    }
    return 0;
}
