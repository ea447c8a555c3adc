#pragma once

// The one portable socket layer: every socket system call of the program is made behind this
// header. socket_options/address/io/connect.cpp make the calls that are alike on both systems
// (through socket_native.h), the socket_*_posix.cpp files what only BSD sockets do, the
// socket_*_windows.cpp files what only Winsock does, socket_layer.cpp what needs no system at
// all. Qt-free, so that it can be compiled and fuzzed on its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace net {

#ifdef _WIN32
using native_socket = SOCKET;
constexpr native_socket invalid_socket = INVALID_SOCKET;
#else
using native_socket = int;
constexpr native_socket invalid_socket = -1;
#endif

// What a failed socket call met. Closed and Timeout are the program's own conditions
// ("Socket closed", "Socket timeout"); the rest come from the system's error code.
enum class ErrorKind { Closed, Timeout, Reset, Aborted, Refused, Other };

class NetError : public std::runtime_error {
public:
    NetError(ErrorKind kind, int code, const std::string &message)
        : std::runtime_error(message), kind_(kind), code_(code)
    {
    }
    ErrorKind kind() const { return kind_; }
    int code() const { return code_; } // system error number, 0 for the program's own
private:
    ErrorKind kind_;
    int code_;
};

// The names of the error kinds in "Connection lost: " texts:
// Closed, Timeout -> "ConnectionError"; Reset -> "ConnectionResetError";
// Aborted -> "ConnectionAbortedError"; everything else -> "OSError".
const char *error_kind_name(ErrorKind kind);

// The system's message text for an error number, as UTF-8 (strerror / FormatMessage; on
// Windows it carries the number, e.g. "[WinError 10013] ...").
std::string system_error_text(int code);

#ifdef _WIN32
// The system's own words for an error number as FormatMessageW gives them (UTF-16, line end
// included); system_error_text is made from them.
std::wstring system_message(int code);
#endif

// Classifies a system error number (ETIMEDOUT -> Timeout, ECONNRESET -> Reset, ...).
ErrorKind classify_error(int code);
// The system's numbers for a time-out and for a call on a descriptor that is not (any more)
// a socket.
int timed_out_code();
int bad_descriptor_code();

// The error number of the last failed socket call (errno / WSAGetLastError).
int last_error_code();
// Throws the NetError for a system error number.
[[noreturn]] void throw_error(int code);
// Switches a descriptor between blocking and non-blocking mode. Throws NetError.
void set_blocking(native_socket handle, bool blocking);
// Waits up to timeout_ms (negative: without limit) until the descriptor is readable, or for a
// listening socket until a connection waits. False when the time ran out. Throws NetError.
bool wait_readable(native_socket handle, int timeout_ms);
// The same until the descriptor takes data, or a non-blocking connect has finished.
bool wait_writable(native_socket handle, int timeout_ms);
// Throws NetError "<call>(): port must be 0-65535." for a number no port can have.
void check_port(long long port, const char *call);

// Starts Winsock once per process; does nothing elsewhere. Safe to call repeatedly.
void ensure_started();

