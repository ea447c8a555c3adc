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

} // namespace chat_limits
