#pragma once

#include "net/socket_layer.h"

// How a connection that this side ends is closed. Closing a socket that still holds unread
// data resets the connection on both systems, and a reset throws away what the peer had not
// yet taken from us, such as our last chat lines or a send worker's FILE_CANCEL. So a closed
// connection first shuts its sending side down (the peer reads everything and then the end of
// the stream); then what still arrives is read and dropped until the peer ends its side too,
// or for at most DRAIN_MS (and DRAIN_BYTES), and only then is the descriptor closed.
//
// The reading and dropping happens on a thread of its own, so that nobody who lets go of a
// connection (the window's thread among them) waits for it.
namespace net {

constexpr int DRAIN_MS = 1000;
// Only a bound on the work: the peer may stream at full speed until it has read our end.
constexpr std::size_t DRAIN_BYTES = std::size_t(256) << 20;

// Takes `sock` (its sending side already shut down, no other thread using it) and closes it
// as above. Returns at once.
void close_gracefully(Socket sock) noexcept;

// Waits up to timeout_ms until every connection handed over has been closed; true when none
// is left. For the end of the program, whose exit would close (and reset) them at once.
bool wait_closed(int timeout_ms);

} // namespace net
