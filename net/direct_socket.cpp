#include "net/direct_socket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "common/console_line.h"
#include "common/tunables.h"
#include "net/socket_closer.h"

namespace {

constexpr int SOCKET_BUFFER_BYTES = 8 * 1024 * 1024;
// How often a waiting reader looks whether this side has stopped reading.
constexpr int READ_SLICE_MS = 50;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts a write as under way for output_stalled while it lasts.
class Writing {
public:
    explicit Writing(std::atomic<int> &count) : count(count) { ++count; }
    ~Writing() { --count; }
    Writing(const Writing &) = delete;
    Writing &operator=(const Writing &) = delete;

private:
    std::atomic<int> &count;
};

// What a call on a wrapper that this side has closed meets: the system's "bad descriptor".
net::NetError closed_error()
{
    const int code = net::bad_descriptor_code();
    return net::NetError(net::ErrorKind::Other, code, net::system_error_text(code));
}

} // namespace

template <typename Call> auto DirectSocket::noted_send(Call &&call) -> decltype(call())
{
    sends_under_way.fetch_add(1);
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            sends_under_way.fetch_sub(1);
        } else {
            auto result = call();
            sends_under_way.fetch_sub(1);
            return result;
        }
    } catch (const net::NetError &e) {
        // Noted before the count drops, so that a reader waiting on the count finds it.
        note_write_failure(e);
        sends_under_way.fetch_sub(1);
        throw;
    } catch (...) {
        sends_under_way.fetch_sub(1);
        throw;
    }
}

DirectSocket::DirectSocket(net::Socket raw) : raw_socket(std::move(raw))
{
    _configure_socket();
}

// The descriptor is released here, by raw_socket, once no owner can be inside a call.
DirectSocket::~DirectSocket()
{
    close();
    // The closing thread first: it stops the writer thread.
    if (finisher.joinable())
        finisher.join();
    if (writer.joinable())
        writer.join();
    // So that the peer still gets what it had not read yet, such as our last FILE_CANCEL: the
    // descriptor is closed once the peer has ended its side too, in the background.
    net::close_gracefully(std::move(raw_socket));
}

void DirectSocket::_configure_socket()
{
    try {
        raw_socket.set_timeout_ms(tunables::peer_socket_timeout_ms.load());
        raw_socket.set_no_delay();
        raw_socket.set_buffer_sizes(SOCKET_BUFFER_BYTES);
        raw_socket.set_keepalive(tunables::keepalive_idle_s.load(),
                                 tunables::keepalive_interval_s.load(),
                                 tunables::keepalive_count.load());
        console_line("Socket configured (keepalive, 2hr timeout)");
    } catch (const net::NetError &e) {
        // The steps made so far stay; the socket is usable without the rest.
        console_line(std::string("Socket config warning: ") + e.what());
    }
}

void DirectSocket::send_data(std::string_view data, DataPacketType data_type)
{
    if (data.size() > 0xFFFFFFFFull)
        throw net::NetError(net::ErrorKind::Other, 0,
                            "Payload of " + std::to_string(data.size()) +
                                " bytes does not fit in one packet");
    // Built outside the lock so that the lock covers the write alone. Header and payload go
    // out in one gathering write: a 256 KiB chunk is not copied behind its header first.
    const std::string header =
        packet::encode_header(data_type, static_cast<std::uint32_t>(data.size()));
    std::lock_guard<std::timed_mutex> guard(_lock);
    if (is_closed())
        throw closed_error();
    write_posted();
    const Writing under_way(writing);
    note_output();
    if (tls) {
        seal(header, data);
        noted_send([&] { raw_socket.send_all(sealed_out.data(), sealed_out.size()); });
    } else {
        noted_send(
            [&] { raw_socket.send_all(header.data(), header.size(), data.data(), data.size()); });
    }
    note_output();
}

void DirectSocket::seal(std::string_view head, std::string_view body)
{
    try {
        tls->write(head);
        if (!body.empty())
            tls->write(body);
    } catch (const net::TlsError &e) {
        throw net::NetError(net::ErrorKind::Other, 0, std::string("TLS: ") + e.what());
    }
    tls->take_output(sealed_out);
}

void DirectSocket::post_tls_output()
{
    std::lock_guard<std::mutex> queue_guard(post_lock);
    if (is_closed() || post_failure)
        return;
    // Behind every packet posted so far: its number claims no packet that has not left.
    posted.push_back({std::string(), false, posted_count, false});
    if (!writer.joinable())
        writer = std::thread([this] { writer_loop(); });
    post_cv.notify_all();
}

