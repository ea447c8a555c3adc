#pragma once

// The system headers and the few names that differ between BSD sockets and Winsock, for the
// socket layer's own sources only (socket_layer.h stays free of them). What the systems do
// alike is written once against these; socket_*_posix.cpp and socket_*_windows.cpp hold
// the rest.

#include <cstddef>

#include "net/socket_layer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <cerrno>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace net::native {

#ifdef _WIN32
using address_length = int;
using io_length = int; // Winsock takes and returns an int
using io_result = int;
constexpr int send_flags = 0;
constexpr int shut_read = SD_RECEIVE;
constexpr int shut_write = SD_SEND;
constexpr int shut_both = SD_BOTH;

inline bool interrupted(int code)
{
    return code == WSAEINTR;
}
inline bool would_block(int code)
{
    return code == WSAEWOULDBLOCK;
}
// A non-blocking connect that has started and goes on without us.
inline bool connect_underway(int code)
{
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}
inline int close_socket(native_socket handle)
{
    return ::closesocket(handle);
}
#else
using address_length = socklen_t;
using io_length = std::size_t;
using io_result = ssize_t;
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL; // a vanished peer must not kill us with SIGPIPE
#else
constexpr int send_flags = 0; // SO_NOSIGPIPE is set on the socket instead
#endif
constexpr int shut_read = SHUT_RD;
constexpr int shut_write = SHUT_WR;
constexpr int shut_both = SHUT_RDWR;

inline bool interrupted(int code)
{
    return code == EINTR;
}
inline bool would_block(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}
// A non-blocking connect that has started and goes on without us.
inline bool connect_underway(int code)
{
    return code == EINPROGRESS || code == EINTR;
}
inline int close_socket(native_socket handle)
{
    return ::close(handle);
}
#endif

// Bytes handed to a single send()/recv().
constexpr std::size_t MAX_IO = 1u << 30;

// Shared by both systems (socket_options.cpp, socket_address.cpp).
[[noreturn]] void throw_last_error();
void set_int_option(native_socket handle, int level, int name, int value);
// Dotted text of the address, or "" when it cannot be rendered.
std::string address_text(const sockaddr_in &addr);

// Each system's own (socket_layer_posix.cpp / socket_layer_windows.cpp).
// One wait for readiness, as poll()/select() return: > 0 ready, 0 timed out, < 0 failed.
int wait_once(native_socket handle, bool for_write, int timeout_ms);
// An IPv4 socket of the type, not inherited by child processes. Throws NetError.
Socket open_socket(int type, int protocol);
// accept() that fills addr; the new descriptor is not inherited by child processes where the
// system can do that in the same call.
native_socket accept_into(native_socket listener, sockaddr_in &addr);
// Keeps an accepted descriptor from child processes where accept_into could not.
void disinherit(native_socket handle);
// SO_RCVTIMEO and SO_SNDTIMEO of ms >= 0 (0: none), in the form the system takes. Throws
// NetError.
void set_io_timeouts(native_socket handle, int ms);
// Keep-alive timing beyond the portable options; nothing where those options suffice.
void set_keepalive_times(native_socket handle, int idle_s, int interval_s);
// Throws the NetError for a failed getaddrinfo() that returned rc (0 with no result).
[[noreturn]] void throw_lookup_error(int rc);

} // namespace net::native
