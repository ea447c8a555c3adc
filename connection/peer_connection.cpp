/*
 * Passes what the listener thread reads on to the connection's own signals, and runs the
 * connection's end and the watch over posted packets. The constructor wires the listener's signals
 * through queued connections, but nothing is read until start(). At the end, stop_reading() halts
 * the listener, retire() silences file packets and the loss report, and close_socket() flushes
 * before closing. Posted packets are followed separately, by a timer that polls the socket's
 * count.
 */
#include "connection/peer_connection.h"

#include <algorithm>
#include <string>

#include "common/console.h"
#include "connection/device_identity.h"
#include "net/socket_listener.h"

// Without capabilities the listener is told that the extension is off.
PeerConnection::PeerConnection(DirectSocketPtr socket, QObject *parent)
    : PeerConnection(std::move(socket), std::nullopt, parent)
{
}

// Members are built in the order the header declares them: sock comes before peer and reader,
// which both use it after the parameter has been moved from.
PeerConnection::PeerConnection(DirectSocketPtr socket, PeerCapabilities peer_caps, QObject *parent)
    : QObject(parent), sock(std::move(socket)), caps(std::move(peer_caps)),
      peer(QString::fromStdString(sock ? sock->peer_text() : std::string("unknown"))),
      reader(new SocketListener(sock, this))
{
    if (sock && sock->tls_channel())
        device_id = device_id_of_certificate(sock->tls_channel()->peer_certificate_der());
    reader->set_extension(caps.has_value());
    // Each packet's guard gives its budget back when the handlers are done, also when the
    // packet is no longer wanted.
    SocketListener *r = reader.data();
    // Queued delivery runs the lambdas from the event loop of this object's thread, in the order
    // of emission, and never inside the listener's own emit.
    const auto queued = Qt::QueuedConnection;
    connect(
        r, &SocketListener::new_message, this,
        [this](const QByteArray &data) {
            // The guard asks the QPointer and not r: a released listener may be deleted while its
            // packets are still queued here, and the pointer then reads null where r would dangle.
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
            // The flag is read at delivery, so a packet queued before retire() is dropped too. The
            // guard stands above the test and gives the budget back either way.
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
        r, &SocketListener::file_progress, this,
        [this] {
            const SocketListener::Handled handled(reader.data());
            if (!retired)
                emit file_progress();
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
        // The generic lambda takes whatever arguments the signal carries, so one body serves both
        // the extension's structs and the plain id of xfile_waiting_received.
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
    forward(&SocketListener::xqueue_received, &PeerConnection::xqueue_received);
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
    // A released listener belongs to someone else and is left alone. Otherwise -1 skips the
    // bounded wait in stop_reading, and the wait here has no limit, because a QThread must not be
    // destroyed while it runs.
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
    if (const net::TlsChannel *tls = sock ? sock->tls_channel() : nullptr)
        console_line(
            QStringLiteral("Encrypted (%1), peer device %2")
                .arg(QString::fromStdString(tls->description()), grouped_device_id(device_id)));
    else
        console_line(QStringLiteral("Not encrypted"));
    reader->start();
}

void PeerConnection::stop_reading(int wait_ms)
{
    if (!reader)
        return;
    // The request to stop comes before the shutdown, so that the read woken by it finds the thread
    // already asked to end.
    reader->stop();
    if (sock)
        sock->shutdown_read();
    // A negative value means no wait at all; cast to unsigned it would become a very long one.
    if (wait_ms >= 0)
        reader->wait(static_cast<unsigned long>(wait_ms));
}

void PeerConnection::retire()
{
    retired = true;
}

SocketListener *PeerConnection::release_listener()
{
    // Only the ownership changes: reader stays set, so stop_reading() still works and queued
    // packets still find their budget.
    owns_reader = false;
    return reader.data();
}

void PeerConnection::close_socket(int flush_ms)
{
    if (!sock)
        return;
    sock->flush_posted(flush_ms);
    // A chunk that a send worker is still writing is finished in the background, so that an
    // encrypted stream ends with whole records.
    sock->close(flush_ms);
    // What has not left by now never will; the owner settles it.
    if (posted_timer)
        posted_timer->stop();
}

bool PeerConnection::watch_posted(std::uint64_t number)
{
    // Numbers and the count run on one scale: with 5 packets written, number 5 has already left
    // and number 6 has to be watched.
    if (!sock || number <= sock->posted_written())
        return false;
    // Watching 7 and then 5 keeps 7, so an earlier packet cannot end the watch too soon.
    watched_up_to = std::max(watched_up_to, number);
    if (!posted_timer) {
        posted_timer = new QTimer(this);
        posted_timer->setInterval(WATCH_INTERVAL_MS);
        connect(posted_timer, &QTimer::timeout, this, &PeerConnection::look_at_posted);
    }
    if (!posted_timer->isActive())
        posted_timer->start();
    return true;
}

void PeerConnection::look_at_posted()
{
    // No null check is needed, since the timer is created only after watch_posted() has found a
    // socket.
    const std::uint64_t written = sock->posted_written();
    // What has not left by the close never will: the owner settles it.
    if (written >= watched_up_to || sock->is_closed())
        posted_timer->stop();
    // Runs also on the tick that stops the timer, so the last step is reported. Watching 7 with 3
    // reported, a count of 5 emits 5 and goes on; a count of 7 stops the timer and emits 7. An
    // unchanged count emits nothing.
    if (written > reported_written) {
        reported_written = written;
        emit posted_written(written);
    }
}

QString replaced_connection_text(const QString &new_peer, const QString &old_peer)
{
    // Both texts go into a single arg() call, which fills the places in one pass.
    return QStringLiteral("Connection from %1 replaced the one from %2").arg(new_peer, old_peer);
}
