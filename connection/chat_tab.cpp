/*
 * Shows the conversation and the two input rows, and reports clicks and Enter as signals without
 * sending anything itself. Own, peer and notice lines are built as HTML and pass through
 * append_line, which also trims the oldest lines. An own message posted with a number gets a
 * pending mark, and its block's user state is recorded in pending_lines. show_written later
 * removes the marks in order, show_unsent rewrites those left, and drop_oldest_lines discards
 * entries whose line has gone.
 */
#include "connection/chat_tab.h"

#include <limits>
#include <string_view>

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "connection/chat_limits.h"
#include "net/packet.h"

ChatTab::ChatTab(const QString &nickname_text, QWidget *parent)
    : QWidget(parent), own_name(nickname_text)
{
    // Without this a QWidget subclass ignores the themes' QWidget background.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QVBoxLayout(this);

    auto *nickname_row = new QHBoxLayout;
    auto *nickname_label = new QLabel(QStringLiteral("Your Nickname:"));
    nickname_row->addWidget(nickname_label);
    nickname = new QLineEdit(nickname_text);
    nickname_label->setBuddy(nickname);
    nickname->setAccessibleName(QStringLiteral("Your Nickname"));
    nickname->setMaximumWidth(200);
    nickname_row->addWidget(nickname);
    auto *set_nickname_btn = new QPushButton(QStringLiteral("Set Nickname"));
    connect(set_nickname_btn, &QPushButton::clicked, this, &ChatTab::set_nickname_clicked);
    connect(nickname, &QLineEdit::returnPressed, this, &ChatTab::set_nickname_clicked);
    nickname_row->addWidget(set_nickname_btn);
    nickname_row->addStretch();
    layout->addLayout(nickname_row);

    display = new QTextEdit;
    display->setReadOnly(true);
    display->setAccessibleName(QStringLiteral("Chat history"));
    // Messages keep their blanks on screen, as typed.
    display->document()->setDefaultStyleSheet(QStringLiteral("span { white-space: pre-wrap; }"));
    layout->addWidget(display, 1);

    auto *input_row = new QHBoxLayout;
    input = new QLineEdit;
    input->setPlaceholderText(QStringLiteral("Type message..."));
    input->setAccessibleName(QStringLiteral("Message"));
    connect(input, &QLineEdit::returnPressed, this, &ChatTab::send_requested);
    input_row->addWidget(input, 1);
    send = new QPushButton(QStringLiteral("Send"));
    send->setEnabled(false);
    connect(send, &QPushButton::clicked, this, &ChatTab::send_requested);
    input_row->addWidget(send);
    layout->addLayout(input_row);
}

std::optional<QString> ChatTab::typed_nickname() const
{
    const QString text = nickname->text().trimmed();
    // Counted in code points, so a character outside the basic plane counts once although it takes
    // two UTF-16 units.
    if (text.isEmpty() || text.toUcs4().size() > chat_limits::MAX_NICKNAME_LENGTH)
        return std::nullopt;
    return text;
}

QString ChatTab::typed_message() const
{
    return input->text();
}

void ChatTab::clear_message()
{
    input->clear();
}

void ChatTab::set_send_enabled(bool enabled)
{
    send->setEnabled(enabled);
}

bool ChatTab::send_enabled() const
{
    return send->isEnabled();
}

// The text is taken as finished HTML, so callers escape names and messages beforehand. Trimming
// follows each append, when the new line is the last block and so is kept.
void ChatTab::append_line(const QString &html)
{
    display->append(html);
    drop_oldest_lines();
}

