#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "connection/hello.h"
#include "net/direct_socket.h"

class HelloExchange;
class OutboundConnect;
class RetiredThreads;

// "Connect to Peer": at most one outbound attempt at a time, each on a thread of its own, and
// what its end means: a socket for the owner to set up, or the failure in the user's words.
// An attempt that has connected goes on with the first exchange (HelloExchange), also on a
// thread of its own; it ends when the exchange has said what the peer speaks.
// A failure comes with two texts, one for the status line and one for the chat, for when
// another connection has become current meanwhile and the status line belongs to it. No
// widgets; GUI thread only.
class PeerConnector : public QObject {
    Q_OBJECT
public:
    explicit PeerConnector(RetiredThreads &retired, QObject *parent = nullptr);
    // An attempt still under way is abandoned.
    ~PeerConnector() override;

    // Starts an attempt at peer_ip:port that brings `settings` to the first exchange once
    // connected; false (and nothing started) while one is under way.
    bool start(const QString &peer_ip, long long port, int timeout_ms,
               const HelloSettings &settings);
    // The user gives the attempt up: reported at once as an attempt that ended without a
    // connection; its thread ends soon, and a connection made after all is closed.
    void cancel();
    // The program is stopping: the attempt ends without any report.
    void abandon();

    bool busy() const { return attempt_thread != nullptr || hello_thread != nullptr; }
    // The connect under way, or null (also while the first exchange runs).
    OutboundConnect *attempt() const { return attempt_thread; }
    // "{peer_ip}:{port}" of the attempt under way or ended last, and its two parts.
    const QString &target() const { return attempt_target; }
    const QString &peer_ip() const { return attempt_ip; }
    long long port() const { return attempt_port; }

signals:
    // `caps`: what the peer said in the first exchange; nothing for the basic protocol.
    void connected(DirectSocketPtr sock, const QString &target, const PeerCapabilities &caps);
    // `status` for the status line; `aside` for a chat line while another connection is
    // current, which the attempt's end must not appear to change.
    void failed(const QString &status, const QString &aside);
    // The peer does not encrypt and the settings ask for peers that do: the connection has
    // been closed, and `text` says so (for the status line, the chat and the console).
    void refused(const QString &text);
    // Emitted last, once the end of an attempt has been reported (not after abandon).
    void attempt_ended();

private:
    void finish();
    // The connection is made: the first exchange begins.
    void start_hello(DirectSocketPtr sock);
    void finish_hello();
    // Lets go of the threads, which end on their own.
    void release_attempt();
    void release_hello();

    RetiredThreads &retired;
    OutboundConnect *attempt_thread = nullptr;
    HelloExchange *hello_thread = nullptr;
    HelloSettings hello_settings;
    QString attempt_target;
    QString attempt_ip;
    long long attempt_port = 0;
};
