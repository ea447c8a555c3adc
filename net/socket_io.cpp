// Plain sending and receiving, alike on both systems.

#include "net/socket_native.h"

namespace net {

namespace {

// Makes one successful read, which may return fewer bytes than asked for; 0 means the peer ended
// its side, or that size was 0.
std::size_t receive(native_socket handle, char *data, std::size_t size, int flags)
{
    // Capped so that the length fits the system call's type.
    const std::size_t piece = size < native::MAX_IO ? size : native::MAX_IO;
    for (;;) {
        const native::io_result got =
            ::recv(handle, data, static_cast<native::io_length>(piece), flags);
        if (got < 0) {
            const int code = last_error_code();
            if (native::interrupted(code))
                continue;
            throw_error(code);
        }
        return static_cast<std::size_t>(got);
    }
}

} // namespace

// Returns only once the system has taken every byte. If it throws, part of the data may already be
// sent, so repeating the whole call could duplicate bytes.
void Socket::send_all(const char *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t piece = size < native::MAX_IO ? size : native::MAX_IO;
        const native::io_result sent =
            ::send(handle_, data, static_cast<native::io_length>(piece), native::send_flags);
        if (sent < 0) {
            const int code = last_error_code();
            if (native::interrupted(code))
                continue;
            throw_error(code);
        }
        // A short send moves on: with 10 bytes left and 4 taken, the next pass sends the last 6.
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t Socket::recv_some(char *data, std::size_t size)
{
    return receive(handle_, data, size, 0);
}

// The bytes stay queued, so a later recv_some returns them again.
std::size_t Socket::peek(char *data, std::size_t size, int timeout_ms)
{
    if (!wait_readable(handle_, timeout_ms))
        throw NetError(ErrorKind::Timeout, 0, "timed out");
    return receive(handle_, data, size, MSG_PEEK);
}

} // namespace net
