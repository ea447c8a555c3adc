#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "net/server_listener.h"

#include "net/socket_handle_type.h"

class RetiredThreads;

// One listen server: its accept thread on one port. The thread's reports are re-emitted here
// on the GUI thread. A connection the thread has accepted is always handed over, even by a
// server that has been replaced since; its other reports speak for the port shown only while
// it is the server started last.
class ListenServer : public QObject {
    Q_OBJECT
public:
    // The thread is handed to `retired` once this server goes.
    ListenServer(long long port, RetiredThreads &retired, QObject *parent = nullptr);
    // Stops the thread (waiting up to 2 s) and lets go of it. Connections it accepted but
    // whose hand-over has not been delivered yet are dropped: only for the window's end.
    ~ListenServer() override;

    void start();
    // Asks the thread to end and waits up to wait_ms for it.
    void stop(int wait_ms);
    // Stops the server for a successor (waiting up to wait_ms) and deletes it once its thread
    // has ended, after handing over every connection it accepted. From now on it reports
    // nothing else.
    void retire(int wait_ms);

    long long port() const;
    bool running() const;
    // True once the socket listens: connections from then on are queued by the system.
    bool listening() const;

signals:
    void new_connection(DirectSocketPtr sock);
    // The port could not be bound or listened on; the system's text.
    void setup_failed(const QString &error);
    // The thread began listening, or it has ended: running() and listening() tell which.
    void state_changed();

private:
    // Delivers the hand-overs the thread queued, then goes.
    void finish_retiring();

    RetiredThreads &retired;
    // Null once a retired server has handed its unfinished thread to the keeper.
    QPointer<ServerListener> listener;
    bool retiring = false;
};
