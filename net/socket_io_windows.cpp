// Sending and receiving on Winsock.

#include "net/socket_layer.h"

#include <string>

#include <winsock2.h>

namespace net {

namespace {

// Bytes handed to a single send()/recv(); Winsock takes an int.
constexpr std::size_t MAX_IO = 1u << 30;

std::size_t receive(native_socket handle, char *data, std::size_t size, int flags)
{
    const std::size_t piece = size < MAX_IO ? size : MAX_IO;
    for (;;) {
        const int got = ::recv(handle, data, static_cast<int>(piece), flags);
        if (got == SOCKET_ERROR) {
            const int code = last_error_code();
            if (code == WSAEINTR)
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
        const int sent = ::send(handle_, data, static_cast<int>(piece), 0);
        if (sent == SOCKET_ERROR) {
            const int code = last_error_code();
            if (code == WSAEINTR)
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
    // Winsock has no per-call non-blocking flag: the socket is non-blocking for this one send.
    // No other call on it can be caught by that: writers take turns under the caller's lock,
    // and the reader waits until data is there before it receives (DirectSocket). A socket
    // that a notifier watches cannot be switched; the caller then queues the packet.
    try {
        set_blocking(handle_, false);
    } catch (const NetError &) {
        return 0;
    }
    WSABUF parts[2];
    parts[0].buf = const_cast<char *>(head);
    parts[0].len = static_cast<ULONG>(head_size);
    parts[1].buf = const_cast<char *>(body);
    parts[1].len = static_cast<ULONG>(body_size < MAX_IO ? body_size : MAX_IO);
    DWORD sent = 0;
    const int rc = ::WSASend(handle_, parts, body_size > 0 ? 2 : 1, &sent, 0, nullptr, nullptr);
    const int code = rc == 0 ? 0 : last_error_code();
    set_blocking(handle_, true);
    if (rc == 0)
        return static_cast<std::size_t>(sent);
    if (code == WSAEWOULDBLOCK)
        return 0;
    throw_error(code);
}

void Socket::send_all(const char *head, std::size_t head_size, const char *body,
                      std::size_t body_size)
{
    std::string joined;
    joined.reserve(head_size + body_size);
    joined.append(head, head_size).append(body, body_size);
    send_all(joined.data(), joined.size());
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
