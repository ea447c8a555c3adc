#include "app/quillmoor.h"

#include <exception>

#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include "app/desktop_notifier.h"
#include "common/console.h"
#include "common/port_text.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/hello.h"
#include "connection/listen_server.h"
#include "connection/own_endpoint.h"
#include "connection/peer_connection.h"
#include "connection/peer_trust.h"
#include "connection/probe_filter.h"
#include "connection/trust_bar.h"
#include "diag/diagnostics_tab.h"
#include "net/socket_layer.h"
#include "net/socket_listener.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/held_file.h"
#include "ui/ui_hooks.h"

namespace {

const QString ERROR_TITLE = QStringLiteral("Error");

} // namespace

void Quillmoor::start_server()
{
    try {
        listen_server = new ListenServer(server_port, retired_threads, this);
        connect(listen_server, &ListenServer::new_connection, this,
                &Quillmoor::handle_incoming_connection);
        // A port that cannot be bound fails on the server thread; its report lands here so
        // that the status line does not go on claiming a running server.
        connect(listen_server, &ListenServer::setup_failed, this, &Quillmoor::handle_server_error);
        // The Diagnostics tab's port status follows the server as it starts or fails.
        connect(listen_server, &ListenServer::state_changed, this, &Quillmoor::show_server_state);
        // "Server started on port N" is printed by the server once its port is bound.
        listen_server->start();
    } catch (const std::exception &e) {
        set_status(QStringLiteral("Status: Server error: ") + QString::fromUtf8(e.what()));
    }
}

void Quillmoor::handle_server_error(const QString &error)
{
    if (stopped)
        return;
    set_status(QStringLiteral("Status: Server error: ") + error);
}

void Quillmoor::restart_server()
{
    const std::optional<long long> port =
        parse_port_text(connection_panel->local_port_input()->text().trimmed());
    if (!port) {
        ui_hooks::warning(this, ERROR_TITLE, QStringLiteral("Invalid port number"));
        return;
    }
    // Only the listen server started last speaks for the port shown; the old one still hands
    // over the connections it accepted.
    if (listen_server) {
        listen_server->retire(2000);
        listen_server = nullptr;
    }
    server_port = *port;
    settings->set_server_port(server_port);
    connection_panel->peer_port_input()->setText(QString::number(server_port));
    start_server();
    set_status(QStringLiteral("Status: Server restarted on port %1").arg(server_port));
}

void Quillmoor::handle_incoming_connection(DirectSocketPtr sock)
{
    if (!sock || stopped)
        return;
    // The probe filter decides in the background, so that silent connections (scanners, a
    // flood of them) never freeze the window.
    auto *probe = new ProbeFilter(sock, QString::fromStdString(sock->peer_text()),
                                  tunables::probe_timeout_ms, hello_settings(), this);
    connect(probe, &ProbeFilter::passed, this, &Quillmoor::_accept_connection);
    connect(probe, &ProbeFilter::refused, this,
            [this](const QString &, const QString &text) { show_refusal(text, true); });
    connect(probe, &ProbeFilter::exchange_failed, this,
            [this](const QString &, const QString &text) { show_refusal(text, false); });
}

void Quillmoor::_accept_connection(DirectSocketPtr sock, const QString &peer_ip,
                                   const PeerCapabilities &caps)
{
    if (stopped)
        return;
    console_line(QStringLiteral("Real connection from %1").arg(peer_ip));
    if (peer_connection) {
        console_line(QStringLiteral("Replacing existing connection"));
        const QString replaced = peer_connection->peer_text();
        _teardown_connection();
        chat_tab->show_notice(QStringLiteral("orange"),
                              replaced_connection_text(peer_ip, replaced));
    }
    set_status(QStringLiteral("Status: Connected - peer %1").arg(peer_ip));
    _setup_connection(sock, caps);
}

