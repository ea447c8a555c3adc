#pragma once

// How much of the peer's text the chat shows. Laying text out costs the window's thread far
// more than receiving it, so nothing the peer sends is shown beyond what our own user could
// have typed.

#include <QString>

namespace chat_limits {

// The longest nickname, in code points: our own and, as shown, the peer's.
constexpr int MAX_NICKNAME_LENGTH = 50;
// The longest message line shown, in UTF-16 units: as much as the message field takes.
constexpr qsizetype MAX_SHOWN_MESSAGE = 32767;

// The peer's nickname as it is shown: trimmed and cut to MAX_NICKNAME_LENGTH code points
// (trimmed again after the cut). Empty when nothing is left.
QString peer_nickname(const QString &received);

// The message as it is shown: the message itself, or its first MAX_SHOWN_MESSAGE units (never
// half a surrogate pair) and a mark that tells how much more was left out.
QString shown_message(const QString &message);

// A line break in the peer's text starts a visual line that could pass for one of ours
// ("hi\nAnn: fake"): every line after the first is marked as the peer's continuation.
// Line breaks are LF, CR LF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
QString marked_lines(const QString &message);
inline const QString CONTINUATION_MARK = QStringLiteral("\u21B3 ");

// The chat view keeps at most this much: older lines are dropped beyond it.
constexpr int MAX_KEPT_LINES = 5000;
constexpr int MAX_KEPT_CHARACTERS = 5 * 1000 * 1000;

} // namespace chat_limits