void ChatTab::drop_oldest_lines()
{
    QTextDocument *document = display->document();
    const auto over = [document] {
        return document->blockCount() > chat_limits::MAX_KEPT_LINES ||
               document->characterCount() > chat_limits::MAX_KEPT_CHARACTERS;
    };
    if (!over())
        return;
    QTextCursor cursor(document);
    if (!dropped_lines) {
        // One line at the top says that the conversation goes back further than shown.
        cursor.movePosition(QTextCursor::Start);
        // The notice is inserted only once. insertBlock then splits it from the line that was
        // first, which becomes the second block, where the loop below starts removing.
        cursor.insertHtml(QStringLiteral("<span style='color: gray;'>--- Older messages were "
                                         "removed ---</span>"));
        cursor.insertBlock();
        dropped_lines = true;
    }
    // The oldest lines go, from the second block on; the last line always stays.
    while (over() && document->blockCount() > 2) {
        // Marked lines are stored oldest first and lines leave from the top, so only the front
        // entry can match. Unmarked blocks have Qt's default state of -1, which no entry uses.
        if (!pending_lines.empty() &&
            document->firstBlock().next().userState() == pending_lines.front().state)
            pending_lines.pop_front();
        cursor.setPosition(document->firstBlock().next().position());
        // Selecting up to the start of the third block includes the separator, so the whole block
        // goes and no empty line stays behind.
        cursor.setPosition(document->firstBlock().next().next().position(),
                           QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

void ChatTab::show_own_message(const QString &nickname_text, const QString &message,
                               std::uint64_t pending)
{
    const QString line = QStringLiteral("<span style='color: #4CAF50;'>%1: %2</span>")
                             .arg(nickname_text.toHtmlEscaped(), message.toHtmlEscaped());
    // Zero means that there is nothing to wait for: the line gets no mark and no entry.
    if (pending == 0) {
        append_line(line);
        return;
    }
    // The mark must be the last text of the block, since settle looks for it by counting back from
    // the end.
    append_line(line + QStringLiteral("<span style='color: gray;'>%1</span>").arg(PENDING_MARK));
    // The block remembers its mark, so that a line the view has dropped meanwhile (its cursor
    // then sits on another line) is told apart.
    QTextBlock block = display->document()->lastBlock();
    const int state = next_pending_state;
    // Wraps from the largest int to 1, which avoids overflow and keeps clear of -1.
    next_pending_state = next_pending_state == std::numeric_limits<int>::max() ? 1 : state + 1;
    block.setUserState(state);
    pending_lines.push_back({pending, QTextCursor(block), state});
    // Beyond this the oldest marked line has left the view.
    while (pending_lines.size() > static_cast<std::size_t>(chat_limits::MAX_KEPT_LINES))
        pending_lines.pop_front();
}

void ChatTab::show_written(std::uint64_t count)
{
    // Relies on the numbers rising from front to back. With 3, 5 and 8 waiting, a count of 5
    // settles the first two and leaves 8.
    while (!pending_lines.empty() && pending_lines.front().number <= count) {
        settle(pending_lines.front(), QString(), QString());
        pending_lines.pop_front();
    }
}

void ChatTab::show_unsent()
{
    for (const PendingLine &line : pending_lines)
        settle(line, UNSENT_MARK, QStringLiteral("red"));
    pending_lines.clear();
}

void ChatTab::settle(const PendingLine &line, const QString &mark, const QString &color)
{
    QTextBlock block = line.at.block();
    // When a line is deleted, its cursor lands in a neighbouring block, whose state differs;
    // without this test that line would be changed instead.
    if (!block.isValid() || block.userState() != line.state)
        return;
    // Back to Qt's default, so the block no longer matches a pending entry.
    block.setUserState(-1);
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock);
    // Selects the last 10 characters, the length of " (pending)". The comparison below leaves the
    // block alone if they are anything else.
    cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor,
                        static_cast<int>(PENDING_MARK.size()));
    if (cursor.selectedText() != PENDING_MARK)
        return;
    if (mark.isEmpty()) {
        cursor.removeSelectedText();
        return;
    }
    // Starting from the mark's own format changes the colour and keeps the rest, such as the font.
    QTextCharFormat format = cursor.charFormat();
    format.setForeground(QColor(color));
    cursor.insertText(mark, format);
}

// The order matters: the cut comes first, so added marks do not count towards the limit, and
// escaping comes last, so the cut cannot fall inside an entity such as "&lt;".
void ChatTab::show_peer_message(const QString &nickname_text, const QString &message)
{
    // Only what our own user could have typed is laid out.
    append_line(
        QStringLiteral("<span style='color: #2196F3;'>%1: %2</span>")
            .arg(nickname_text.toHtmlEscaped(),
                 chat_limits::marked_lines(chat_limits::shown_message(message)).toHtmlEscaped()));
}

// Only the text is escaped; the colour goes into the style attribute as given, so it has to be a
// CSS colour.
void ChatTab::show_notice(const QString &color, const QString &text)
{
    append_line(QStringLiteral("<span style='color: %1;'>--- %2 ---</span>")
                    .arg(color, text.toHtmlEscaped()));
}

std::optional<QString> ChatTab::decode_utf8(const QByteArray &data)
{
    // Checked before converting, because fromUtf8 would put replacement characters in place of bad
    // bytes and the caller could not tell.
    if (!packet::is_valid_utf8(
            std::string_view(data.constData(), static_cast<std::size_t>(data.size()))))
        return std::nullopt;
    return QString::fromUtf8(data);
}
