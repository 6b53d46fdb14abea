// The local USB/IP server's sockets: the listener on an abstract AF_UNIX name of its own, and the
// device sockets the driver connects to it, one per attach, each with an automatically bound
// abstract name of its own so that the accepted end can be matched to its attach.
//
// The listener's name is random and new for every driver: nobody outside the client needs it
// (the kernel is handed a connected socket), and a name known beforehand could be bound first by
// any local user, which would stop every device use. Abstract names carry no permissions: any
// local process that learns the name can connect, so the acceptor serves only connections from
// this process (peerProcess) whose name matches an attach under way.
//
// Plain functions; the listener is made on the main thread, the rest runs on the driver's
// acceptor and transmit threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/unique_fd.h"

namespace kt {

// Removes a stale file "usbip_local" from the working directory, then creates, binds to a new
// random abstract name and listens (backlog 5). `name` receives the name (its first byte NUL) for
// connectToLocalUsbipServer. Invalid descriptor on failure, logged with the step's text.
UniqueFd listenLocalUsbipServer(std::string& name);

// A new device socket with an abstract name of its own (`name`), not connected yet. Invalid
// descriptor on failure, logged ("socket create failed, ...").
UniqueFd createDeviceSocket(std::string& name);
// Connects a socket from createDeviceSocket to the local server listening on `serverName` and
// makes it blocking. False on failure, logged ("connect failed, ...").
bool connectToLocalUsbipServer(int fd, const std::string& serverName);

// The process and user at the other end of a connected AF_UNIX socket; false when unknown.
bool peerProcess(int fd, pid_t& pid, uid_t& uid);

// The abstract name the peer of an accepted socket is bound to (empty when it has none).
std::string peerName(int fd);

}  // namespace kt