std::uint64_t DirectSocket::post_data(std::string_view data, DataPacketType data_type)
{
    if (data.size() > MAX_POSTED_BYTES)
        throw net::NetError(net::ErrorKind::Other, 0,
                            "Payload of " + std::to_string(data.size()) +
                                " bytes does not fit in one packet");
    const std::string header =
        packet::encode_header(data_type, static_cast<std::uint32_t>(data.size()));
    std::lock_guard<std::mutex> queue_guard(post_lock);
    if (is_closed())
        throw closed_error();
    if (post_failure)
        throw *post_failure;

    std::size_t sent = 0;
    // A writer holding the lock may itself be waiting for the peer: never wait behind it.
    std::unique_lock<std::timed_mutex> write_guard(_lock, std::defer_lock);
    if (posted.empty() && write_guard.try_lock()) {
        if (tls) {
            // Encrypted now, in the order of the lock; what the system does not take at once
            // waits as ciphertext.
            seal(header, data);
            sent = send_now_noting(sealed_out.data(), sealed_out.size(), nullptr, 0);
            if (sent > 0)
                note_output();
            if (sent == sealed_out.size()) {
                posted_out.store(++posted_count, std::memory_order_release);
                return posted_count;
            }
            if (writing == 0)
                note_output();
            std::string sealed(sealed_out.data() + sent, sealed_out.size() - sent);
            posted_bytes += sealed.size();
            posted.push_back(
                {std::move(sealed), data_type == DataPacketType::CHAT, ++posted_count, true});
            if (!writer.joinable())
                writer = std::thread([this] { writer_loop(); });
            post_cv.notify_all();
            return posted_count;
        }
        sent = send_now_noting(header.data(), header.size(), data.data(), data.size());
        if (sent > 0)
            note_output();
        if (sent == header.size() + data.size()) {
            // Nothing was queued before it: every earlier packet has left too.
            posted_out.store(++posted_count, std::memory_order_release);
            return posted_count;
        }
        // The rest of this packet must leave before anything else: it goes first in the
        // queue, which every writer empties before writing a packet of its own.
    } else if (posted_bytes + header.size() + data.size() > MAX_POSTED_BYTES) {
        throw net::NetError(net::ErrorKind::Other, 0, "Send queue full");
    }
    std::string rest;
    rest.reserve(header.size() + data.size() - sent);
    if (sent < header.size())
        rest.append(header, sent).append(data);
    else
        rest.append(data.substr(sent - header.size()));
    if (posted.empty() && writing == 0)
        note_output(); // the wait of this packet begins now
    posted_bytes += rest.size();
    posted.push_back({std::move(rest), data_type == DataPacketType::CHAT, ++posted_count});
    if (!writer.joinable())
        writer = std::thread([this] { writer_loop(); });
    post_cv.notify_all();
    return posted_count;
}

void DirectSocket::write_posted()
{
    for (;;) {
        Posted next;
        {
            std::lock_guard<std::mutex> queue_guard(post_lock);
            if (posted.empty())
                return;
            next = std::move(posted.front());
            posted.pop_front();
        }
        try {
            const Writing under_way(writing);
            note_output();
            if (tls && !next.sealed) {
                seal(next.bytes, std::string_view());
                noted_send([&] { raw_socket.send_all(sealed_out.data(), sealed_out.size()); });
            } else {
                noted_send([&] { raw_socket.send_all(next.bytes.data(), next.bytes.size()); });
            }
            note_output();
        } catch (const net::NetError &e) {
            std::lock_guard<std::mutex> queue_guard(post_lock);
            // The connection is broken: what is still queued can never arrive, nor the rest
            // of the packet that was being written.
            post_failure = e;
            posted_bytes -= next.bytes.size();
            lost_chat_lines += next.chat ? 1 : 0;
            drop_posted();
            post_cv.notify_all();
            throw;
        }
        std::lock_guard<std::mutex> queue_guard(post_lock);
        posted_bytes -= next.bytes.size();
        posted_out.store(next.number, std::memory_order_release);
        post_cv.notify_all();
    }
}

void DirectSocket::drop_posted()
{
    for (const Posted &packet : posted) {
        posted_bytes -= packet.bytes.size();
        lost_chat_lines += packet.chat ? 1 : 0;
    }
    posted.clear();
}

