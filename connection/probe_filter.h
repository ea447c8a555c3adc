#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "connection/hello.h"
#include "net/direct_socket.h"

class HelloExchange;

// Waits, without blocking the GUI thread, for the first byte of an accepted connection: a real
// peer speaks first (its nickname); port scanners and the peer's port test close or stay
// silent. The bytes stay in the stream for the packet reader. Deletes itself when decided.
//
// The wait is counted from the accept, and the decision is the socket's: the time-out only
// makes the filter look once more, and bytes that are waiting then pass, however late the
// window gets round to the connection or to its timer.
//
// A first byte of 10 may begin a HELLO: the filter then waits, within the same time, for the
// header's 5 bytes. A HELLO with length 0 hands the connection on to the first exchange
// (HelloExchange, on its own thread), and it passes once the peer's capabilities are known;
// anything else passes as it is, with nothing taken out of the stream. A connection that ends
// up unencrypted is refused instead when the settings ask for peers that encrypt.
//
// At most MAX_WAITING connections wait at once: a flood of silent connections would otherwise
// hold a descriptor each for the whole wait, and leave none for a received file. Beyond that
// the connection that has waited longest is dropped. Likewise at most MAX_EXCHANGES first
// exchanges run at once per owner. GUI thread only.
class ProbeFilter : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t MAX_WAITING = 64;
    static constexpr int MAX_EXCHANGES = 8;

    // `settings`: what this side brings to a first exchange.
    ProbeFilter(DirectSocketPtr sock, const QString &peer_ip, int timeout_ms,
                const HelloSettings &settings, QObject *parent);
    ~ProbeFilter() override;

    // Ends the first exchanges under way among `owner`'s filters, of connections accepted
    // before `accepted_before`, and closes their connections; they pass no more.
    static void abandon_exchanges(QObject *owner,
                                  std::chrono::steady_clock::time_point accepted_before =
                                      std::chrono::steady_clock::time_point::max());

signals:
    // At least one byte arrived (and, after a HELLO, the first exchange is done: `caps` holds
    // what the peer said); the socket now has no time-out.
    void passed(DirectSocketPtr sock, const QString &peer_ip, const PeerCapabilities &caps);
    // The peer does not encrypt and the settings ask for peers that do: the connection has
    // been closed without a packet of ours beyond the first exchange's. `text` says so.
    void refused(const QString &peer_ip, const QString &text);
    // The first exchange failed after both HELLOs (bad capabilities, a failed TLS handshake):
    // the connection has been closed. `text` is the console line.
    void exchange_failed(const QString &peer_ip, const QString &text);

private:
    void on_readable();
    void on_timeout();
    // Peeks without waiting; with `final`, no bytes mean no handshake.
    void look(bool final);
    void reject(const QString &console_text);
    void refuse(const QString &reason);
    // Stops waiting for bytes.
    void finish();
    void start_exchange();
    void exchange_done();
    void abandon_exchange();
    bool exchange_running() const;

    DirectSocketPtr sock;
    QString peer_ip;
    HelloSettings settings;
    QSocketNotifier notifier;
    QTimer timer;
    // While only part of a HELLO's header is there: the socket stays readable, so it is
    // looked at on this timer instead.
    QTimer header_poll;
    bool decided = false;
    std::unique_ptr<HelloExchange> exchange;
};
