#pragma once

#include "net/socket_layer.h"

// How a connection that this side ends is closed. Closing a socket that still holds unread
// data resets the connection on both systems, and a reset throws away what the peer had not
// yet taken from us, such as our last chat lines or a send worker's FILE_CANCEL. So a closed
// connection first shuts its sending side down (the peer reads everything and then the end of
// the stream); then what still arrives is read and dropped until the peer ends its side too,
// or for at most tunables::close_drain_ms (1 s, and tunables::close_drain_mib, 256 MiB), and
// only then is the descriptor closed.
//
// The reading and dropping happens on a thread of its own, so that nobody who lets go of a
// connection (the window's thread among them) waits for it.
namespace net {

// Takes `sock` (its sending side already shut down, no other thread using it) and closes it
// as above. Returns at once.
void close_gracefully(Socket sock) noexcept;

// Waits up to timeout_ms until every connection handed over has been closed; true when none
// is left. For the end of the program, whose exit would close (and reset) them at once.
bool wait_closed(int timeout_ms);

} // namespace net
