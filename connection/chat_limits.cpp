/*
 * Turns text received from the peer into a bounded form for the chat: a one-line nickname, a
 * message cut to a maximum length, and continuation marks after line breaks. The functions keep no
 * state and return new strings; cuts are placed so that they never split a surrogate pair.
 */
#include "connection/chat_limits.h"

namespace chat_limits {

namespace {

// The first `count` code points of `text` (all of it when it holds fewer).
QString first_code_points(const QString &text, int count)
{
    qsizetype end = 0;
    // A full surrogate pair advances by two units and counts as one; a lone surrogate counts as
    // one by itself.
    for (int taken = 0; taken < count && end < text.size(); ++taken)
        end +=
            (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate())
                ? 2
                : 1;
    return text.left(end);
}

qsizetype code_points(QStringView text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the second half of a pair, so a high and a low surrogate together add 1.
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++count;
    }
    return count;
}

bool is_line_break(QChar c)
{
    return c == u'\n' || c == u'\r' || c == u'\u0085' || c == u'\u2028' || c == u'\u2029';
}

} // namespace

QString peer_nickname(const QString &received)
{
    // A name is one line: its line breaks become blanks.
    QString name = received;
    for (QChar &c : name) {
        if (is_line_break(c))
            c = u' ';
    }
    // The cut can end just after a blank inside the name, hence the second trim.
    return first_code_points(name.trimmed(), MAX_NICKNAME_LENGTH).trimmed();
}

QString marked_lines(const QString &message)
{
    QString marked;
    marked.reserve(message.size());
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message[i];
        if (!is_line_break(c)) {
            marked += c;
            continue;
        }
        // CR LF is one break: skipping the LF keeps it from producing a second marked line.
        if (c == u'\r' && i + 1 < message.size() && message[i + 1] == u'\n')
            ++i;
        marked += u'\n';
        marked += CONTINUATION_MARK;
    }
    return marked;
}

QString shown_message(const QString &message)
{
    if (message.size() <= MAX_SHOWN_MESSAGE)
        return message;
    qsizetype cut = MAX_SHOWN_MESSAGE;
    // message[cut] exists here, because the size is greater than MAX_SHOWN_MESSAGE.
    if (message[cut - 1].isHighSurrogate() && message[cut].isLowSurrogate())
        --cut;
    const qsizetype left_out = code_points(QStringView(message).mid(cut));
    return message.left(cut) +
           QStringLiteral(" [message cut: %1 more characters not shown]").arg(left_out);
}

} // namespace chat_limits