void Quillmoor::connect_to_peer()
{
    // While an attempt waits, the same button gives it up.
    if (connector.busy()) {
        connector.cancel();
        return;
    }
    const QString peer_ip = connection_panel->peer_ip_input()->text().trimmed();
    const QString port_text = connection_panel->peer_port_input()->text().trimmed();
    if (peer_ip.isEmpty() || port_text.isEmpty()) {
        ui_hooks::warning(this, ERROR_TITLE, QStringLiteral("Enter peer IP and port"));
        return;
    }
    const std::optional<long long> port = parse_port_text(port_text);
    if (!port) {
        ui_hooks::warning(this, ERROR_TITLE, QStringLiteral("Invalid port number"));
        return;
    }
    // Before the current connection is dropped for it.
    const long long own_port = listen_server && listen_server->listening() ? server_port : 0;
    if (is_own_endpoint(peer_ip, *port, own_port, net::interface_ipv4_addresses())) {
        ui_hooks::warning(this, ERROR_TITLE, own_endpoint_warning(peer_ip, *port));
        return;
    }
    if (peer_connection) {
        console_line(QStringLiteral("Dropping existing connection before reconnecting"));
        _teardown_connection();
    }

    // The attempt waits on its own thread; the window stays live meanwhile.
    connector.start(peer_ip, *port, tunables::connect_timeout_ms, hello_settings());
    set_status(QStringLiteral("Status: Connecting to ") + connector.target() +
               QStringLiteral("..."));
    connection_panel->set_connecting(true);
}

void Quillmoor::_connected_out(DirectSocketPtr sock, const QString &target,
                               const PeerCapabilities &caps)
{
    connection_panel->set_connecting(false);
    if (stopped)
        return;
    // Offered again after a restart.
    settings->set_last_peer(connector.peer_ip(), QString::number(connector.port()));
    set_status(QStringLiteral("Status: Connected to ") + target);
    // An accepted connection may have become current while the attempt ran.
    if (peer_connection)
        _teardown_connection();
    _setup_connection(sock, caps);
}

void Quillmoor::_connect_failed(const QString &status, const QString &aside)
{
    connection_panel->set_connecting(false);
    if (stopped)
        return;
    // The status line and the controls belong to the connection that is current.
    if (peer_connection)
        chat_tab->show_notice(QStringLiteral("orange"), aside);
    else
        set_status(status);
}

HelloSettings Quillmoor::hello_settings()
{
    const PeerTrust *trust = connection_panel->peer_trust();
    return hello::settings_for(settings->instance_id().toStdString(),
                               trust->identity() ? &trust->identity()->tls() : nullptr,
                               connection_panel->only_encrypted());
}

void Quillmoor::show_refusal(const QString &text, bool in_chat)
{
    if (stopped)
        return;
    if (in_chat)
        chat_tab->show_notice(QStringLiteral("red"), text);
    // The status line belongs to the connection that is current.
    if (!peer_connection)
        set_status(QStringLiteral("Status: ") + text);
}

