#include "net/socket_listener.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/format_file_size.h"
#include "net/packet.h"

namespace {

// Reads a payload into a QByteArray that grows with the bytes that have arrived, so that a
// length field alone never reserves more than one read's worth of memory.
QByteArray read_payload(DirectSocket &sock, std::uint32_t length)
{
    QByteArray data;
    qsizetype got = 0;
    const auto total = static_cast<qsizetype>(length);
    while (got < total) {
        const qsizetype piece =
            std::min<qsizetype>(static_cast<qsizetype>(packet::CHUNK_SIZE), total - got);
        if (data.capacity() < got + piece)
            data.reserve(std::min(total, std::max(got + piece, 2 * data.capacity())));
        data.resize(got + piece);
        sock.recv_into(data.data() + got, static_cast<std::size_t>(piece));
        got += piece;
    }
    return data;
}

// Reads and drops a payload that nobody needs, a piece at a time.
void discard_payload(DirectSocket &sock, std::uint32_t length)
{
    if (length == 0)
        return;
    std::vector<char> scratch(std::min<std::size_t>(length, packet::CHUNK_SIZE));
    std::size_t left = length;
    while (left > 0) {
        const std::size_t piece = std::min(left, scratch.size());
        sock.recv_into(scratch.data(), piece);
        left -= piece;
    }
}

} // namespace

QString SocketListener::loss_reason(net::ErrorKind kind)
{
    if (kind == net::ErrorKind::Timeout)
        return QStringLiteral("Peer stopped responding");
    return QStringLiteral("Connection lost: ") + QLatin1String(net::error_kind_name(kind));
}

SocketListener::SocketListener(DirectSocketPtr sock, QObject *parent)
    : QThread(parent), sock(std::move(sock))
{
    // Queued signals copy their arguments through the meta-type system.
    qRegisterMetaType<extension::FileStart>();
    qRegisterMetaType<extension::FileAck>();
    qRegisterMetaType<extension::FileDigest>();
    qRegisterMetaType<extension::FileCancel>();
    qRegisterMetaType<extension::FileConfirm>();
    qRegisterMetaType<extension::QueueState>();
    route->set_write_here(!this->sock || !this->sock->tls_channel());
}

SocketListener::~SocketListener()
{
    // Destroying a running QThread aborts the program. The owner normally waits for the
    // thread; should it still run, end its read so that it can finish.
    if (isRunning()) {
        stop();
        if (sock)
            sock->shutdown_read();
        wait();
    }
}

void SocketListener::stop()
{
    running = false;
    {
        std::lock_guard<std::mutex> guard(budget_mutex);
        budget_open = true;
    }
    budget_cv.notify_all();
    if (write_backlog)
        write_backlog->wake();
}

void SocketListener::release_packet()
{
    {
        std::lock_guard<std::mutex> guard(budget_mutex);
        if (held_costs.empty())
            return;
        budget_in_flight -= held_costs.front();
        held_costs.pop_front();
    }
    budget_cv.notify_all();
}

void SocketListener::set_chunk_budget(std::int64_t bytes)
{
    std::lock_guard<std::mutex> guard(budget_mutex);
    budget_limit = bytes;
}

void SocketListener::set_write_backlog(std::shared_ptr<WriteBacklog> backlog)
{
    write_backlog = std::move(backlog);
}

void SocketListener::acquire_budget(std::int64_t payload_bytes)
{
    const std::int64_t cost = payload_bytes + SIGNAL_COST;
    std::unique_lock<std::mutex> guard(budget_mutex);
    // A packet is always admitted when nothing is held, however small the budget.
    budget_cv.wait(guard, [&] {
        return budget_open || budget_in_flight == 0 || budget_in_flight + cost <= budget_limit;
    });
    budget_in_flight += cost;
    held_costs.push_back(cost);
}

bool SocketListener::wait_for_handlers()
{
    std::unique_lock<std::mutex> guard(budget_mutex);
    budget_cv.wait(guard, [&] { return budget_open || held_costs.empty(); });
    return held_costs.empty();
}

QByteArray SocketListener::read_chunk(std::uint32_t length)
{
    // A few more than the budget and the write backlog hold, for the chunk being read, the
    // one being handled, the one being written and the two that its digest may still hold.
    // Only a disk slower than the network makes more than a few of them.
    constexpr std::size_t KEPT_BUFFERS =
        static_cast<std::size_t>(DEFAULT_CHUNK_BUDGET + WriteBacklog::DEFAULT_LIMIT) /
            packet::CHUNK_SIZE +
        6;
    // Each buffer's pages are faulted in on its first use, per connection: a few dozen cost
    // more than the copies of a large file (see WriteBacklog::DEFAULT_LIMIT).
    static_assert(KEPT_BUFFERS <= 24, "the budget and the write backlog bound the buffers");
    const auto size = static_cast<qsizetype>(length);
    if (length > packet::CHUNK_SIZE)
        return read_payload(*sock, length);
    for (QByteArray &buffer : chunk_buffers) {
        // One still held by a handler (or a queued signal) would only be copied on write.
        if (!buffer.isDetached())
            continue;
        // The last other holder's reads of the old bytes come before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        buffer.resize(size);
        sock->recv_into(buffer.data(), length);
        return buffer;
    }
    QByteArray buffer;
    buffer.reserve(static_cast<qsizetype>(packet::CHUNK_SIZE));
    buffer.resize(size);
    sock->recv_into(buffer.data(), length);
    if (chunk_buffers.size() < KEPT_BUFFERS)
        chunk_buffers.push_back(buffer);
    return buffer;
}