void DirectSocket::note_output()
{
    output_moved_ms.store(now_ms(), std::memory_order_relaxed);
}

bool DirectSocket::output_stalled(int ms) const
{
    {
        std::lock_guard<std::mutex> queue_guard(post_lock);
        if (posted_bytes == 0 && writing == 0)
            return false;
    }
    return now_ms() - output_moved_ms.load(std::memory_order_relaxed) >= ms;
}

std::size_t DirectSocket::undelivered_chat_lines() const
{
    std::lock_guard<std::mutex> queue_guard(post_lock);
    return lost_chat_lines;
}

void DirectSocket::writer_loop()
{
    std::unique_lock<std::mutex> queue_guard(post_lock);
    for (;;) {
        post_cv.wait(queue_guard, [this] { return writer_stop || !posted.empty(); });
        if (writer_stop)
            return;
        queue_guard.unlock();
        try {
            std::lock_guard<std::timed_mutex> guard(_lock);
            write_posted();
        } catch (const net::NetError &) {
            // Recorded in post_failure; the packet listener reports the broken connection.
        }
        queue_guard.lock();
    }
}

bool DirectSocket::flush_posted(int timeout_ms)
{
    // Looked at in slices: a stall shows by time passing, not by a notification.
    constexpr auto SLICE = std::chrono::milliseconds(20);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        {
            std::unique_lock<std::mutex> queue_guard(post_lock);
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + SLICE);
            post_cv.wait_until(queue_guard, until,
                               [this] { return posted_bytes == 0 || writer_stop; });
            if (posted_bytes == 0)
                return true;
            if (writer_stop || std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        if (output_stalled(STALLED_MS))
            return false;
    }
}

std::string DirectSocket::recv_all(std::size_t n)
{
    std::string buffer;
    std::size_t got = 0;
    while (got < n) {
        // Grow by at most one read at a time: a length field is no reason to reserve memory.
        const std::size_t piece = std::min(packet::CHUNK_SIZE, n - got);
        buffer.resize(got + piece);
        got += read_some(&buffer[got], piece);
        buffer.resize(got);
    }
    return buffer;
}

void DirectSocket::recv_into(char *buffer, std::size_t n)
{
    std::size_t got = 0;
    while (got < n)
        got += read_some(buffer + got, std::min(packet::CHUNK_SIZE, n - got));
}

void DirectSocket::wait_for_data()
{
    // The receiving direction is never shut down: on Windows that does not wake a blocked
    // receive, and there the peer's next packet would reset the connection; elsewhere it would
    // make the stream read as ended while the peer's data still arrives, and a closing
    // connection could no longer see the peer's real end (socket_closer.h). So the reader
    // waits in slices and looks at the flags between them.
    const int limit_ms = raw_socket.timeout_ms();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto stopped = [this] { return read_shut || is_closed(); };
        if (stopped())
            throw net::NetError(net::ErrorKind::Closed, 0, "Socket closed");
        try {
            if (net::wait_readable(raw_socket.handle(), READ_SLICE_MS))
                return;
        } catch (const net::NetError &) {
            // close() cancels the wait itself.
            if (stopped())
                throw net::NetError(net::ErrorKind::Closed, 0, "Socket closed");
            throw;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (limit_ms > 0 && waited >= std::chrono::milliseconds(limit_ms))
            throw net::NetError(net::ErrorKind::Timeout, net::timed_out_code(), "Socket timeout");
    }
}

std::size_t DirectSocket::receive_some(char *buffer, std::size_t size)
{
    if (!read_shut && !is_closed()) {
        if (const std::optional<std::size_t> got = raw_socket.recv_ready(buffer, size))
            return *got;
    }
    wait_for_data();
    return raw_socket.recv_some(buffer, size);
}

std::size_t DirectSocket::read_some(char *buffer, std::size_t size)
{
    if (is_closed())
        throw closed_error();
    note_read(size);
    if (tls)
        return read_tls(buffer, size);
    std::size_t got = 0;
    try {
        got = receive_some(buffer, size);
    } catch (const net::NetError &e) {
        if (e.kind() == net::ErrorKind::Timeout)
            throw net::NetError(net::ErrorKind::Timeout, e.code(), "Socket timeout");
        throw;
    }
    if (got == 0)
        throw end_of_stream();
    return got;
}

