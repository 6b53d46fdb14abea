#include "control/ipc_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/platform_values.h"
#include "foundation/unique_fd.h"

namespace kt {

namespace {

constexpr int kReplyWaitMs = 4000;
constexpr int kMaxEmptyReads = 5;
constexpr char kReplyTerminator = '\x01';

wxString systemError(const char* format, int error) {
    return wxString::Format(format, static_cast<unsigned long>(error), std::strerror(error));
}

bool writeRequest(const char* requestPath, const std::string& bytes, wxString& error) {
    UniqueFd fd(::open(requestPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        error = "No response from IPC server";
        return false;
    }
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size())) {
        const int e = errno;
        error = wxString::Format(
            "IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
            static_cast<int>(written), static_cast<int>(bytes.size()),
            static_cast<unsigned long>(e), std::strerror(e));
        return false;
    }
    return true;
}

bool readReply(int fd, wxString& reply, wxString& error) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kReplyWaitMs);
    if (polled == 0) {
        error = "IPC client timeout waiting for server...";
        return false;
    }
    if (polled < 0 || (ready.revents & (POLLIN | POLLHUP)) == 0) {
        error = "IPC client unknown error";
        return false;
    }
    std::string bytes;
    int emptyReads = 0;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
            if (bytes.back() == kReplyTerminator) {
                bytes.pop_back();
                reply = wxString::FromUTF8(bytes.data(), bytes.size());
                return true;
            }
            continue;
        }
        if (n == 0) {
            error = "Error, IPC pipe was broken before finishing read";
            return false;
        }
        const int e = errno;
        if (e == EAGAIN && ++emptyReads <= kMaxEmptyReads) {
            // The server writes the whole reply at once; give it a moment rather than spinning.
            pollfd more{fd, POLLIN, 0};
            ::poll(&more, 1, kReplyWaitMs / kMaxEmptyReads);
            continue;
        }
        error = systemError("IPC read failed, error %lu (%s)", e);
        return false;
    }
}

}  // namespace

bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, wxString& reply, wxString& error) {
    struct stat st {};
    if (::stat(requestPath, &st) != 0) {
        const int e = errno;
        error = e == ENOENT ? wxString(
                                  "An existing client is not running. Start the client first "
                                  "so it can be connected to")
                            : systemError("IPC stat failed, error %lu (%s)", e);
        return false;
    }
    const wxScopedCharBuffer utf8 = request.utf8_str();
    if (!writeRequest(requestPath, std::string(utf8.data(), utf8.length()), error)) {
        return false;
    }
    UniqueFd response(::open(responsePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!response.valid()) {
        error = systemError("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }
    return readReply(response.get(), reply, error);
}

bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error) {
    const PlatformValues& values = platformValues();
    return sendIPCRequestViaPipes(values.requestPipePath, values.responsePipePath, request, reply,
                                  error);
}

}  // namespace kt