bool SocketListener::read_extension_packet(const packet::Header &header)
{
    const auto type = static_cast<DataPacketType>(header.type);
    switch (type) {
    case DataPacketType::XFILE_START: {
        extension::FileStart start = extension::decode_file_start(sock->recv_all(header.length));
        console_line(QStringLiteral("FILE RECEIVE: XFILE_START #%1 ").arg(start.id) +
                     console_escaped(QString::fromStdString(start.path)) + QLatin1Char(' ') +
                     format_file_size(start.size));
        acquire_budget(file_start_cost(static_cast<std::int64_t>(start.path.size())));
        emit xfile_start_received(start);
        return true;
    }
    case DataPacketType::XFILE_ACK: {
        const extension::FileAck ack = extension::decode_file_ack(sock->recv_all(header.length));
        acquire_budget(0);
        emit xfile_ack_received(ack);
        return true;
    }
    case DataPacketType::XFILE_PREFIX:
    case DataPacketType::XFILE_END: {
        const extension::FileDigest digest =
            extension::decode_file_digest(sock->recv_all(header.length));
        acquire_budget(0);
        if (type == DataPacketType::XFILE_PREFIX)
            emit xfile_prefix_received(digest);
        else
            emit xfile_end_received(digest);
        return true;
    }
    case DataPacketType::XFILE_CANCEL: {
        const extension::FileCancel cancel =
            extension::decode_file_cancel(sock->recv_all(header.length));
        acquire_budget(0);
        emit xfile_cancel_received(cancel);
        return true;
    }
    case DataPacketType::XFILE_CONFIRM: {
        const extension::FileConfirm confirm =
            extension::decode_file_confirm(sock->recv_all(header.length));
        acquire_budget(0);
        emit xfile_confirm_received(confirm);
        return true;
    }
    case DataPacketType::XFILE_WAITING: {
        const std::uint32_t id = extension::decode_file_id(sock->recv_all(header.length));
        acquire_budget(0);
        emit xfile_waiting_received(id);
        return true;
    }
    case DataPacketType::XQUEUE: {
        const extension::QueueState queue =
            extension::decode_queue_state(sock->recv_all(header.length));
        acquire_budget(0);
        emit xqueue_received(queue);
        return true;
    }
    default:
        // HELLO and CAPABILITIES belong to the connection's start, before this reader.
        return false;
    }
}

void SocketListener::run()
{
    console_line("Listener started");
    try {
        while (running) {
            char header_bytes[packet::HEADER_SIZE];
            sock->recv_into(header_bytes, sizeof header_bytes);
            const packet::Header header = packet::decode_header(header_bytes);
            // Checked before anything is allocated: our own packets carry at most 256 KiB.
            if (header.length > packet::MAX_PAYLOAD)
                throw std::length_error("packet of " + std::to_string(header.length) +
                                        " bytes exceeds the limit of " +
                                        std::to_string(packet::MAX_PAYLOAD) + " bytes");

            switch (static_cast<DataPacketType>(header.type)) {
            case DataPacketType::CHAT: {
                QByteArray data = read_payload(*sock, header.length);
                acquire_budget(text_cost(data.size()));
                emit new_message(data);
                break;
            }
            case DataPacketType::NICKNAME: {
                QByteArray data = read_payload(*sock, header.length);
                acquire_budget(text_cost(data.size()));
                emit peer_nickname_received(data);
                break;
            }
            case DataPacketType::FILE_START: {
                const packet::FileStart start =
                    packet::decode_file_start(sock->recv_all(header.length));
                const QString filename = QString::fromStdString(start.name);
                console_line(QStringLiteral("FILE RECEIVE: FILE_START ") +
                             console_escaped(filename) + QLatin1Char(' ') +
                             format_file_size(start.size));
                acquire_budget(file_start_cost(static_cast<std::int64_t>(start.name.size())));
                emit file_start_received(filename, start.size);
                break;
            }
            case DataPacketType::FILE_CHUNK: {
                if (write_backlog)
                    write_backlog->wait_for_room(running);
                QByteArray data = read_chunk(header.length);
                // A file open for the route takes the chunk once the window has handled
                // what came before it; handed to the window instead, it would hold up the
                // chunks after it as well.
                const bool idle = route->is_open() && wait_for_handlers();
                const ChunkRoute::Taken taken = route->take(data, idle);
                if (taken == ChunkRoute::Taken::No) {
                    acquire_budget(data.size());
                    emit file_chunk_received(data);
                } else if (taken == ChunkRoute::Taken::ShowProgress) {
                    acquire_budget(0);
                    emit file_progress();
                }
                break;
            }
            case DataPacketType::FILE_END:
                discard_payload(*sock, header.length);
                acquire_budget(0);
                emit file_end_received();
                break;
            case DataPacketType::FILE_CANCEL:
                discard_payload(*sock, header.length);
                acquire_budget(0);
                emit file_cancel_received();
                break;
            case DataPacketType::FILE_ACK:
                discard_payload(*sock, header.length);
                acquire_budget(0);
                emit file_ack_received();
                break;
            default:
                // Not ours: skip the payload to stay in step with the packet boundaries.
                if (!extension_on || !read_extension_packet(header))
                    discard_payload(*sock, header.length);
                break;
            }
        }
    } catch (const net::NetError &e) {
        emit connection_lost(loss_reason(e.kind()));
    } catch (const std::exception &e) {
        emit connection_lost(QStringLiteral("Listener error: ") + QString::fromUtf8(e.what()));
    }
    console_line("Listener stopped");
}
