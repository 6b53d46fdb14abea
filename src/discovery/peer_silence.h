// Whether a connected peer has sent anything yet, as the kernel counts it for the socket: what a
// TLS set-up has already read counts too.
//
// Any thread.
#pragma once

namespace kt {

// True when the TCP peer of `fd` has not sent a byte so far. False when it has, or when the
// kernel cannot tell (then nothing is taken for silence).
bool peerHasSentNothing(int fd);

}  // namespace kt
