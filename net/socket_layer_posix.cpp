// The socket layer on BSD sockets: descriptors, options, listening and error texts.

#include "net/socket_layer.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace net {

namespace {

[[noreturn]] void throw_last_error()
{
    throw_error(last_error_code());
}

// Waits until the socket is readable (or writable). Returns true when ready, false on
// time-out; throws on failure. timeout_ms < 0 waits without limit. Interrupted waits are
// repeated with the full time-out, which only lengthens a wait that was going to be long anyway.
bool wait_ready(native_socket handle, bool for_write, int timeout_ms)
{
    for (;;) {
        pollfd pfd{};
        pfd.fd = handle;
        pfd.events = for_write ? POLLOUT : POLLIN;
        const int rc = ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        const int code = last_error_code();
        if (code != EINTR)
            throw_error(code);
    }
}

std::string address_text(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
        return std::string();
    return text;
}

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] const char *strerror_result(const char *text, const char *)
{
    return text;
}
[[maybe_unused]] const char *strerror_result(int rc, const char *buffer)
{
    return rc == 0 ? buffer : nullptr;
}

void set_int_option(native_socket handle, int level, int name, int value)
{
    if (::setsockopt(handle, level, name, &value, sizeof value) != 0)
        throw_last_error();
}

Socket open_socket(int type, int protocol)
{
    // Child processes must not inherit connections.
#ifdef SOCK_CLOEXEC
    const native_socket handle = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
#else
    const native_socket handle = ::socket(AF_INET, type, protocol);
#endif
    if (handle == invalid_socket)
        throw_last_error();
    Socket sock(handle);
#ifdef SO_NOSIGPIPE
    set_int_option(handle, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    return sock;
}

} // namespace

int last_error_code()
{
    return errno;
}

void set_blocking(native_socket handle, bool blocking)
{
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0)
        throw_last_error();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0)
        throw_last_error();
}

bool wait_readable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, false, timeout_ms);
}

bool wait_writable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, true, timeout_ms);
}

std::string system_error_text(int code)
{
    char buffer[256] = {};
    const char *text = strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (!text || !*text)
        return "Unknown error " + std::to_string(code);
    return text;
}

ErrorKind classify_error(int code)
{
    // EAGAIN is what a receive or send reports when SO_RCVTIMEO/SO_SNDTIMEO runs out.
    if (code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK)
        return ErrorKind::Timeout;
    if (code == ECONNRESET)
        return ErrorKind::Reset;
    if (code == ECONNABORTED)
        return ErrorKind::Aborted;
    if (code == ECONNREFUSED)
        return ErrorKind::Refused;
    return ErrorKind::Other;
}

int timed_out_code()
{
    return ETIMEDOUT;
}

int bad_descriptor_code()
{
    return EBADF;
}

void ensure_started() {}

Socket Socket::tcp()
{
    return open_socket(SOCK_STREAM, IPPROTO_TCP);
}

Socket Socket::udp()
{
    return open_socket(SOCK_DGRAM, IPPROTO_UDP);
}

void Socket::shutdown_read() noexcept
{
    if (valid())
        ::shutdown(handle_, SHUT_RD);
}

void Socket::shutdown_write() noexcept
{
    if (valid())
        ::shutdown(handle_, SHUT_WR);
}

void Socket::shutdown_both() noexcept
{
    if (valid())
        ::shutdown(handle_, SHUT_RDWR);
}

void Socket::shutdown_for_close() noexcept
{
    shutdown_both();
}

void Socket::drain_before_close() noexcept {}

void Socket::close() noexcept
{
    if (valid()) {
        ::close(handle_);
        handle_ = invalid_socket;
    }
}

void Socket::reset_on_close()
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0)
        throw_last_error();
}

std::size_t Socket::bytes_waiting() const
{
    int count = 0;
    if (::ioctl(handle_, FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void Socket::set_timeout_ms(int ms)
{
    if (ms < 0)
        ms = 0;
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        throw_last_error();
    timeout_ms_ = ms;
}

void Socket::set_no_delay()
{
    set_int_option(handle_, IPPROTO_TCP, TCP_NODELAY, 1);
}

void Socket::set_buffer_sizes(int bytes)
{
    set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, bytes);
    set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

void Socket::set_keepalive(int idle_s, int interval_s, int count)
{
    set_int_option(handle_, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
#endif
#ifdef TCP_KEEPINTVL
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
#endif
#ifdef TCP_KEEPCNT
    set_int_option(handle_, IPPROTO_TCP, TCP_KEEPCNT, count);
#endif
#ifdef TCP_USER_TIMEOUT
    // Keep-alive only probes an idle connection. While our data goes unacknowledged (a send
    // into a dead link) the system would retry for about 15 minutes.
    set_int_option(handle_, IPPROTO_TCP, TCP_USER_TIMEOUT, (idle_s + interval_s * count) * 1000);
#endif
    (void)idle_s, (void)interval_s, (void)count;
}

void Socket::claim_port()
{
    set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
}

void Socket::share_port()
{
    set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
}

void Socket::bind(long long port, bool loopback)
{
    check_port(port, "bind");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(handle_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        throw_last_error();
}

void Socket::listen(int backlog)
{
    if (::listen(handle_, backlog) != 0)
        throw_last_error();
}

Socket Socket::accept(std::string *peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
#ifdef SOCK_CLOEXEC
    const native_socket client =
        ::accept4(handle_, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
#else
    const native_socket client = ::accept(handle_, reinterpret_cast<sockaddr *>(&addr), &len);
#endif
    if (client == invalid_socket) {
        const int code = last_error_code();
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
            return Socket();
        throw_error(code);
    }
    Socket accepted(client);
    // Some BSDs pass the listening socket's non-blocking mode on.
    set_blocking(client, true);
    if (peer)
        *peer = address_text(addr) + ":" + std::to_string(ntohs(addr.sin_port));
    return accepted;
}

int Socket::local_port() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::string Socket::peer_text() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!valid() || ::getpeername(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return "unknown";
    const std::string host = address_text(addr);
    if (host.empty())
        return "unknown";
    return host + ":" + std::to_string(ntohs(addr.sin_port));
}

std::string Socket::local_address() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!valid() || ::getsockname(handle_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::string();
    return address_text(addr);
}

} // namespace net
