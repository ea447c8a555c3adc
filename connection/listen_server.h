#pragma once

#include <QObject>
#include <QString>

#include "net/socket_handle_type.h"

class RetiredThreads;
class ServerListener;

// One listen server: its accept thread on one port. The thread's reports are re-emitted here
// on the GUI thread; a server that is replaced is deleted, and what its thread had still
// queued ends with it, so only the server started last speaks for the port shown.
class ListenServer : public QObject {
    Q_OBJECT
public:
    // The thread is handed to `retired` once this server goes.
    ListenServer(long long port, RetiredThreads &retired, QObject *parent = nullptr);
    // Stops the thread (waiting up to 2 s) and lets go of it.
    ~ListenServer() override;

    void start();
    // Asks the thread to end and waits up to wait_ms for it.
    void stop(int wait_ms);

    long long port() const;
    bool running() const;
    // True once the socket listens: connections from then on are queued by the system.
    bool listening() const;

signals:
    void new_connection(DirectSocketPtr sock);
    // The port could not be bound or listened on; the system's text.
    void setup_failed(const QString &error);

private:
    RetiredThreads &retired;
    ServerListener *listener;
};
