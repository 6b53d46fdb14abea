#include "control/ipc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/channel_files.h"
#include "control/ipc_io.h"
#include "control/ipc_paths.h"
#include "control/ipc_server.h"
#include "foundation/platform_values.h"
#include "foundation/unique_fd.h"
#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr int kReplyWaitMs = 4000;
constexpr int kTurnWaitMs = 30000;
constexpr int kTurnRetryMs = 5;
constexpr char kReplyTerminator = '\x01';
constexpr size_t kLongestRequest = 65534;
// A pipe's whole buffer at once: a reply can be megabytes.
constexpr size_t kReadChunk = 64 * 1024;

wxString systemError(const char* format, int error) {
    return wxString::Format(format, static_cast<unsigned long>(error), std::strerror(error));
}

// This invocation's turn: an exclusive lock on the lock file that the running client made. Only a
// lock file of the request FIFO's owner (root or this user: no other FIFO is used) stands for a
// running client; without one (an older client, one this user may not open, or anything another
// user put there) the invocation goes on without a turn, and the request FIFO then decides
// whether this user may talk to the client at all.
class ClientTurn {
  public:
    ClientTurn(const std::string& path, uid_t serverUid) {
        const ChannelFile file = lookAtChannelFile(path, S_IFREG);
        if (file.verdict == ChannelFile::Verdict::Usable && file.owner == serverUid) {
            fd_.reset(openChannelFile(file, O_RDONLY | O_NONBLOCK));
        }
    }

    // False when the turn did not come within the wait.
    bool take() {
        if (!fd_.valid()) {
            return true;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kTurnWaitMs);
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kTurnRetryMs));
        }
        return true;
    }

    // The running client holds a write lock on the lock file's first byte for as long as it
    // runs; a client that died leaves no such lock behind.
    bool serverAlive() const {
        if (!fd_.valid()) {
            return false;
        }
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 1;
        return ::fcntl(fd_.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }

  private:
    UniqueFd fd_;  // closing it ends the turn
};

// Opens a FIFO that root or this user made (looked at as channel_files.h says); anything else
// counts as failing with EPERM, nothing at the path with ENOENT.
int openTrustedFifo(const char* path, int flags) {
    const ChannelFile file = lookAtChannelFile(path, S_IFIFO);
    switch (file.verdict) {
        case ChannelFile::Verdict::Usable:
            return openChannelFile(file, flags | O_NONBLOCK);
        case ChannelFile::Verdict::Missing:
            errno = ENOENT;
            return -1;
        case ChannelFile::Verdict::Failed:
            errno = file.error;
            return -1;
        case ChannelFile::Verdict::Foreign:
        case ChannelFile::Verdict::OtherKind:
            break;
    }
    errno = EPERM;
    return -1;
}

// The request FIFO has a reader only while the running client waits for a request; while it
// still answers an earlier one (whose requester may have given up), a live client is waited for.
UniqueFd openRequestPipe(const char* requestPath, const ClientTurn& turn) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    for (;;) {
        UniqueFd fd(openTrustedFifo(requestPath, O_WRONLY));
        if (fd.valid() || errno != ENXIO || std::chrono::steady_clock::now() >= deadline ||
            !turn.serverAlive()) {
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnRetryMs));
    }
}

// The owner of a control channel, as the user knows it, and how to run a command as that user.
struct Owner {
    wxString name;     // "root", "alice (uid 1000)" or "uid 1000"
    wxString account;  // "root", "alice" or "uid 1000"
    wxString sudo;     // "sudo", "sudo -u alice" or "sudo -u '#1000'"
};

Owner ownerOf(uid_t uid) {
    const unsigned long number = static_cast<unsigned long>(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        const wxString text = wxString::Format("uid %lu", number);
        return {text, text, wxString::Format("sudo -u '#%lu'", number)};
    }
    const wxString account = wxString::FromUTF8(found->pw_name);
    if (uid == 0) {
        return {account, account, "sudo"};
    }
    return {account + wxString::Format(" (uid %lu)", number), account, "sudo -u " + account};
}

// Why the request FIFO could not be used: a client of another user is told apart from no client
// at all, with the way to reach it.
wxString requestOpenFailure(const char* requestPath, int openError) {
    const ChannelFile file = lookAtChannelFile(requestPath, S_IFIFO);
    const bool someonesFifo = (openError == EACCES || openError == EPERM) &&
                              (file.verdict == ChannelFile::Verdict::Usable ||
                               file.verdict == ChannelFile::Verdict::Foreign);
    if (!someonesFifo) {
        return "No response from IPC server";
    }
    const Owner owner = ownerOf(file.owner);
    const wxString refused = wxString::Format(
        "Permission denied reaching the running client: its control channel %s belongs to %s",
        requestPath, owner.name);
    // EPERM: the FIFO is not root's or this user's, so nothing is written into it. Anyone may
    // have planted it: no advice to send commands (passwords among them) to its owner.
    if (openError == EPERM) {
        return refused + ", not to this user or root, and is not used";
    }
    // EACCES: the kernel refused this user.
    return refused + wxString::Format("; run the command as %s (for example with %s)",
                                      owner.account, owner.sudo);
}

