#pragma once

#include <cstddef>

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "net/direct_socket.h"

// Waits, without blocking the GUI thread, for the first byte of an accepted connection: a real
// peer speaks first (its nickname); port scanners and the peer's port test close or stay
// silent. The bytes stay in the stream for the packet reader. Deletes itself when decided.
//
// The wait is counted from the accept, and the decision is the socket's: the time-out only
// makes the filter look once more, and bytes that are waiting then pass, however late the
// window gets round to the connection or to its timer.
//
// At most MAX_WAITING connections wait at once: a flood of silent connections would otherwise
// hold a descriptor each for the whole wait, and leave none for a received file. Beyond that
// the connection that has waited longest is dropped. GUI thread only.
class ProbeFilter : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t MAX_WAITING = 64;

    ProbeFilter(DirectSocketPtr sock, const QString &peer_ip, int timeout_ms, QObject *parent);
    ~ProbeFilter() override;

signals:
    // At least one byte arrived; the socket now has no time-out.
    void passed(DirectSocketPtr sock, const QString &peer_ip);

private:
    void on_readable();
    void on_timeout();
    // Peeks without waiting; with `final`, no bytes mean no handshake.
    void look(bool final);
    void reject(const QString &console_text);
    void finish();

    DirectSocketPtr sock;
    QString peer_ip;
    QSocketNotifier notifier;
    QTimer timer;
    bool decided = false;
};
