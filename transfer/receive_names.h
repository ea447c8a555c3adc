#pragma once

// Names of received files. The peer's announced name is hostile input: it is reduced to its
// final component and made safe before it touches the file system, and a taken name moves on
// to "{base}_{c}{ext}".

#include <cstdint>

#include <QString>

namespace receive_names {

// Longest file name, in UTF-8 bytes, that common file systems accept.
constexpr int MAX_NAME_BYTES = 255;
// Used when nothing usable is left of the announced name.
inline const QString FALLBACK_NAME = QStringLiteral("received_file");

#ifdef _WIN32
constexpr bool HOST_IS_WINDOWS = true;
#else
constexpr bool HOST_IS_WINDOWS = false;
#endif

// The text after the last '/' or '\\' (the whole name when it holds neither).
QString final_component(const QString &announced);

// A name that creates a plain file directly in the download folder: control characters and
// bidirectional controls (which disguise an extension) replaced, "", "." and ".." replaced by
// FALLBACK_NAME, at most MAX_NAME_BYTES bytes (the extension kept). With `windows`, also the
// characters <>:"/\|?*, trailing dots and spaces and the reserved device names (CON, NUL,
// CONIN$, COM1, LPT\u00B9, ... in any case, with or without extension).
QString safe_name(const QString &component, bool windows = HOST_IS_WINDOWS);

// The extension: from the last dot to the end, ignoring dots at the very start of the name.
QString extension_of(const QString &name);

// `name` itself for c == 0, else "{base}_{c}{ext}", with base shortened when needed so that
// the result stays within MAX_NAME_BYTES.
QString candidate(const QString &name, std::uint64_t c);

// The longest prefix of `text` of at most `max_bytes` UTF-8 bytes, cut between characters.
QString cut_utf8(const QString &text, int max_bytes);

} // namespace receive_names
