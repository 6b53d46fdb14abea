// The TLS set-up of a socket that a server opened towards the TLS reverse listener.
//
// The set-up (certificates, handshake, verification of the server's certificate) runs on a
// helper thread while the listener thread waits for it, so that the listener can give up on it:
// when a stop is asked or the time limit has passed, it shuts the socket down through a second
// descriptor of its own, which ends a handshake that waits for the network at once.
//
// A set-up that waits for the main thread instead (the password of a client key) cannot be ended
// that way, and the main thread may itself be waiting for the listener to stop. Such a set-up is
// given one second after the shut-down and then left to finish on its own: it then closes its
// socket and drops its transport. The destructor joins every set-up left behind; by then the
// application's shutdown has cancelled every password request.
//
// Threads: run() on the listener thread only; the destructor after the listener has ended.
#pragma once

#include <wx/string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/application.h"
#include "link/tcp_transport.h"

namespace kt {

class ReverseHandshakes {
  public:
    ReverseHandshakes() = default;
    ~ReverseHandshakes();
    ReverseHandshakes(const ReverseHandshakes&) = delete;
    ReverseHandshakes& operator=(const ReverseHandshakes&) = delete;

    // Takes ownership of the connected socket `fd`. Returns the transport when its TLS set-up
    // succeeded within `limitMs`; null when it failed, took too long or `stopAsked` turned true
    // (tested every 50 ms). A null result leaves nothing open: the socket is closed.
    std::shared_ptr<TCPTransport> run(int fd, Application& app, const wxString& host, int port,
                                      int limitMs, const std::function<bool()>& stopAsked);

  private:
    struct Pending;
    void leaveBehind(std::thread helper, std::shared_ptr<Pending> pending);

    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<Pending>>> leftBehind_;
};

}  // namespace kt
