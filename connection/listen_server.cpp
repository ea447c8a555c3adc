#include "connection/listen_server.h"

#include "common/retired_threads.h"
#include "net/server_listener.h"

namespace {

constexpr int STOP_WAIT_MS = 2000;

} // namespace

ListenServer::ListenServer(long long port, RetiredThreads &retired, QObject *parent)
    : QObject(parent), retired(retired), listener(new ServerListener(port))
{
    // Queued to this object: deleting it drops whatever the thread reported after it.
    connect(listener, &ServerListener::new_connection, this, &ListenServer::new_connection,
            Qt::QueuedConnection);
    connect(listener, &ServerListener::setup_failed, this, &ListenServer::setup_failed,
            Qt::QueuedConnection);
}

ListenServer::~ListenServer()
{
    stop(STOP_WAIT_MS);
    listener->disconnect(this);
    retired.release(listener);
}

void ListenServer::start()
{
    listener->start();
}

void ListenServer::stop(int wait_ms)
{
    listener->stop();
    listener->wait(wait_ms);
}

long long ListenServer::port() const
{
    return listener->port;
}

bool ListenServer::running() const
{
    return listener->isRunning();
}

bool ListenServer::listening() const
{
    return listener->listening;
}
