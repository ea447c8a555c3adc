// Gathering and non-blocking sends on Winsock.

#include "net/socket_native.h"

#include <string>

namespace net {

std::optional<std::size_t> Socket::recv_ready(char *, std::size_t)
{
    // Switching the socket to non-blocking for a receive could catch a send of the writer's
    // thread meanwhile: the reader waits for data first instead (DirectSocket).
    return std::nullopt;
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
    parts[1].len = static_cast<ULONG>(body_size < native::MAX_IO ? body_size : native::MAX_IO);
    DWORD sent = 0;
    const int rc = ::WSASend(handle_, parts, body_size > 0 ? 2 : 1, &sent, 0, nullptr, nullptr);
    const int code = rc == 0 ? 0 : last_error_code();
    set_blocking(handle_, true);
    if (rc == 0)
        return static_cast<std::size_t>(sent);
    if (native::would_block(code))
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

} // namespace net
