/*
 * Takes one outgoing connection through two worker threads in turn: start runs the TCP connect,
 * finish takes its socket and starts the hello exchange, and finish_hello reports the result. Each
 * attempt that is not abandoned ends with one outcome signal followed by attempt_ended. cancel
 * reports an outcome as well, while abandon is silent. A worker given up early goes to the keeper
 * of retired threads, so that the caller does not have to wait for it.
 */
#include "connection/peer_connector.h"

#include <exception>
#include <memory>

#include "common/console.h"
#include "common/retired_threads.h"
#include "common/tunables.h"
#include "connection/hello_exchange.h"
#include "connection/outbound_connect.h"
#include "net/socket_layer.h"

namespace {

// The chat line for an attempt that ended while another connection is current.
QString staying_text(const QString &target, const QString &what)
{
    // Both texts go into one arg call, which replaces in a single pass: a "%2" inside the target
    // is left as it is.
    return QStringLiteral("Connection attempt to %1 %2; staying with the current peer")
        .arg(target, what);
}

} // namespace

PeerConnector::PeerConnector(RetiredThreads &retired, QObject *parent)
    : QObject(parent), retired(retired)
{
}

PeerConnector::~PeerConnector()
{
    abandon();
}

bool PeerConnector::start(const QString &peer_ip, long long port, int timeout_ms,
                          const HelloSettings &settings)
{
    // A refused start emits nothing; the return value is the only sign.
    if (busy())
        return false;
    // Kept for start_hello, which needs the settings only once the connect has succeeded.
    hello_settings = settings;
    attempt_ip = peer_ip;
    attempt_port = port;
    attempt_target = peer_ip + QLatin1Char(':') + QString::number(port);
    // Has no parent, so that the thread can outlive this object when it is handed to the keeper.
    attempt_thread = new OutboundConnect(peer_ip.toStdString(), port, timeout_ms);
    // Connected before the thread starts, or a very quick end could go unnoticed. The signal comes
    // from the worker, so finish is queued to this object's thread.
    connect(attempt_thread, &QThread::finished, this, &PeerConnector::finish);
    attempt_thread->start();
    return true;
}

void PeerConnector::cancel()
{
    if (!busy())
        return;
    // At most one of the two workers exists at a time; the other release does nothing.
    release_attempt();
    release_hello();
    emit failed(QStringLiteral("Status: Connection attempt to %1 cancelled").arg(attempt_target),
                staying_text(attempt_target, QStringLiteral("cancelled")));
    emit attempt_ended();
}

void PeerConnector::abandon()
{
    release_attempt();
    release_hello();
}

void PeerConnector::release_attempt()
{
    if (!attempt_thread)
        return;
    // Disconnected before the thread is told to end, so that the end which abandon brings about
    // does not lead to finish, which relies on attempt_thread being set.
    attempt_thread->disconnect(this);
    attempt_thread->abandon();
    retired.release(attempt_thread);
    attempt_thread = nullptr;
}

void PeerConnector::finish()
{
    OutboundConnect *ended = attempt_thread;
    // Cleared before any signal goes out, so that handlers do not meet a worker that has already
    // ended.
    attempt_thread = nullptr;
    ended->wait(); // finished comes while the thread is on its way out
    // The deletion waits for the event loop, so the results can still be read below.
    ended->deleteLater();
    const QString &target = attempt_target;
    if (ended->connected()) {
        try {
            // Success here is only half the way: the return skips attempt_ended, which
            // finish_hello emits later. An exception on the way is reported as a failed connect.
            start_hello(std::make_shared<DirectSocket>(ended->take_socket()));
            return;
        } catch (const std::exception &e) {
            const QString error = QString::fromUtf8(e.what());
            emit failed(QStringLiteral("Status: Connection failed: ") + error,
                        staying_text(target, QStringLiteral("failed: ") + error));
        }
    } else if (ended->net_failure() && ended->error_kind() == net::ErrorKind::Timeout) {
        // A time-out and a refusal get words of their own; other failures show the error text as
        // it came.
        emit failed(QStringLiteral("Status: Timed out connecting to ") + target,
                    staying_text(target, QStringLiteral("timed out")));
    } else if (ended->net_failure() && ended->error_kind() == net::ErrorKind::Refused) {
        emit failed(QStringLiteral("Status: Connection refused - is the app running on ") + target +
                        QLatin1Char('?'),
                    staying_text(target, QStringLiteral("was refused")));
    } else {
        const QString error = QString::fromStdString(ended->error_text());
        emit failed(QStringLiteral("Status: Connection failed: ") + error,
                    staying_text(target, QStringLiteral("failed: ") + error));
    }
    emit attempt_ended();
}

void PeerConnector::start_hello(DirectSocketPtr sock)
{
    // The exchange waits for the peer's answers, so it too has a thread of its own, without a
    // parent for the same reason as the connect.
    hello_thread = new HelloExchange(std::move(sock), HelloExchange::Role::Connecting,
                                     hello_settings, tunables::hello_wait_ms,
                                     tunables::capabilities_wait_ms, tunables::tls_handshake_ms);
    connect(hello_thread, &QThread::finished, this, &PeerConnector::finish_hello);
    hello_thread->start();
}

void PeerConnector::release_hello()
{
    if (!hello_thread)
        return;
    // The same order as in release_attempt, since finish_hello relies on hello_thread in the same
    // way.
    hello_thread->disconnect(this);
    // Closes the connection: the thread ends within one read slice.
    hello_thread->abandon();
    retired.release(hello_thread);
    hello_thread = nullptr;
}

void PeerConnector::finish_hello()
{
    HelloExchange *ended = hello_thread;
    hello_thread = nullptr;
    ended->wait(); // finished comes while the thread is on its way out
    ended->deleteLater();
    const QString &target = attempt_target;
    switch (ended->outcome()) {
    case HelloExchange::Outcome::Basic:
    case HelloExchange::Outcome::Extension:
        // Both kinds of success take this path; the capabilities passed along tell the receiver
        // which protocol the peer speaks.
        emit connected(ended->socket(), target, ended->peer_capabilities());
        break;
    case HelloExchange::Outcome::Refused: {
        const QString text = hello::refused_text(target, ended->error());
        console_line(text);
        // Closed explicitly, so that the connection does not stay open until the last shared
        // pointer to the socket is gone.
        ended->socket()->close();
        emit refused(text);
        break;
    }
    case HelloExchange::Outcome::Failed:
    case HelloExchange::Outcome::Abandoned: {
        // The peer believes that it speaks the extension: going on without it would put the
        // two sides out of step.
        console_line(hello::failure_text(target, ended->error()));
        ended->socket()->close();
        emit failed(QStringLiteral("Status: Connection failed: ") + ended->error(),
                    staying_text(target, QStringLiteral("failed: ") + ended->error()));
        break;
    }
    }
    // Reached from each case above, and after its signal, so a receiver knows the outcome before
    // it hears that the attempt is over.
    emit attempt_ended();
}
