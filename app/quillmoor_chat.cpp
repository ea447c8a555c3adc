/*
 * Carries nicknames and chat lines between the chat tab and the current connection. Outgoing text
 * is posted to the peer's socket as UTF-8 with a packet type, and appears in the chat only if
 * posting did not throw. Incoming bytes are decoded first, then shown in the tab and passed to the
 * notifier.
 */
#include "app/quillmoor.h"

#include <cstdint>
#include <exception>

#include "app/desktop_notifier.h"
#include "common/settings_store.h"
#include "connection/chat_limits.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/trust_bar.h"
#include "connection/peer_connection.h"
#include "net/packet.h"
#include "ui/ui_hooks.h"

void Quillmoor::set_nickname()
{
    const std::optional<QString> nickname = chat_tab->typed_nickname();
    if (!nickname)
        return;
    chat_tab->set_local_nickname(*nickname);
    settings->set_local_nickname(*nickname);
    // The name is stored by now, so one set while not connected is still sent by
    // _setup_connection() with the next connection.
    if (!peer_socket())
        return;
    try {
        const QByteArray data = nickname->toUtf8();
        peer_socket()->post_data(data.constData(), static_cast<std::size_t>(data.size()),
                                 DataPacketType::NICKNAME);
    } catch (const std::exception &) {
        return;
    }
    chat_tab->show_notice(QStringLiteral("orange"), QStringLiteral("Your nickname: ") + *nickname);
}

void Quillmoor::send_message()
{
    if (!chat_tab->send_enabled())
        return;
    const QString message = chat_tab->typed_message();
    // Trimming serves only this test; the message goes out with its spaces as typed.
    if (message.trimmed().isEmpty() || !peer_socket())
        return;
    std::uint64_t posted = 0;
    try {
        const QByteArray data = message.toUtf8();
        posted = peer_socket()->post_data(data.constData(), static_cast<std::size_t>(data.size()),
                                          DataPacketType::CHAT);
    } catch (const std::exception &e) {
        set_status(QStringLiteral("Status: Send error: ") + QString::fromUtf8(e.what()));
        // Returning here leaves the typed text in its field, so the user can send it again.
        return;
    }
    // A line queued behind a slow peer shows as pending until it has left.
    const bool pending = peer_connection && peer_connection->watch_posted(posted);
    // A pending line carries its posted value, so that the connection's posted_written signal can
    // later mark it through ChatTab::show_written; any other line carries 0.
    chat_tab->show_own_message(chat_tab->local_nickname(), message, pending ? posted : 0);
    chat_tab->clear_message();
}

void Quillmoor::handle_incoming_nickname(const QByteArray &data)
{
    if (stopped)
        return;
    const std::optional<QString> decoded = ChatTab::decode_utf8(data);
    if (!decoded)
        return;
    const QString name = chat_limits::peer_nickname(*decoded);
    // A name with nothing left after the limits leaves the previous nickname in place.
    if (name.isEmpty())
        return;
    chat_tab->set_peer_nickname(name);
    // A changed identity can show under a nickname: its warning comes before the name.
    // A nickname queued by a connection already replaced is not this peer's.
    if (!sender() || sender() == peer_connection)
        connection_panel->trust_bar()->nickname_arrived(name);
    notifier->set_connection(name);
    chat_tab->show_notice(QStringLiteral("orange"), QStringLiteral("Peer: ") + name);
}

void Quillmoor::handle_incoming_message(const QByteArray &data)
{
    if (stopped)
        return;
    const std::optional<QString> text = ChatTab::decode_utf8(data);
    if (!text) {
        // A nickname that cannot be decoded is dropped silently, but a lost message is reported to
        // the user.
        chat_tab->show_notice(QStringLiteral("red"), QStringLiteral("Message decode error"));
        return;
    }
    chat_tab->show_peer_message(chat_tab->peer_nickname(), *text);
    ui_hooks::alert(this);
    notifier->chat_message(chat_tab->peer_nickname(), *text);
}
