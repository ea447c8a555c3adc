#include "connection/listen_server.h"

#include <QCoreApplication>
#include <QEvent>

#include "common/console.h"
#include "common/retired_threads.h"
#include "net/server_listener.h"

namespace {

constexpr int STOP_WAIT_MS = 2000;

} // namespace

ListenServer::ListenServer(long long port, RetiredThreads &retired, QObject *parent)
    : QObject(parent), retired(retired), listener(new ServerListener(port))
{
    // Queued to this object, so that the reports arrive on the GUI thread in order.
    connect(
        listener, &ServerListener::new_connection, this,
        [this](DirectSocketPtr sock) { emit new_connection(sock); }, Qt::QueuedConnection);
    connect(
        listener, &ServerListener::setup_failed, this,
        [this](const QString &error) {
            if (!retiring)
                emit setup_failed(error);
        },
        Qt::QueuedConnection);
    connect(
        listener, &ServerListener::listening_started, this,
        [this] {
            if (retiring)
                return;
            // Only now is it true: a port that cannot be bound reports setup_failed instead.
            console_line(QStringLiteral("Server started on port %1").arg(listener->port));
            emit state_changed();
        },
        Qt::QueuedConnection);
    connect(
        listener, &QThread::finished, this,
        [this] {
            if (retiring)
                return;
            // finished comes while the thread is still on its way out; running() must
            // read false by the time anyone asks.
            listener->wait();
            emit state_changed();
        },
        Qt::QueuedConnection);
}

ListenServer::~ListenServer()
{
    if (!listener)
        return; // already handed to the keeper, which waits for it
    stop(STOP_WAIT_MS);
    listener->disconnect(this);
    // An ended thread needs no keeper: a retired server may go after the window's keeper.
    if (listener->isFinished())
        delete listener.data();
    else
        retired.release(listener);
}

void ListenServer::start()
{
    listener->start();
}

void ListenServer::stop(int wait_ms)
{
    if (!listener)
        return;
    listener->stop();
    listener->wait(wait_ms);
}

void ListenServer::retire(int wait_ms)
{
    retiring = true;
    stop(wait_ms);
    if (listener->isFinished()) {
        finish_retiring();
        return;
    }
    // Queued behind whatever the thread reports before it ends. The keeper owns the thread
    // from now on, so that this server may outlive the window that kept it.
    connect(listener, &QThread::finished, this, &ListenServer::finish_retiring,
            Qt::QueuedConnection);
    retired.release(listener);
    listener = nullptr;
}

void ListenServer::finish_retiring()
{
    // A peer whose connection was accepted is waiting for our nickname: it must not be
    // dropped because the user applied another port meanwhile.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    deleteLater();
}

long long ListenServer::port() const
{
    return listener ? listener->port : -1;
}

bool ListenServer::running() const
{
    return listener && listener->isRunning();
}

bool ListenServer::listening() const
{
    return listener && listener->listening;
}
