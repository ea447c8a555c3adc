#pragma once

#include <cstdint>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "connection/hello.h"
#include "net/direct_socket.h"
#include "net/extension_metatypes.h"

class SocketListener;

// One connection to the peer: its socket and the packet listener that reads it. The
// listener's packets are re-emitted here on the GUI thread, and each gives its cost back to
// the listener's budget once its handlers have returned.
//
// A retired connection (torn down, or replaced by another) still shows what the listener had
// queued for the chat; its file packets and its loss report are no longer anyone's. The
// owner deletes it after the teardown, and whatever is still queued for it ends with it.
class PeerConnection : public QObject {
    Q_OBJECT
public:
    explicit PeerConnection(DirectSocketPtr sock, QObject *parent = nullptr);
    // `caps`: what the peer said in the first exchange; with them the listener reads the
    // extension's packets.
    PeerConnection(DirectSocketPtr sock, PeerCapabilities caps, QObject *parent = nullptr);
    // Waits for a listener that has not been released (see release_listener).
    ~PeerConnection() override;

    const DirectSocketPtr &socket() const { return sock; }
    // Nothing when the peer speaks only the basic protocol.
    const PeerCapabilities &peer_capabilities() const { return caps; }
    // The device ID of the certificate that the peer presented in the first exchange's TLS
    // handshake; empty when the connection is not encrypted.
    const QString &peer_device_id() const { return device_id; }
    // The peer's address and port as the socket reported them when the connection began
    // ("a.b.c.d:port" or "unknown"): still known once the socket is closed.
    const QString &peer_text() const { return peer; }
    // Null once a released listener has been deleted.
    SocketListener *listener() const;

    // Says on the console what the peer speaks and whether the connection is encrypted, and
    // starts reading.
    void start();
    // Stops the listener and waits up to wait_ms for its thread: ending the receiving
    // direction wakes a blocked read at once, while sending stays open for a send worker's
    // final FILE_CANCEL.
    void stop_reading(int wait_ms);
    // From here on only chat messages and nicknames are re-emitted.
    void retire();
    // The listener thread, handed to an owner that deletes it once it has ended; until then
    // it still takes the budget of the packets re-emitted here.
    SocketListener *release_listener();
    // Lets what was posted leave (within flush_ms: the peer may have stopped reading), then
    // shuts the socket down; a packet still being written gets flush_ms more, in the
    // background.
    void close_socket(int flush_ms);
    // Follows the posted packet `number` (DirectSocket::post_data) until it has left, reporting
    // with posted_written. False when it has already left. The socket's count is looked at
    // every WATCH_INTERVAL_MS while such a packet waits, never waited for.
    bool watch_posted(std::uint64_t number);
    static constexpr int WATCH_INTERVAL_MS = 100;

signals:
    void new_message(const QByteArray &data);
    void peer_nickname_received(const QByteArray &data);
    void file_start_received(const QString &filename, quint64 filesize);
    void file_chunk_received(const QByteArray &data);
    // Chunks went to the writer without the window (SocketListener::chunk_route).
    void file_progress();
    void file_end_received();
    void file_cancel_received();
    void file_ack_received();
    void xfile_start_received(const extension::FileStart &start);
    void xfile_ack_received(const extension::FileAck &ack);
    void xfile_prefix_received(const extension::FileDigest &prefix);
    void xfile_cancel_received(const extension::FileCancel &cancel);
    void xfile_end_received(const extension::FileDigest &end);
    void xfile_confirm_received(const extension::FileConfirm &confirm);
    void xfile_waiting_received(quint32 id);
    void xqueue_received(const extension::QueueState &queue);
    void connection_lost(const QString &reason);
    // Every posted packet up to `count` has left.
    void posted_written(std::uint64_t count);

private:
    void look_at_posted();

    DirectSocketPtr sock;
    PeerCapabilities caps;
    QString device_id;
    QString peer;
    QPointer<SocketListener> reader;
    bool owns_reader = true;
    bool retired = false;
    QTimer *posted_timer = nullptr;
    std::uint64_t watched_up_to = 0;
    std::uint64_t reported_written = 0;
};

// The chat notice of an accepted connection that takes the place of the current one, so that
// a newcomer cannot slip in under the old peer's nickname unseen: "Connection from
// 10.0.0.7:51544 replaced the one from 10.0.0.5:50110".
QString replaced_connection_text(const QString &new_peer, const QString &old_peer);
