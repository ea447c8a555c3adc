#pragma once

#include <atomic>
#include <string>

#include <QThread>

#include "net/socket_layer.h"

// One "Connect to Peer" attempt: the name look-up and the connect run on a thread of their
// own, so that the window stays live for as long as the peer takes to answer (up to the
// connect time-out). The outcome is read on the GUI thread once the thread has finished.
class OutboundConnect : public QThread {
    Q_OBJECT
public:
    OutboundConnect(const std::string &host, long long port, int timeout_ms,
                    QObject *parent = nullptr);
    // Abandons an attempt still under way and waits for its thread (about 50 ms, or as long
    // as a name look-up under way takes).
    ~OutboundConnect() override;

    // Ends the attempt soon; a connection made after all is closed again.
    void abandon();

    // The outcome, once the thread has finished: a connected socket (no time-out set), or
    // the failure.
    bool connected() const { return sock.valid(); }
    net::Socket take_socket() { return std::move(sock); }
    // Set when the failure came from the socket layer; its kind tells refusal and time-out.
    bool net_failure() const { return failed_in_net; }
    net::ErrorKind error_kind() const { return kind; }
    const std::string &error_text() const { return error; }

protected:
    void run() override;

private:
    const std::string host;
    const long long port;
    const int timeout_ms;
    std::atomic<bool> abandoned{false};

    net::Socket sock;
    bool failed_in_net = false;
    net::ErrorKind kind = net::ErrorKind::Other;
    std::string error;
};
