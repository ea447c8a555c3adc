// The socket layer on BSD sockets: descriptors, options that differ, and error texts.

#include "net/socket_native.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>

namespace net {

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] const char *strerror_result(const char *text, const char *)
{
    return text;
}
[[maybe_unused]] const char *strerror_result(int rc, const char *buffer)
{
    return rc == 0 ? buffer : nullptr;
}

} // namespace

namespace native {

int wait_once(native_socket handle, bool for_write, int timeout_ms)
{
    pollfd pfd{};
    pfd.fd = handle;
    pfd.events = for_write ? POLLOUT : POLLIN;
    return ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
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

native_socket accept_into(native_socket listener, sockaddr_in &addr)
{
    socklen_t len = sizeof addr;
#ifdef SOCK_CLOEXEC
    return ::accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
#else
    return ::accept(listener, reinterpret_cast<sockaddr *>(&addr), &len);
#endif
}

void disinherit(native_socket) {}

void set_io_timeouts(native_socket handle, int ms)
{
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        throw_last_error();
}

void set_keepalive_times(native_socket, int, int) {}

void throw_lookup_error(int rc)
{
    if (rc == EAI_SYSTEM)
        throw_error(last_error_code());
    throw NetError(ErrorKind::Other, rc, rc != 0 ? ::gai_strerror(rc) : "Name not resolved");
}

} // namespace native

int last_error_code()
{
    return errno;
}

void set_blocking(native_socket handle, bool blocking)
{
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0)
        native::throw_last_error();
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && ::fcntl(handle, F_SETFL, wanted) < 0)
        native::throw_last_error();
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

void Socket::shutdown_for_close() noexcept
{
    // Only the sending direction: a blocked send fails at once, and the peer still gets what
    // was sent before the end of the stream.
    shutdown_write();
}

std::size_t Socket::bytes_waiting() const
{
    int count = 0;
    if (::ioctl(handle_, FIONREAD, &count) != 0 || count < 0)
        return 0;
    return static_cast<std::size_t>(count);
}

void Socket::claim_port()
{
    native::set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
}

} // namespace net
