#include "connection/peer_connection.h"

#include "common/console.h"
#include "net/socket_listener.h"

PeerConnection::PeerConnection(DirectSocketPtr socket, QObject *parent)
    : PeerConnection(std::move(socket), std::nullopt, parent)
{
}

PeerConnection::PeerConnection(DirectSocketPtr socket, PeerCapabilities peer_caps, QObject *parent)
    : QObject(parent), sock(std::move(socket)), caps(std::move(peer_caps)),
      reader(new SocketListener(sock, this))
{
    reader->set_extension(caps.has_value());
    // Each packet's guard gives its budget back when the handlers are done, also when the
    // packet is no longer wanted.
    SocketListener *r = reader.data();
    const auto queued = Qt::QueuedConnection;
    connect(
        r, &SocketListener::new_message, this,
        [this](const QByteArray &data) {
            const SocketListener::Handled handled(reader.data());
            emit new_message(data);
        },
        queued);
    connect(
        r, &SocketListener::peer_nickname_received, this,
        [this](const QByteArray &data) {
            const SocketListener::Handled handled(reader.data());
            emit peer_nickname_received(data);
        },
        queued);
    connect(
        r, &SocketListener::file_start_received, this,
        [this](const QString &filename, quint64 filesize) {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_start_received(filename, filesize);
        },
        queued);
    connect(
        r, &SocketListener::file_chunk_received, this,
        [this](const QByteArray &data) {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_chunk_received(data);
        },
        queued);
    connect(
        r, &SocketListener::file_end_received, this,
        [this] {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_end_received();
        },
        queued);
    connect(
        r, &SocketListener::file_cancel_received, this,
        [this] {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_cancel_received();
        },
        queued);
    connect(
        r, &SocketListener::file_ack_received, this,
        [this] {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_ack_received();
        },
        queued);
    // The extension's file packets, like the others: nobody's once the connection retired.
    const auto forward = [this, r, queued](auto signal, auto own) {
        connect(
            r, signal, this,
            [this, own](const auto &...args) {
                const SocketListener::Handled handled(reader.data());
                if (!retired)
                    emit(this->*own)(args...);
            },
            queued);
    };
    forward(&SocketListener::xfile_start_received, &PeerConnection::xfile_start_received);
    forward(&SocketListener::xfile_ack_received, &PeerConnection::xfile_ack_received);
    forward(&SocketListener::xfile_prefix_received, &PeerConnection::xfile_prefix_received);
    forward(&SocketListener::xfile_cancel_received, &PeerConnection::xfile_cancel_received);
    forward(&SocketListener::xfile_end_received, &PeerConnection::xfile_end_received);
    forward(&SocketListener::xfile_confirm_received, &PeerConnection::xfile_confirm_received);
    forward(&SocketListener::xfile_waiting_received, &PeerConnection::xfile_waiting_received);
    // The loss report is no packet: it has no budget to give back.
    connect(
        r, &SocketListener::connection_lost, this,
        [this](const QString &reason) {
            if (!retired)
                emit connection_lost(reason);
        },
        queued);
}

PeerConnection::~PeerConnection()
{
    if (owns_reader && reader) {
        stop_reading(-1);
        reader->wait();
    }
}

SocketListener *PeerConnection::listener() const
{
    return reader.data();
}

void PeerConnection::start()
{
    console_line(hello::describe_peer(caps));
    reader->start();
}

void PeerConnection::stop_reading(int wait_ms)
{
    if (!reader)
        return;
    reader->stop();
    if (sock)
        sock->shutdown_read();
    if (wait_ms >= 0)
        reader->wait(static_cast<unsigned long>(wait_ms));
}

void PeerConnection::retire()
{
    retired = true;
}

SocketListener *PeerConnection::release_listener()
{
    owns_reader = false;
    return reader.data();
}

void PeerConnection::close_socket(int flush_ms)
{
    if (!sock)
        return;
    sock->flush_posted(flush_ms);
    sock->close();
}
