/*
 * Runs one mDNS lookup each time the worker starts. The worker opens client sockets through the
 * configured network and keeps those that report their arrival interface. It sends a query for the
 * service type on each, then polls for answers until lookupTimeout silent one-second steps have
 * passed or it is asked to stop. An answer is parsed only when it comes from the link its socket's
 * query left by, and each parsed server becomes a TCP transport posted as a state change with its
 * TXT text. A process-wide flag posts the searching message until a lookup first reaches its end,
 * and clears it once.
 */
#include "discovery/lite_lookup_service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <wx/log.h>

#include <cstring>

#include "discovery/mdns_dial_filter.h"
#include "foundation/app_events.h"
#include "foundation/translation.h"
#include "foundation/utf8_text.h"
#include "link/tcp_transport.h"

namespace kt {

namespace {

constexpr int kWaitStepMs = 1000;

// The TXT string as sent; bytes that are not UTF-8 (strictly: the framework's own decoder takes
// some into characters UTF-8 cannot write back) are taken one character each.
wxString keyText(const char* txt) {
    wxString key;
    if (!decodeStrictUtf8(txt, std::strlen(txt), key)) {
        key = wxString(txt, wxConvISO8859_1);
    }
    return key;
}

// Every packet must tell the interface it arrived on, which the link check needs. A socket that
// cannot tell it could never take an answer: it is left out.
void keepOnlySocketsThatTellTheirInterface(std::vector<MdnsSocket>& sockets) {
    std::vector<MdnsSocket> kept;
    for (MdnsSocket& socket : sockets) {
        const int one = 1;
        // IP_PKTINFO makes recvmsg attach an in_pktinfo carrying the arrival interface, which
        // arrivalInterface reads.
        if (setsockopt(socket.fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0) {
            kept.push_back(std::move(socket));
        }
    }
    sockets = std::move(kept);
}

// The interface a received datagram arrived on, from its IP_PKTINFO; 0 when it does not say.
unsigned arrivalInterface(msghdr& message) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO &&
            control->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(control), sizeof info);
            // A zero or negative index is reported as 0, the same as no information.
            return info.ipi_ifindex > 0 ? static_cast<unsigned>(info.ipi_ifindex) : 0;
        }
    }
    return 0;
}

}  // namespace

std::atomic<bool>& firstLookupPending() {
    // One flag for the whole process, shared by every service instance; it is cleared by the first
    // lookup that gets through its answer wait.
    static std::atomic<bool> pending{true};
    return pending;
}

LiteLookupService::LiteLookupService(Application* app, const wxString& name,
                                     const wxString& description, const wxString& serviceType,
                                     LiteLookupOptions options)
    : LookupService(app, name, description),
      serviceType(serviceType),
      lookupTimeout(static_cast<uint8_t>(app->configGetInt("/General/BonjourLookupTimeout", 4))),
      options_(std::move(options)),
      serviceTypeUtf8_(serviceType.utf8_string()),
      useTls_(name.Contains("SSL")) {
    if (!options_.network) {
        options_.network = std::make_shared<SystemMdnsNetwork>();
    }
    if (autoFindOn()) {
        start();
    }
}

bool LiteLookupService::autoFindOn() {
    return app->configGetBool("/General/AutoFind", options_.autoFindDefault);
}

void LiteLookupService::start() {
    // A running worker is left alone and nothing is logged.
    if (!isStopped()) {
        return;
    }
    startThread();
    wxLogInfo("Auto-find (%s) on", name);
}

void LiteLookupService::stop() {
    if (isStopped()) {
        return;
    }
    stopWorker();
    wxLogInfo("Auto-find (%s) stopped", name);
}

void LiteLookupService::refresh() {
    if (!autoFindOn() || isStopped()) {
        return;
    }
    // Only when auto-find is configured on and a worker runs: the current worker is stopped before
    // a new one starts.
    stopWorker();
    startThread();
}

void LiteLookupService::startThread() {
    startWorker([this] { lookupThreadRoutine(); });
}