// A socket descriptor with an owner. Move-only; closes the descriptor when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(native_socket handle) : handle_(handle) {}
    ~Socket();
    Socket(Socket &&other) noexcept;
    Socket &operator=(Socket &&other) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    static Socket tcp(); // IPv4 stream socket; throws NetError
    static Socket udp(); // IPv4 datagram socket; throws NetError

    bool valid() const { return handle_ != invalid_socket; }
    native_socket handle() const { return handle_; }
    native_socket release();

    // Receive and send time-out; 0 or less means none (block without limit).
    void set_timeout_ms(int ms);
    int timeout_ms() const { return timeout_ms_; }

    // Sends every byte, repeating partial writes. Throws NetError.
    void send_all(const char *data, std::size_t size);
    // Sends `head` followed by `body` as if they were one buffer, without copying them
    // together first. Throws NetError.
    void send_all(const char *head, std::size_t head_size, const char *body, std::size_t body_size);
    // Sends as much of `head` followed by `body` as the system takes at once, without waiting
    // for room; returns the number of bytes sent (0 when the send buffer is full). On Windows
    // the socket is non-blocking for the duration of the call, so no other thread may be in a
    // blocking call on it meanwhile. Throws NetError.
    std::size_t send_now(const char *head, std::size_t head_size, const char *body,
                         std::size_t body_size);
    // One receive of at most `size` bytes; returns 0 at end of stream. Throws NetError
    // (kind Timeout when the time-out runs out). Repeats reads interrupted by a signal.
    std::size_t recv_some(char *data, std::size_t size);
    // One receive of what has already arrived, without waiting: 0 at end of stream, nullopt
    // when nothing has. Where the system cannot receive without waiting while another thread
    // may send (Winsock, see send_now), nullopt without trying. Throws NetError.
    std::optional<std::size_t> recv_ready(char *data, std::size_t size);
    // Waits up to timeout_ms (negative: without limit) for at least one byte and copies up to
    // `size` bytes without taking them out of the stream (MSG_PEEK). Returns 0 at end of stream;
    // throws NetError of kind Timeout when nothing arrives in time.
    std::size_t peek(char *data, std::size_t size, int timeout_ms);

    void shutdown_read() noexcept;
    void shutdown_write() noexcept;
    void shutdown_both() noexcept;
    // Ends this side's use of the connection but keeps the descriptor: only the sending
    // direction is shut down (the peer reads what was sent, then the end of the stream), and a
    // blocked writer fails. On Windows calls blocked in other threads are cancelled as well.
    // The descriptor goes through net::close_gracefully (socket_closer.h).
    void shutdown_for_close() noexcept;
    void close() noexcept;
    // Makes close() reset the connection (SO_LINGER 0) instead of ending the stream. Throws
    // NetError.
    void reset_on_close();
    // Bytes received that nobody has read yet; 0 when that cannot be read.
    std::size_t bytes_waiting() const;

    // Tuning of a connected TCP socket; each throws NetError.
    void set_no_delay();              // TCP_NODELAY
    void set_buffer_sizes(int bytes); // SO_SNDBUF, then SO_RCVBUF
    // SO_KEEPALIVE with these values where the system takes them (Windows: idle and interval
    // only), and a TCP_USER_TIMEOUT that ends an unacknowledged send once keep-alive would
    // have declared the link dead.
    void set_keepalive(int idle_s, int interval_s, int count);

    // Makes the port this socket binds its own. Elsewhere that is SO_REUSEADDR, so that a
    // restarted server can bind while old connections linger; on Windows SO_REUSEADDR would
    // let another program bind the same port and take our connections, so there it is
    // SO_EXCLUSIVEADDRUSE, which refuses every second bind. Call before bind(). Throws NetError.
    void claim_port();
    // Asks to share the port with other sockets (SO_REUSEADDR on every system). Call before
    // bind(). Throws NetError.
    void share_port();
    // Binds to 127.0.0.1 (loopback) or 0.0.0.0 on `port`; 0 lets the system choose. Throws
    // NetError ("bind(): port must be 0-65535." for a number outside that range).
    void bind(long long port, bool loopback);
    // Starts listening. Throws NetError.
    void listen(int backlog);
    // Takes the next waiting connection, blocking mode, not inherited by child processes.
    // Returns an invalid socket when none is waiting on a non-blocking listener, or when the
    // call was interrupted. Throws NetError for anything else. `peer` receives "a.b.c.d:port".
    Socket accept(std::string *peer = nullptr);
    // The local port, or 0 when it cannot be read.
    int local_port() const;

    // "a.b.c.d:port" of the remote end, or "unknown".
    std::string peer_text() const;
    // Dotted address of the local end, or "" when it cannot be read.
    std::string local_address() const;

private:
    native_socket handle_ = invalid_socket;
    int timeout_ms_ = 0;
};

// Resolves `host` (dotted IPv4 or a host name) to IPv4 and connects, waiting at most
// timeout_ms (0: no limit). Throws NetError: Refused, Timeout, or Other with the system's
// text (unresolvable name, unreachable network, a port outside 0-65535). The returned
// socket has no time-out set. When `abandon` is given, the wait for the connection ends soon
// after the flag is set, with a NetError of kind Closed; the name look-up cannot be cut short.
Socket tcp_connect(const std::string &host, long long port, int timeout_ms,
                   const std::atomic<bool> *abandon = nullptr);

// Connects a UDP socket to an IPv4 address (nothing is sent) and returns the local
// address that the system chose for the route. Throws NetError.
std::string udp_route_address(const std::string &ipv4, int port);

// The IPv4 addresses that this computer's host name resolves to, in resolver order; empty
// when the name or its look-up fails. A result that cannot be rendered ends the list.
std::vector<std::string> host_ipv4_addresses();

// The IPv4 addresses of every network interface that is up, loopback left out, in the
// system's order and each once (getifaddrs; GetAdaptersAddresses on Windows). Empty when the
// system cannot list them.
std::vector<std::string> interface_ipv4_addresses();

} // namespace net
