// What both systems do alike with a socket: waiting, opening, shutting down, closing and the
// options that take the same values everywhere.

#include "net/socket_native.h"

namespace net {

namespace native {

void throw_last_error()
{
    throw_error(last_error_code());
}

void set_int_option(native_socket handle, int level, int name, int value)
{
    if (::setsockopt(handle, level, name, reinterpret_cast<const char *>(&value), sizeof value) !=
        0)
        throw_last_error();
}

} // namespace native

namespace {

// Waits until the socket is readable (or writable). Returns true when ready, false on
// time-out; throws on failure. timeout_ms < 0 waits without limit. Interrupted waits are
// repeated with the full time-out, which only lengthens a wait that was going to be long anyway.
bool wait_ready(native_socket handle, bool for_write, int timeout_ms)
{
    for (;;) {
        const int rc = native::wait_once(handle, for_write, timeout_ms);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        const int code = last_error_code();
        if (!native::interrupted(code))
            throw_error(code);
    }
}

} // namespace

bool wait_readable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, false, timeout_ms);
}

bool wait_writable(native_socket handle, int timeout_ms)
{
    return wait_ready(handle, true, timeout_ms);
}

Socket Socket::tcp()
{
    return native::open_socket(SOCK_STREAM, IPPROTO_TCP);
}

Socket Socket::udp()
{
    return native::open_socket(SOCK_DGRAM, IPPROTO_UDP);
}

void Socket::shutdown_read() noexcept
{
    if (valid())
        ::shutdown(handle_, native::shut_read);
}

void Socket::shutdown_write() noexcept
{
    if (valid())
        ::shutdown(handle_, native::shut_write);
}

void Socket::shutdown_both() noexcept
{
    if (valid())
        ::shutdown(handle_, native::shut_both);
}

void Socket::close() noexcept
{
    if (valid()) {
        native::close_socket(handle_);
        handle_ = invalid_socket;
    }
}

void Socket::reset_on_close()
{
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (::setsockopt(handle_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&option),
                     sizeof option) != 0)
        native::throw_last_error();
}

void Socket::set_timeout_ms(int ms)
{
    if (ms < 0)
        ms = 0;
    native::set_io_timeouts(handle_, ms);
    timeout_ms_ = ms;
}

void Socket::set_no_delay()
{
    native::set_int_option(handle_, IPPROTO_TCP, TCP_NODELAY, 1);
}

void Socket::set_buffer_sizes(int bytes)
{
    native::set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, bytes);
    native::set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

void Socket::set_keepalive(int idle_s, int interval_s, int count)
{
    native::set_int_option(handle_, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    native::set_int_option(handle_, IPPROTO_TCP, TCP_KEEPIDLE, idle_s);
#endif
#ifdef TCP_KEEPINTVL
    native::set_int_option(handle_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s);
#endif
#ifdef TCP_KEEPCNT
    native::set_int_option(handle_, IPPROTO_TCP, TCP_KEEPCNT, count);
#endif
#ifdef TCP_USER_TIMEOUT
    // Keep-alive only probes an idle connection. While our data goes unacknowledged (a send
    // into a dead link) the system would retry for about 15 minutes.
    native::set_int_option(handle_, IPPROTO_TCP, TCP_USER_TIMEOUT,
                           (idle_s + interval_s * count) * 1000);
#endif
    (void)count;
    native::set_keepalive_times(handle_, idle_s, interval_s);
}

void Socket::share_port()
{
    native::set_int_option(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
}

} // namespace net