void LiteLookupService::lookupThreadRoutine() {
    if (firstLookupPending().load()) {
        postAppEventString(ID_LOOKUP_PROGRESS, translateString("PLEASE_WAIT_SEARCHING_HUBS"));
    }
    std::vector<MdnsSocket> sockets;
    // A lookup that ends here or at the empty check leaves the first-lookup flag set, so the next
    // lookup posts the searching message again.
    if (!options_.network->openClientSockets(sockets)) {
        wxLogInfo("Unable to get interface addresses for quering mDNS");
        return;
    }
    keepOnlySocketsThatTellTheirInterface(sockets);
    if (sockets.empty()) {
        return;
    }
    std::vector<uint8_t> buffer(kMdnsPacketBufferSize);
    sendQueries(sockets);
    collectAnswers(sockets, buffer);
    sockets.clear();
    // exchange lets only one lookup post the clearing empty text, even when several finish
    // together.
    if (firstLookupPending().exchange(false)) {
        postAppEventString(ID_LOOKUP_PROGRESS, wxString());
    }
}

// One query per socket and search; a failed send is not retried, the socket still listens.
void LiteLookupService::sendQueries(const std::vector<MdnsSocket>& sockets) {
    std::vector<uint8_t> query;
    for (const MdnsSocket& mdnsSocket : sockets) {
        const UniqueFd& socket = mdnsSocket.fd;
        sockaddr_in own{};
        socklen_t ownLength = sizeof own;
        // Whether this socket is bound to the mDNS port is handed to buildMdnsQuery with the
        // service type; a socket whose query cannot be built sends nothing but is still polled.
        const bool ownPortIs5353 =
            getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
            own.sin_family == AF_INET && ntohs(own.sin_port) == kMdnsPort;
        if (!buildMdnsQuery(serviceTypeUtf8_, ownPortIs5353, query)) {
            continue;
        }
        // The destination comes from the network object per socket; the send's result is ignored,
        // and MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
        const sockaddr_in to = options_.network->queryDestination(socket.get());
        ::sendto(socket.get(), query.data(), query.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

// Waits in one-second steps; only a step in which nothing arrived counts as silent.
void LiteLookupService::collectAnswers(const std::vector<MdnsSocket>& sockets,
                                       std::vector<uint8_t>& buffer) {
    std::vector<pollfd> waits;
    for (const MdnsSocket& socket : sockets) {
        waits.push_back(pollfd{socket.fd.get(), POLLIN, 0});
    }
    // Never reset, so with lookupTimeout 4 the wait ends after the fourth empty step in total,
    // however many busy steps lie between; a poll error counts as empty, and a timeout of 0 still
    // waits one step.
    unsigned silent = 0;
    do {
        for (pollfd& wait : waits) {
            wait.revents = 0;
        }
        if (::poll(waits.data(), waits.size(), kWaitStepMs) > 0) {
            for (size_t i = 0; i < waits.size(); ++i) {
                // Any reported event, errors included, leads to one receive attempt; handlePacket
                // drops a receive that fails or returns nothing.
                if (waits[i].revents != 0) {
                    handlePacket(sockets[i], buffer);
                }
            }
        } else {
            ++silent;
        }
    } while (silent < lookupTimeout && !shouldStop());
}

void LiteLookupService::handlePacket(const MdnsSocket& socket, std::vector<uint8_t>& buffer) {
    MdnsFoundServer found;
    found.clear();
    sockaddr_in source{};
    iovec data{buffer.data(), buffer.size()};
    // Room for exactly one in_pktinfo control message, aligned as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket.fd.get(), &message, 0);
    if (received <= 0) {
        return;
    }
    // The port this socket's query was sent to, given to the link check along with the sender and
    // the arrival interface.
    const uint16_t queryPort = ntohs(options_.network->queryDestination(socket.fd.get()).sin_port);
    // A sender address shorter than sockaddr_in is dropped before the link check reads it.
    if (message.msg_namelen < sizeof source ||
        !isMdnsAnswerFromLink(socket.link, source, arrivalInterface(message), queryPort)) {
        return;  // not from the link the query left by: anyone could have sent it
    }
    if (parseMdnsPacket(buffer.data(), static_cast<size_t>(received), found,
                        socket.link.broadcasts)) {
        reportServer(found, socket.link.interfaceIndex);
    }
}

void LiteLookupService::reportServer(const MdnsFoundServer& found, unsigned interfaceIndex) {
    // The socket's interface index goes along so that a link-local address can be dialled on its
    // link.
    const std::string dialled = mdnsDialAddress(found, options_.preferIPv6, interfaceIndex);
    if (dialled.empty()) {
        return;  // only a link-local address, and no link to give it
    }
    const wxString address = wxString::FromUTF8(dialled);
    // Each found server gets a new transport, with TLS chosen from the service name.
    auto transport = std::make_shared<TCPTransport>(-1, *app, address, found.port, useTls_);
    postStateChange(std::move(transport), keyText(found.txt));
}

}  // namespace kt
