/*
 * Builds the chat page and carries text both ways between its widgets and the peer socket. Typed
 * text is checked, encoded as UTF-8 and posted as a NICKNAME or CHAT packet, and its chat line is
 * appended only once post_data has returned without throwing. Bytes from the peer are decoded
 * strictly, escaped and appended, and the last name received labels the peer's later messages.
 * build_chat_tab has to run first, because it creates the fields and the button that set_nickname
 * and send_message read.
 */
#include "app/quillmoor.h"

#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "ui/ui_hooks.h"
#include "common/settings_store.h"
#include "net/packet.h"

namespace {

constexpr int MAX_NICKNAME_LENGTH = 50; // code points

// Strict UTF-8 decoding: nothing when the bytes are not valid UTF-8.
std::optional<QString> decode_utf8(const QByteArray &data)
{
    // QString::fromUtf8 replaces bad bytes instead of reporting them, so the check has to come
    // first. The view carries an explicit size, so a zero byte inside the data does not end the
    // check early.
    if (!packet::is_valid_utf8(
            std::string_view(data.constData(), static_cast<std::size_t>(data.size()))))
        return std::nullopt;
    return QString::fromUtf8(data);
}

} // namespace

// The page is returned without a parent, so the caller has to place it. The layouts make the
// widgets added to them children of the page.
QWidget *Quillmoor::build_chat_tab()
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);

    auto *nickname_row = new QHBoxLayout;
    auto *nickname_label = new QLabel(QStringLiteral("Your Nickname:"));
    nickname_row->addWidget(nickname_label);
    nickname_input = new QLineEdit(local_nickname);
    nickname_label->setBuddy(nickname_input);
    nickname_input->setAccessibleName(QStringLiteral("Your Nickname"));
    nickname_input->setMaximumWidth(200);
    nickname_row->addWidget(nickname_input);
    auto *set_nickname_btn = new QPushButton(QStringLiteral("Set Nickname"));
    connect(set_nickname_btn, &QPushButton::clicked, this, &Quillmoor::set_nickname);
    nickname_row->addWidget(set_nickname_btn);
    nickname_row->addStretch();
    layout->addLayout(nickname_row);

    chat_display = new QTextEdit;
    chat_display->setReadOnly(true);
    // Messages keep their blanks on screen, as typed.
    chat_display->document()->setDefaultStyleSheet(
        QStringLiteral("span { white-space: pre-wrap; }"));
    layout->addWidget(chat_display, 1);

    auto *input_row = new QHBoxLayout;
    chat_input = new QLineEdit;
    chat_input->setPlaceholderText(QStringLiteral("Type message..."));
    chat_input->setAccessibleName(QStringLiteral("Message"));
    connect(chat_input, &QLineEdit::returnPressed, this, &Quillmoor::send_message);
    input_row->addWidget(chat_input, 1);
    send_button = new QPushButton(QStringLiteral("Send"));
    // send_message tests this state too, so Enter in the message line does nothing until the
    // button is enabled.
    send_button->setEnabled(false);
    connect(send_button, &QPushButton::clicked, this, &Quillmoor::send_message);
    input_row->addWidget(send_button);
    layout->addLayout(input_row);

    return page;
}

void Quillmoor::set_nickname()
{
    const QString nickname = nickname_input->text().trimmed();
    // toUcs4 counts code points, not UTF-16 units: 50 emoji of two units each pass, though the
    // string's size is 100, and 51 are refused.
    if (nickname.isEmpty() || nickname.toUcs4().size() > MAX_NICKNAME_LENGTH)
        return;
    // The name is kept and saved before the socket is looked at, so it can be set without a peer.
    // In that case, or when the post throws, no chat line appears.
    local_nickname = nickname;
    settings->set_local_nickname(local_nickname);
    if (!peer_socket())
        return;
    try {
        const QByteArray data = nickname.toUtf8();
        peer_socket()->post_data(data.constData(), static_cast<std::size_t>(data.size()),
                                 DataPacketType::NICKNAME);
    } catch (const std::exception &) {
        return;
    }
    append_chat_line(QStringLiteral("<span style='color: orange;'>--- Your nickname: %1 ---</span>")
                         .arg(nickname.toHtmlEscaped()));
}

void Quillmoor::send_message()
{
    if (!send_button->isEnabled())
        return;
    const QString message = chat_input->text();
    // Only the test uses the trimmed copy; a message such as "  hi " is sent with its blanks.
    if (message.trimmed().isEmpty())
        return;
    if (!peer_socket())
        return;
    try {
        const QByteArray data = message.toUtf8();
        peer_socket()->post_data(data.constData(), static_cast<std::size_t>(data.size()),
                                 DataPacketType::CHAT);
    } catch (const std::exception &e) {
        set_status(QStringLiteral("Status: Send error: ") + QString::fromUtf8(e.what()));
        return;
    }
    // Both values go into one arg call, which fills the places in a single pass. With chained
    // calls, a nickname containing "%2" would be replaced by the message.
    append_chat_line(QStringLiteral("<span style='color: #4CAF50;'>%1: %2</span>")
                         .arg(local_nickname.toHtmlEscaped(), message.toHtmlEscaped()));
    // Reached only after a successful post, so a message that failed to send stays in the field.
    chat_input->clear();
}

void Quillmoor::handle_incoming_nickname(const QByteArray &data)
{
    if (stopped)
        return;
    const std::optional<QString> decoded = decode_utf8(data);
    if (!decoded)
        return;
    const QString name = decoded->trimmed();
    // A name of nothing but blanks leaves the previous peer_nickname in place.
    if (name.isEmpty())
        return;
    peer_nickname = name;
    append_chat_line(QStringLiteral("<span style='color: orange;'>--- Peer: %1 ---</span>")
                         .arg(name.toHtmlEscaped()));
}

void Quillmoor::handle_incoming_message(const QByteArray &data)
{
    if (stopped)
        return;
    const std::optional<QString> text = decode_utf8(data);
    // An undecodable nickname is dropped silently, but an undecodable message leaves a red line in
    // the chat, without the alert.
    if (!text) {
        append_chat_line(
            QStringLiteral("<span style='color: red;'>--- Message decode error ---</span>"));
        return;
    }
    append_chat_line(QStringLiteral("<span style='color: #2196F3;'>%1: %2</span>")
                         .arg(peer_nickname.toHtmlEscaped(), text->toHtmlEscaped()));
    ui_hooks::alert(this);
}
