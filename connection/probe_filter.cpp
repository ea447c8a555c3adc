#include "connection/probe_filter.h"

#include <algorithm>
#include <chrono>

#include <deque>

#include "common/console.h"
#include "common/tunables.h"
#include "connection/hello_exchange.h"
#include "net/socket_layer.h"

namespace {

// Every filter still waiting, oldest first.
std::deque<ProbeFilter *> &waiting_filters()
{
    static std::deque<ProbeFilter *> filters;
    return filters;
}

void forget(ProbeFilter *filter)
{
    std::deque<ProbeFilter *> &filters = waiting_filters();
    filters.erase(std::remove(filters.begin(), filters.end(), filter), filters.end());
}

} // namespace

namespace {

// How often the rest of a HELLO's header is looked for.
constexpr int HEADER_POLL_MS = 10;

} // namespace

ProbeFilter::ProbeFilter(DirectSocketPtr sock_, const QString &peer_ip_, int timeout_ms,
                         const HelloSettings &settings_, QObject *parent)
    : QObject(parent), sock(std::move(sock_)), peer_ip(peer_ip_), settings(settings_),
      notifier(static_cast<qintptr>(sock->raw_socket.handle()), QSocketNotifier::Read)
{
    connect(&notifier, &QSocketNotifier::activated, this, &ProbeFilter::on_readable);
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the wait is a promise to the peer.
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &ProbeFilter::on_timeout);
    header_poll.setInterval(HEADER_POLL_MS);
    connect(&header_poll, &QTimer::timeout, this, &ProbeFilter::on_readable);
    // Counted from the accept: the window may have been busy when the connection came in.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sock->created)
                            .count();
    timer.start(static_cast<int>(std::clamp<long long>(timeout_ms - waited, 0, timeout_ms)));
    // Bytes that came before the notifier existed may never be announced by it (Wine's
    // WSAAsyncSelect does not report data that is already waiting): look once right away.
    QTimer::singleShot(0, this, &ProbeFilter::on_readable);

    std::deque<ProbeFilter *> &filters = waiting_filters();
    if (filters.size() >= MAX_WAITING) {
        ProbeFilter *oldest = filters.front();
        oldest->reject(QStringLiteral("Too many connections waiting for a handshake — dropping "
                                      "the one from %1")
                           .arg(oldest->peer_ip));
    }
    filters.push_back(this);
}

ProbeFilter::~ProbeFilter()
{
    forget(this);
    // An exchange still under way ends with its connection (one read slice): the
    // exchange's destructor abandons it and waits.
}

void ProbeFilter::abandon_exchanges(QObject *owner,
                                    std::chrono::steady_clock::time_point accepted_before)
{
    for (ProbeFilter *filter :
         owner->findChildren<ProbeFilter *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (filter->exchange_running() && filter->sock->created < accepted_before)
            filter->abandon_exchange();
    }
}

bool ProbeFilter::exchange_running() const
{
    return exchange && !exchange->abandoned();
}

void ProbeFilter::abandon_exchange()
{
    exchange->disconnect(this);
    exchange->abandon();
    // Its destructor, with this filter's, waits for the thread, which the closed socket ends
    // within a read slice.
    deleteLater();
}

void ProbeFilter::on_readable()
{
    look(false);
}

void ProbeFilter::on_timeout()
{
    // The timer may be served before the notifier, and late when the window was busy: bytes
    // that are waiting now are a handshake all the same.
    look(true);
}

void ProbeFilter::look(bool final)
{
    if (decided)
        return;
    char first_bytes[5];
    std::size_t seen = 0;
    try {
        seen = sock->peek(first_bytes, sizeof first_bytes, 0);
    } catch (const net::NetError &e) {
        if (e.kind() == net::ErrorKind::Timeout) {
            // Woken without data after all: keep waiting, unless the time is up.
            if (final)
                reject(
                    QStringLiteral("No handshake from %1 within 2s — ignoring probe").arg(peer_ip));
            return;
        }
        reject(QStringLiteral("Peek error from %1: %2 — ignoring")
                   .arg(peer_ip, QString::fromUtf8(e.what())));
        return;
    }
    if (seen == 0) {
        reject(QStringLiteral("Probe/empty connection from %1 — ignoring").arg(peer_ip));
        return;
    }
    hello::FirstPacket first = hello::classify_first_bytes(first_bytes, seen);
    // Tests that play a peer of the basic protocol take a HELLO for any first packet.
    if (!tunables::offer_extension)
        first = hello::FirstPacket::Other;
    if (first == hello::FirstPacket::Incomplete && !final) {
        notifier.setEnabled(false);
        header_poll.start();
        return;
    }
    finish();
    try {
        // On Windows the notifier (WSAAsyncSelect) switched the socket to non-blocking mode;
        // with the notifier gone it can go back, and the packet reader needs it blocking.
        net::set_blocking(sock->raw_socket.handle(), true);
        sock->set_timeout_ms(0);
    } catch (const net::NetError &) {
        // Closed in between: the packet reader (or the exchange) will report it.
    }
    if (first == hello::FirstPacket::Hello) {
        start_exchange();
        return;
    }
    if (settings.only_encrypted) {
        deleteLater();
        refuse(hello::unencrypted_reason(std::nullopt));
        return;
    }
    emit passed(sock, peer_ip, std::nullopt);
    deleteLater();
}

void ProbeFilter::start_exchange()
{
    // A flood of HELLOs takes a thread each only a few at a time.
    QList<ProbeFilter *> running;
    if (parent()) {
        for (ProbeFilter *filter :
             parent()->findChildren<ProbeFilter *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (filter->exchange_running())
                running.append(filter);
        }
    }
    if (running.size() >= MAX_EXCHANGES) {
        ProbeFilter *oldest = running.front();
        for (ProbeFilter *filter : running) {
            if (filter->sock->created < oldest->sock->created)
                oldest = filter;
        }
        oldest->abandon_exchange();
    }
    exchange = std::make_unique<HelloExchange>(
        sock, HelloExchange::Role::Accepting, settings, tunables::hello_wait_ms,
        tunables::capabilities_wait_ms, tunables::tls_handshake_ms);
    connect(exchange.get(), &QThread::finished, this, &ProbeFilter::exchange_done);
    exchange->start();
}

void ProbeFilter::exchange_done()
{
    std::unique_ptr<HelloExchange> ended = std::move(exchange);
    ended->wait(); // finished comes while the thread is on its way out
    deleteLater();
    if (ended->outcome() == HelloExchange::Outcome::Extension) {
        emit passed(sock, peer_ip, ended->peer_capabilities());
        return;
    }
    // The peer went on without the extension before our answer reached it.
    if (ended->outcome() == HelloExchange::Outcome::Basic) {
        emit passed(sock, peer_ip, std::nullopt);
        return;
    }
    if (ended->outcome() == HelloExchange::Outcome::Refused) {
        refuse(ended->error());
        return;
    }
    // The peer believes that it speaks the extension: going on without it would put the two
    // sides out of step.
    const QString text = hello::failure_text(peer_ip, ended->error());
    console_line(text);
    sock->close();
    emit exchange_failed(peer_ip, text);
}

void ProbeFilter::refuse(const QString &reason)
{
    const QString text = hello::refused_text(peer_ip, reason);
    console_line(text);
    sock->close();
    emit refused(peer_ip, text);
}

void ProbeFilter::reject(const QString &console_text)
{
    finish();
    deleteLater();
    console_line(console_text);
    sock->close();
}

void ProbeFilter::finish()
{
    forget(this);
    decided = true;
    notifier.setEnabled(false);
    timer.stop();
    header_poll.stop();
}