void Quillmoor::_setup_connection(DirectSocketPtr sock, const PeerCapabilities &caps)
{
    // A first exchange still under way for an older connection would replace this newer one.
    ProbeFilter::abandon_exchanges(this, sock->created);
    PeerCapabilities effective = caps;
    if (!effective && tunables::assume_extension) {
        // Tests with a scripted peer that speaks the extension's file packets without the
        // first exchange: one fixed peer identity, so that what breaks off can be resumed.
        extension::Capabilities assumed;
        assumed.instance = std::string(extension::INSTANCE_BYTES, 'T');
        effective = std::move(assumed);
    }
    peer_connection = new PeerConnection(sock, effective, this);
    // How far the peer can be trusted is said before anything it sends.
    connection_panel->trust_bar()->begin(connection_panel->peer_trust(),
                                         peer_connection->peer_device_id(),
                                         peer_connection->peer_text());
    transfer_session.set_socket(sock);
    transfer_session.set_peer_capabilities(effective);
    try {
        const QByteArray nickname = chat_tab->local_nickname().toUtf8();
        sock->post_data(nickname.constData(), static_cast<std::size_t>(nickname.size()),
                        DataPacketType::NICKNAME);
    } catch (const std::exception &e) {
        console_line(QStringLiteral("Warning: could not send nickname: ") +
                     QString::fromUtf8(e.what()));
    }

    chat_tab->set_send_enabled(true);
    connection_panel->set_connected(true);
    notifier->set_connection(chat_tab->peer_nickname());
    // "Send File" is offered again if files are chosen.
    send_queue.resume();

    // The connection re-emits its listener's queued packets on this thread: direct here.
    PeerConnection *c = peer_connection;
    c->listener()->set_write_backlog(transfer_session.receive_slot().write_backlog());
    transfer_session.receive_slot().set_chunk_route(c->listener()->chunk_route());
    c->listener()->set_extension(transfer_session.extension());
    connect(c, &PeerConnection::new_message, this, &Quillmoor::handle_incoming_message);
    connect(c, &PeerConnection::peer_nickname_received, this, &Quillmoor::handle_incoming_nickname);
    connect(c, &PeerConnection::file_start_received, &file_exchange,
            &FileExchange::handle_file_start);
    connect(c, &PeerConnection::file_chunk_received, &file_exchange,
            &FileExchange::handle_file_chunk);
    connect(c, &PeerConnection::file_progress, &file_exchange, &FileExchange::handle_file_progress);
    connect(c, &PeerConnection::file_end_received, &file_exchange, &FileExchange::handle_file_end);
    connect(c, &PeerConnection::file_cancel_received, &file_exchange,
            &FileExchange::handle_file_cancel);
    connect(c, &PeerConnection::file_ack_received, &file_exchange, &FileExchange::handle_file_ack);
    connect(c, &PeerConnection::xfile_start_received, &file_exchange,
            &FileExchange::handle_xfile_start);
    connect(c, &PeerConnection::xfile_ack_received, &file_exchange,
            &FileExchange::handle_xfile_ack);
    connect(c, &PeerConnection::xfile_waiting_received, &file_exchange,
            &FileExchange::handle_xfile_waiting);
    connect(c, &PeerConnection::xfile_end_received, &file_exchange,
            &FileExchange::handle_xfile_end);
    connect(c, &PeerConnection::xfile_cancel_received, &file_exchange,
            &FileExchange::handle_xfile_cancel);
    connect(c, &PeerConnection::xfile_confirm_received, &file_exchange,
            &FileExchange::handle_xfile_confirm);
    connect(c, &PeerConnection::xfile_prefix_received, &file_exchange,
            &FileExchange::handle_xfile_prefix);
    connect(c, &PeerConnection::xqueue_received, &file_exchange, &FileExchange::handle_xqueue);
    connect(c, &PeerConnection::connection_lost, this, &Quillmoor::handle_connection_lost);
    connect(c, &PeerConnection::posted_written, chat_tab, &ChatTab::show_written);
    c->start();
    console_line(QStringLiteral("Connection setup complete"));
}

namespace {

// A peer that has stopped reading takes nothing more: what waits for it (a send worker's
// chunk, queued chat lines) is given up at once instead of holding the window for the waits
// of the teardown.
void give_up_if_stalled(const DirectSocketPtr &sock)
{
    if (sock && sock->output_stalled(DirectSocket::STALLED_MS))
        sock->close();
}

QString undelivered_text(std::size_t lines)
{
    return lines == 1 ? QStringLiteral("1 chat message was not delivered")
                      : QStringLiteral("%1 chat messages were not delivered").arg(lines);
}

} // namespace

