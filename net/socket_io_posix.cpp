// Sending and receiving on BSD sockets.

#include "net/socket_layer.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace net {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL; // a vanished peer must not kill us with SIGPIPE
#else
constexpr int SEND_FLAGS = 0; // SO_NOSIGPIPE is set on the socket instead
#endif

// Bytes handed to a single send()/recv().
constexpr std::size_t MAX_IO = 1u << 30;

// A header and (up to MAX_IO of) its payload as one gathering write.
msghdr gathered(iovec (&parts)[2], const char *head, std::size_t head_size, const char *body,
                std::size_t body_size)
{
    parts[0].iov_base = const_cast<char *>(head);
    parts[0].iov_len = head_size;
    parts[1].iov_base = const_cast<char *>(body);
    parts[1].iov_len = body_size < MAX_IO ? body_size : MAX_IO;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body_size > 0 ? 2 : 1;
    return message;
}

bool interrupted(int code)
{
    return code == EINTR;
}

std::size_t receive(native_socket handle, char *data, std::size_t size, int flags)
{
    const std::size_t piece = size < MAX_IO ? size : MAX_IO;
    for (;;) {
        const ssize_t got = ::recv(handle, data, piece, flags);
        if (got < 0) {
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        return static_cast<std::size_t>(got);
    }
}

} // namespace

void Socket::send_all(const char *data, std::size_t size)
{
    while (size > 0) {
        const std::size_t piece = size < MAX_IO ? size : MAX_IO;
        const ssize_t sent = ::send(handle_, data, piece, SEND_FLAGS);
        if (sent < 0) {
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::size_t Socket::send_now(const char *head, std::size_t head_size, const char *body,
                             std::size_t body_size)
{
    iovec parts[2];
    const msghdr message = gathered(parts, head, head_size, body, body_size);
    for (;;) {
        const ssize_t sent = ::sendmsg(handle_, &message, SEND_FLAGS | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        const int code = last_error_code();
        if (interrupted(code))
            continue;
        if (code == EAGAIN || code == EWOULDBLOCK)
            return 0;
        throw_error(code);
    }
}

void Socket::send_all(const char *head, std::size_t head_size, const char *body,
                      std::size_t body_size)
{
    // One gathering write per attempt: a packet's header never leaves as a segment of its own
    // and its payload is not copied behind it first.
    while (head_size > 0) {
        iovec parts[2];
        const msghdr message = gathered(parts, head, head_size, body, body_size);
        const ssize_t sent = ::sendmsg(handle_, &message, SEND_FLAGS);
        if (sent < 0) {
            const int code = last_error_code();
            if (interrupted(code))
                continue;
            throw_error(code);
        }
        std::size_t done = static_cast<std::size_t>(sent);
        if (done < head_size) {
            head += done;
            head_size -= done;
            continue;
        }
        done -= head_size;
        head_size = 0;
        body += done;
        body_size -= done;
    }
    send_all(body, body_size);
}

std::size_t Socket::recv_some(char *data, std::size_t size)
{
    return receive(handle_, data, size, 0);
}

std::size_t Socket::peek(char *data, std::size_t size, int timeout_ms)
{
    if (!wait_readable(handle_, timeout_ms))
        throw NetError(ErrorKind::Timeout, 0, "timed out");
    return receive(handle_, data, size, MSG_PEEK);
}

} // namespace net
