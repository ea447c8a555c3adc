#include "connection/chat_limits.h"

namespace chat_limits {

namespace {

// The first `count` code points of `text` (all of it when it holds fewer).
QString first_code_points(const QString &text, int count)
{
    qsizetype end = 0;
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
        if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate()))
            ++count;
    }
    return count;
}

} // namespace

QString peer_nickname(const QString &received)
{
    return first_code_points(received.trimmed(), MAX_NICKNAME_LENGTH).trimmed();
}

QString shown_message(const QString &message)
{
    if (message.size() <= MAX_SHOWN_MESSAGE)
        return message;
    qsizetype cut = MAX_SHOWN_MESSAGE;
    if (message[cut - 1].isHighSurrogate() && message[cut].isLowSurrogate())
        --cut;
    const qsizetype left_out = code_points(QStringView(message).mid(cut));
    return message.left(cut) +
           QStringLiteral(" [message cut: %1 more characters not shown]").arg(left_out);
}

} // namespace chat_limits