std::size_t DirectSocket::send_now_noting(const char *head, std::size_t head_size, const char *body,
                                          std::size_t body_size)
{
    return noted_send([&] { return raw_socket.send_now(head, head_size, body, body_size); });
}

void DirectSocket::note_write_failure(const net::NetError &e) noexcept
{
    if (e.kind() != net::ErrorKind::Timeout || e.code() == 0)
        return;
    int none = 0;
    write_timeout_code.compare_exchange_strong(none, e.code());
}

net::NetError DirectSocket::end_of_stream() const
{
    // The system wakes the reader and the writer together. A send that took the time-out may
    // not have reached note_write_failure yet: give it a moment (a failing send returns at
    // once; one that still waits for room, on a stream the peer ended on its side only, is
    // not waited for beyond this bound).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (write_timeout_code.load() == 0 && sends_under_way.load() > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (const int code = write_timeout_code.load(); code != 0)
        return net::NetError(net::ErrorKind::Timeout, code, net::system_error_text(code));
    return net::NetError(net::ErrorKind::Closed, 0, "Socket closed");
}

std::size_t DirectSocket::read_tls(char *buffer, std::size_t size)
{
    // Decrypted straight into the caller's buffer; ciphertext is read a chunk at a time, as
    // in the clear. What TLS refuses (a forged or malformed record, a flood of post-handshake
    // messages, a stream cut inside a record) ends the reader with a TlsError, whose text says
    // what happened; the end of the stream and the socket's own failures stay NetErrors.
    for (;;) {
        std::size_t n = 0;
        try {
            n = tls->read(buffer, size);
        } catch (const net::TlsError &e) {
            throw net::TlsError(std::string("TLS: ") + e.what());
        }
        if (tls->read_has_output())
            post_tls_output();
        if (n > 0)
            return n;
        if (tls->closed())
            throw net::NetError(net::ErrorKind::Closed, 0, "Socket closed");
        // Received straight into the channel's input buffer: no copy on the way to OpenSSL.
        char *space = tls->input_space(packet::CHUNK_SIZE);
        std::size_t got = 0;
        try {
            got = receive_some(space, packet::CHUNK_SIZE);
        } catch (const net::NetError &e) {
            if (e.kind() == net::ErrorKind::Timeout)
                throw net::NetError(net::ErrorKind::Timeout, e.code(), "Socket timeout");
            throw;
        }
        // A stream that ends inside a record gives nothing of that record: TLS hands out only
        // what it has authenticated. One that ends between records (without the peer's
        // close_notify) is an ordinary end.
        if (got == 0) {
            if (tls->holds_partial_record() && write_timeout_code == 0)
                throw net::TlsError("TLS: the connection ended inside a record");
            throw end_of_stream();
        }
        try {
            tls->commit_input(got);
        } catch (const net::TlsError &e) {
            throw net::TlsError(std::string("TLS: ") + e.what());
        }
    }
}

void DirectSocket::start_tls(std::unique_ptr<net::TlsChannel> channel, int timeout_ms)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    // The alert that tells the peer why, before the handshake's failure is passed on.
    const auto send_alert = [&] {
        try {
            const std::string out = channel->take_output();
            if (!out.empty())
                raw_socket.send_now(out.data(), out.size(), nullptr, 0);
        } catch (const std::exception &) {
            // The connection is going anyway.
        }
    };
    channel->start();
    char cipher[16 * 1024 + 256];
    for (;;) {
        const std::string out = channel->take_output();
        if (!out.empty())
            raw_socket.send_all(out.data(), out.size());
        if (channel->handshake_done())
            break;
        // In slices, so that close() from another thread ends the wait soon.
        for (;;) {
            if (is_closed())
                throw closed_error();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw net::NetError(net::ErrorKind::Timeout, net::timed_out_code(),
                                    "TLS handshake timed out");
            if (net::wait_readable(raw_socket.handle(), static_cast<int>(std::min<long long>(
                                                            left.count(), READ_SLICE_MS))))
                break;
        }
        const std::size_t got = raw_socket.recv_some(cipher, sizeof cipher);
        if (got == 0)
            throw net::NetError(net::ErrorKind::Closed, 0,
                                "Socket closed during the TLS handshake");
        // Packets the peer sent right behind its last handshake message stay buffered in the
        // channel for the reader.
        try {
            channel->put_input(cipher, got);
        } catch (const net::TlsError &) {
            send_alert();
            throw;
        }
    }
    // close() may come from another thread meanwhile (an exchange given up): it looks at the
    // channel under the same lock.
    std::lock_guard<std::mutex> guard(state_lock);
    if (closed)
        throw closed_error();
    tls = std::move(channel);
}

