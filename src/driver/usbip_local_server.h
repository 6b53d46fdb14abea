// The local USB/IP server's sockets: the listener on the abstract AF_UNIX address "\0sbip_local"
// (address length 13), and the device sockets the driver connects to it, one per attach, each
// with an automatically bound abstract name of its own so that the accepted end can be matched
// to its attach.
//
// Abstract names carry no permissions: any local process can connect. The acceptor serves only
// connections from this process (peerProcess) whose name matches an attach under way.
//
// Plain functions; the listener is made on the main thread, the rest runs on the driver's
// acceptor and transmit threads.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/unique_fd.h"

namespace kt {

// Removes a stale file "usbip_local" from the working directory, then creates, binds and listens
// (backlog 5). Invalid descriptor on failure, logged with the step's text.
UniqueFd listenLocalUsbipServer();

// A new device socket with an abstract name of its own (`name`), not connected yet. Invalid
// descriptor on failure, logged ("socket create failed, ...").
UniqueFd createDeviceSocket(std::string& name);
// Connects a socket from createDeviceSocket to the local server and makes it blocking. False on
// failure, logged ("connect failed, ...").
bool connectToLocalUsbipServer(int fd);

// The process and user at the other end of a connected AF_UNIX socket; false when unknown.
bool peerProcess(int fd, pid_t& pid, uid_t& uid);

// The abstract name the peer of an accepted socket is bound to (empty when it has none).
std::string peerName(int fd);

}  // namespace kt