bool writeRequest(const char* requestPath, const ClientTurn& turn, const std::string& bytes,
                  wxString& error) {
    if (bytes.size() > kLongestRequest) {
        // The running client would drop it unanswered.
        error = wxString::Format(
            "IPC client write request failed (%d bytes written, %d expected), error %lu (%s)", 0,
            static_cast<int>(bytes.size()), static_cast<unsigned long>(EMSGSIZE),
            std::strerror(EMSGSIZE));
        return false;
    }
    UniqueFd fd = openRequestPipe(requestPath, turn);
    if (!fd.valid()) {
        error = requestOpenFailure(requestPath, errno);
        return false;
    }
    int failure = 0;
    const size_t written =
        writeAllWithin(fd.get(), bytes.data(), bytes.size(), -1, kReplyWaitMs, failure);
    if (written != bytes.size()) {
        error = wxString::Format(
            "IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
            static_cast<int>(written), static_cast<int>(bytes.size()),
            static_cast<unsigned long>(failure), std::strerror(failure));
        return false;
    }
    // Closing ends the server's line.
    return true;
}

bool finishReply(std::string& bytes, std::string& reply) {
    if (bytes.empty() || bytes.back() != kReplyTerminator) {
        return false;
    }
    bytes.pop_back();
    reply.swap(bytes);
    return true;
}

// The reply ends with 0x01 followed by the server's close; a 0x01 inside the text (at the end of
// a read, say) does not end it.
bool readReply(int fd, std::string& reply, wxString& error) {
    pollfd ready{fd, POLLIN, 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, kReplyWaitMs);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
        error = "IPC client timeout waiting for server...";
        return false;
    }
    if (polled < 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) {
        error = "IPC client unknown error";
        return false;
    }
    std::string bytes;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            bytes.append(chunk.data(), static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            if (finishReply(bytes, reply)) {
                return true;
            }
            error = "Error, IPC pipe was broken before finishing read";
            return false;
        }
        const int e = errno;
        if (e == EINTR) {
            continue;
        }
        // More is coming as long as the server keeps writing: wait for it, not a fixed count.
        if (e == EAGAIN && waitForFd(fd, POLLIN, -1, kReplyWaitMs) == WaitResult::Ready) {
            continue;
        }
        if (e == EAGAIN && finishReply(bytes, reply)) {
            return true;
        }
        error = systemError("IPC read failed, error %lu (%s)", e);
        return false;
    }
}

// The whole exchange; `reply` gets the reply's bytes as they came.
bool exchangeViaPipes(const char* requestPath, const char* responsePath, const wxString& request,
                      std::string& reply, wxString& error) {
    // Looked at, never followed nor asked of a file system's server: what another user put there
    // (a FIFO, a lock file, a file system of their own) neither holds the command nor takes its
    // turn for a running client's.
    const ChannelFile fifo = lookAtChannelFile(requestPath, S_IFIFO);
    switch (fifo.verdict) {
        case ChannelFile::Verdict::Usable:
            break;
        case ChannelFile::Verdict::Missing:
            error =
                "An existing client is not running. Start the client first so it can be "
                "connected to";
            return false;
        case ChannelFile::Verdict::Failed:
            error = systemError("IPC stat failed, error %lu (%s)", fifo.error);
            return false;
        case ChannelFile::Verdict::Foreign:
        case ChannelFile::Verdict::OtherKind:
            error = requestOpenFailure(requestPath, EPERM);
            return false;
    }
    ClientTurn turn(IPCPaths::clientLockPath(requestPath), fifo.owner);
    if (!turn.take()) {
        error = "IPC client timeout waiting for server...";
        return false;
    }
    SigpipeBlock noSigpipe;
    const wxScopedCharBuffer utf8 = request.utf8_str();
    if (!writeRequest(requestPath, turn, std::string(utf8.data(), utf8.length()), error)) {
        return false;
    }
    UniqueFd response(openTrustedFifo(responsePath, O_RDONLY));
    if (!response.valid()) {
        error = systemError("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    return readReply(response.get(), reply, error);
}

}  // namespace

bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, wxString& reply, wxString& error) {
    std::string bytes;
    if (!exchangeViaPipes(requestPath, responsePath, request, bytes, error)) {
        return false;
    }
    reply = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}

bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, std::string& reply, wxString& error) {
    if (!exchangeViaPipes(requestPath, responsePath, request, reply, error)) {
        return false;
    }
    if (!isStrictUtf8(reply.data(), reply.size())) {
        // Not from a running client: printed as the text reply always was.
        const wxString text = wxString::FromUTF8(reply.data(), reply.size());
        const wxScopedCharBuffer printed = text.utf8_str();  // lives as long as `text`
        reply.assign(printed.data(), printed.length());
    }
    return true;
}

bool sendIPCRequestBytes(const std::string& request, std::string& reply, wxString& error) {
    wxString text;
    if (!decodeStrictUtf8(request.data(), request.size(), text)) {
        error = IPCServer::kNotUtf8Reply;
        return false;
    }
    return sendIPCRequest(text, reply, error);
}

bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error) {
    const PlatformValues& values = platformValues();
    return sendIPCRequestViaPipes(values.requestPipePath, values.responsePipePath, request, reply,
                                  error);
}

bool sendIPCRequest(const wxString& request, std::string& reply, wxString& error) {
    const PlatformValues& values = platformValues();
    return sendIPCRequestViaPipes(values.requestPipePath, values.responsePipePath, request, reply,
                                  error);
}

}  // namespace kt