void Quillmoor::_teardown_connection()
{
    console_line(QStringLiteral("Tearing down connection..."));
    file_exchange.connection_ended();
    // No next file starts from here on, whatever the workers report while this runs.
    send_queue.halt(QStringLiteral("Not connected"));
    // "Accept all" is for the files of this connection.
    accept_all_files(false);
    connection_panel->trust_bar()->end();
    notifier->set_connection(QString());
    // A file still waiting for the user's answer will not come any more.
    if (const std::optional<int> withdrawn = transfer_session.withdraw_offer())
        held_file::end(*transfers_table, *withdrawn, held_file::Ending::ConnectionEnded);
    give_up_if_stalled(peer_socket());
    std::size_t undelivered = 0;

    if (peer_connection) {
        peer_connection->retire();
        peer_connection->stop_reading(tunables::thread_wait_ms);
        retired_threads.release(peer_connection->release_listener());
    }

    // A file still coming in ends with the connection: its row says so and how much arrived.
    const std::optional<ReceiveSlot::Interrupted> receive =
        transfer_session.receive_slot().interrupt();
    for (QThread *worker : transfer_session.teardown(tunables::thread_wait_ms))
        retired_threads.release(worker);
    if (receive)
        complete_transfer(receive->transfer_id, false,
                          interrupted_reason(QStringLiteral("Connection lost"), *receive));
    // Files sent whole whose confirmation will not come now.
    for (const TransferSession::Confirmation &unconfirmed : transfer_session.take_unconfirmed())
        show_confirmation(unconfirmed);

    if (peer_connection) {
        // What the window handed over (a last chat line, a cancel) still goes out, within
        // a bound: the peer may have stopped reading.
        peer_connection->close_socket(tunables::posted_flush_ms);
        // Our own lines were shown as they were queued: those that never left are told.
        undelivered = peer_connection->socket()->undelivered_chat_lines();
        chat_tab->show_written(peer_connection->socket()->posted_written());
        chat_tab->show_unsent();
        // Chat lines its listener queued are still shown before it goes.
        peer_connection->deleteLater();
        peer_connection = nullptr;
    }
    if (undelivered > 0)
        chat_tab->show_notice(QStringLiteral("red"), undelivered_text(undelivered));
    console_line(QStringLiteral("Teardown complete"));
}

void Quillmoor::disconnect_peer()
{
    console_line(QStringLiteral("Manual disconnect"));
    // A connection whose first exchange is still under way does not become current either.
    ProbeFilter::abandon_exchanges(this);
    _teardown_connection();
    set_status(QStringLiteral("Status: Disconnected - server still listening on port %1")
                   .arg(server_port));
    show_connected(false);
    chat_tab->show_notice(QStringLiteral("orange"), QStringLiteral("Disconnected"));
}

void Quillmoor::handle_connection_lost(const QString &error_msg)
{
    // Nothing acts once the window has begun to stop (a replaced connection reports no loss).
    if (stopped)
        return;
    console_line(QStringLiteral("Connection lost: ") + error_msg);
    _teardown_connection();
    set_status(QStringLiteral("Status: ") + error_msg +
               QStringLiteral(" - server still listening on port ") + QString::number(server_port));
    chat_tab->show_notice(QStringLiteral("red"), error_msg);
    show_connected(false);
    notifier->connection_lost(error_msg);
}

void Quillmoor::show_connected(bool connected)
{
    chat_tab->set_send_enabled(connected);
    file_transfer_tab->set_send_enabled(connected && send_queue.can_send());
    connection_panel->set_connected(connected);
}

void Quillmoor::_stop_all()
{
    if (stopped)
        return;
    stopped = true;
    // What the peer's file packets and the writer report from here on changes nothing.
    file_exchange.shut_down();

    // No file starts any more, and what the send workers report changes nothing.
    send_queue.shut_down();
    // An attempt or a test under way ends now; what it finds is of no interest any more.
    connector.abandon();
    ProbeFilter::abandon_exchanges(this);
    diagnostics_tab->abandon_tests();

    give_up_if_stalled(peer_socket());
    // Every send is stopped first; the receive file is closed.
    const std::vector<QThread *> workers = transfer_session.stop(tunables::thread_wait_ms);

    if (peer_connection) {
        // Its loss report would arrive after the stop: it is not wanted.
        peer_connection->retire();
        peer_connection->stop_reading(tunables::thread_wait_ms);
    }
    if (listen_server)
        listen_server->stop(2000);
    if (peer_connection)
        peer_connection->close_socket(tunables::posted_flush_ms);

    // Nothing that the threads report from here on changes anything visible.
    if (peer_connection) {
        peer_connection->disconnect(this);
        peer_connection->disconnect(&file_exchange);
    }
    for (QThread *worker : workers) {
        worker->disconnect(this);
        retired_threads.release(worker);
    }
    if (peer_connection)
        retired_threads.release(peer_connection->release_listener());
    delete listen_server;
    listen_server = nullptr;
}
