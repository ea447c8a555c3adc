// Gathering and non-blocking sends on BSD sockets.

#include "net/socket_native.h"

#include <sys/uio.h>

namespace net {

namespace {

// A header and (up to MAX_IO of) its payload as one gathering write.
msghdr gathered(iovec (&parts)[2], const char *head, std::size_t head_size, const char *body,
                std::size_t body_size)
{
    // iovec has no const pointer type, hence the casts; sendmsg only reads through them.
    parts[0].iov_base = const_cast<char *>(head);
    parts[0].iov_len = head_size;
    parts[1].iov_base = const_cast<char *>(body);
    // Body bytes beyond MAX_IO are simply not offered, so a send may come up short even with room
    // in the buffer.
    parts[1].iov_len = body_size < native::MAX_IO ? body_size : native::MAX_IO;
    msghdr message{};
    // The message points into the caller's array, which must therefore outlive every sendmsg call
    // that uses it.
    message.msg_iov = parts;
    message.msg_iovlen = body_size > 0 ? 2 : 1;
    return message;
}

} // namespace

std::optional<std::size_t> Socket::recv_ready(char *data, std::size_t size)
{
    const std::size_t piece = size < native::MAX_IO ? size : native::MAX_IO;
    for (;;) {
        // MSG_DONTWAIT applies to this call alone; the descriptor keeps its mode, so a send in
        // another thread still blocks as before.
        const ssize_t got = ::recv(handle_, data, piece, MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        const int code = last_error_code();
        if (native::interrupted(code))
            continue;
        if (native::would_block(code))
            return std::nullopt;
        throw_error(code);
    }
}

// The count covers head and body together and may end inside the head, so the caller has to resume
// from that offset.
std::size_t Socket::send_now(const char *head, std::size_t head_size, const char *body,
                             std::size_t body_size)
{
    iovec parts[2];
    const msghdr message = gathered(parts, head, head_size, body, body_size);
    for (;;) {
        const ssize_t sent = ::sendmsg(handle_, &message, native::send_flags | MSG_DONTWAIT);
        if (sent >= 0)
            return static_cast<std::size_t>(sent);
        const int code = last_error_code();
        if (native::interrupted(code))
            continue;
        if (native::would_block(code))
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
        // No MSG_DONTWAIT is added here: on a blocking socket EAGAIN means that SO_SNDTIMEO ran
        // out, which classify_error reports as Timeout.
        const ssize_t sent = ::sendmsg(handle_, &message, native::send_flags);
        if (sent < 0) {
            const int code = last_error_code();
            if (native::interrupted(code))
                continue;
            throw_error(code);
        }
        std::size_t done = static_cast<std::size_t>(sent);
        // With a head of 8 and a body of 100, a send of 5 leaves 3 head bytes for another pass; a
        // following 50 finishes the head and takes 47 of the body, leaving 53.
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
    // An empty head skips the loop, so the whole body goes out here.
    send_all(body, body_size);
}

} // namespace net