void DirectSocket::note_read(std::size_t size)
{
    std::size_t seen = largest_read_size.load(std::memory_order_relaxed);
    while (size > seen &&
           !largest_read_size.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

std::size_t DirectSocket::largest_read() const
{
    return largest_read_size.load(std::memory_order_relaxed);
}

std::size_t DirectSocket::peek(char *data, std::size_t size, int timeout_ms)
{
    if (is_closed())
        throw closed_error();
    return raw_socket.peek(data, size, timeout_ms);
}

void DirectSocket::set_timeout_ms(int ms)
{
    if (is_closed())
        throw closed_error();
    raw_socket.set_timeout_ms(ms);
}

std::string DirectSocket::peer_text() const
{
    return raw_socket.peer_text();
}

void DirectSocket::shutdown_read() noexcept
{
    read_shut = true;
}

void DirectSocket::close(int finish_ms) noexcept
{
    bool encrypted = false;
    {
        std::lock_guard<std::mutex> guard(state_lock);
        if (closed)
            return;
        closed = true;
        encrypted = tls != nullptr;
    }
    // Every later packet fails from here on. TLS ends with close_notify, so that the peer can
    // tell our end from a cut: at once when no packet is under way, otherwise once it is
    // written (a send worker's chunk whose write waits for the peer's reader).
    if (encrypted) {
        std::unique_lock<std::timed_mutex> write_guard(_lock, std::try_to_lock);
        if (write_guard.owns_lock()) {
            end_tls_stream(std::chrono::steady_clock::now());
        } else if (finish_ms > 0) {
            // What is queued behind that packet goes no more, as when the stream is cut: the
            // lines among it count as undelivered now. The rest of a record that was partly
            // written could only go first; without it the stream stays cut.
            bool cut = false;
            {
                std::lock_guard<std::mutex> queue_guard(post_lock);
                cut = !posted.empty() && posted.front().sealed;
                drop_posted();
            }
            if (!cut && finish_in_background(finish_ms))
                return;
        }
    }
    shut_down_sending();
}

bool DirectSocket::finish_in_background(int finish_ms) noexcept
{
    // The caller does not wait for the peer's reader (see the class comment). Past the bound
    // the stream is cut: the peer may have stopped reading.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(finish_ms);
    try {
        finisher = std::thread([this, deadline] {
            {
                std::unique_lock<std::timed_mutex> write_guard(_lock, std::defer_lock);
                if (write_guard.try_lock_until(deadline))
                    end_tls_stream(deadline);
            }
            shut_down_sending();
        });
        return true;
    } catch (const std::exception &) {
        return false; // no thread to be had: cut now
    }
}

void DirectSocket::shut_down_sending() noexcept
{
    // Shutting the sending side down makes writes fail and lets the peer read what was sent,
    // then the end of the stream; a waiting reader sees the flag. The descriptor itself stays
    // reserved until the destructor, so it cannot be reused meanwhile.
    raw_socket.shutdown_for_close();
    {
        std::lock_guard<std::mutex> queue_guard(post_lock);
        writer_stop = true;
        drop_posted();
    }
    post_cv.notify_all();
}

void DirectSocket::end_tls_stream(std::chrono::steady_clock::time_point deadline) noexcept
{
    // What the system does not take at once may still go until the deadline.
    const auto send_by_deadline = [&](const std::string &bytes) {
        std::size_t sent = 0;
        for (;;) {
            sent += raw_socket.send_now(bytes.data() + sent, bytes.size() - sent, nullptr, 0);
            if (sent == bytes.size())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            net::wait_writable(raw_socket.handle(),
                               static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        }
    };
    try {
        {
            std::lock_guard<std::mutex> queue_guard(post_lock);
            if (!posted.empty() && posted.front().sealed) {
                const Posted &rest = posted.front();
                if (!send_by_deadline(rest.bytes))
                    return;
                posted_bytes -= rest.bytes.size();
                posted_out.store(rest.number, std::memory_order_release);
                posted.pop_front();
            }
        }
        tls->close();
        send_by_deadline(tls->take_output());
    } catch (const std::exception &) {
        // The connection is going anyway.
    }
}

bool DirectSocket::is_closed() const
{
    std::lock_guard<std::mutex> guard(state_lock);
    return closed;
}
