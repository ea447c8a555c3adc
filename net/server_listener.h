#pragma once

#include <atomic>
#include <mutex>

#include <QString>
#include <QThread>

#include "net/socket_handle_type.h"

// What the user is told when the listen port cannot be opened: the system's `error`, and,
// when `code` says the port is taken, which port and what may hold it.
QString setup_failure_text(long long port, const QString &error, int code);

// The listen server: accepts connections on `port` (all IPv4 addresses) on its own thread,
// wraps each in a DirectSocket and hands it over through new_connection (queued).
class ServerListener : public QThread {
    Q_OBJECT
public:
    explicit ServerListener(long long port, QObject *parent = nullptr);
    ~ServerListener() override;

    // Asks the thread to end: nothing is accepted any more and the thread ends within about
    // one accept wait, silently. Called on the GUI thread.
    void stop();

    const long long port;
    std::atomic<bool> running{true};
    // True once the socket listens: connections from then on are queued by the system.
    std::atomic<bool> listening{false};

signals:
    void new_connection(DirectSocketPtr sock);
    // The socket listens now.
    void listening_started();
    // The socket could not be created, bound or put to listening: the system's text, with
    // setup_failure_text's detail when the port is taken.
    void setup_failed(const QString &error);

protected:
    void run() override;

private:
    std::mutex socket_mutex;
    net::Socket server_socket;
    bool socket_open = false;
};
