#include "transfer/receive_names.h"

#include <algorithm>

#include <QChar>
#include <QStringList>

namespace receive_names {

namespace {

int utf8_size(const QString &text)
{
    return static_cast<int>(text.toUtf8().size());
}

// Controls (C0, DEL and C1), format characters and line and paragraph separators hide or
// disguise what a name says: bidirectional controls reorder what follows them
// ("invoice_\u202Efdp.exe" shows as "invoice_exe.pdf" in the file manager, the table and the
// chat), a separator pushes the real extension onto a line nobody sees ("report.pdf\u2028
// payload.exe"), and zero-width characters make two names look alike.
bool is_hidden_or_control(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

// Characters that a Windows file name cannot hold; ':' would open an alternate data stream.
bool is_windows_forbidden(QChar c)
{
    return QStringLiteral("<>:\"/\\|?*").contains(c);
}

// Windows resolves these to devices whatever extension follows and in any case: CON, PRN,
// AUX, NUL, the console buffers CONIN$ and CONOUT$, and COM/LPT followed by a digit 0-9 or a
// superscript digit (U+00B9, U+00B2, U+00B3).
bool is_reserved_device(const QString &name)
{
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' ')))
        stem.chop(1);
    stem = stem.toUpper();
    static const QStringList fixed = {QStringLiteral("CON"),    QStringLiteral("PRN"),
                                      QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                      QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (fixed.contains(stem))
        return true;
    if (stem.size() != 4 ||
        !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const char16_t digit = stem[3].unicode();
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
           digit == u'\u00B3';
}

QString strip_trailing_dots_and_spaces(QString name)
{
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    return name;
}

// Keeps the extension when it is reasonably short, so that the file still opens with the
// right program; otherwise the whole name is cut.
QString limit_bytes(const QString &name, int max_bytes)
{
    if (utf8_size(name) <= max_bytes)
        return name;
    const QString ext = extension_of(name);
    const int ext_bytes = utf8_size(ext);
    if (!ext.isEmpty() && ext_bytes <= max_bytes / 2) {
        const QString base = name.left(name.size() - ext.size());
        return cut_utf8(base, max_bytes - ext_bytes) + ext;
    }
    return cut_utf8(name, max_bytes);
}

} // namespace

QString final_component(const QString &announced)
{
    const qsizetype cut =
        std::max(announced.lastIndexOf(QLatin1Char('/')), announced.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? announced : announced.mid(cut + 1);
}

QString extension_of(const QString &name)
{
    qsizetype leading = 0;
    while (leading < name.size() && name[leading] == QLatin1Char('.'))
        ++leading;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < leading ? QString() : name.mid(dot);
}

QString cut_utf8(const QString &text, int max_bytes)
{
    int bytes = 0;
    qsizetype end = 0;
    for (const char32_t c : text.toUcs4()) {
        const int size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + size > max_bytes)
            break;
        bytes += size;
        end += c >= 0x10000 ? 2 : 1;
    }
    return text.left(end);
}

QString safe_name(const QString &component, bool windows)
{
    QString name;
    name.reserve(component.size());
    for (const char32_t c : component.toUcs4()) {
        if (is_hidden_or_control(c))
            name += QLatin1Char('_');
        else
            name += QString::fromUcs4(&c, 1);
    }
    if (windows) {
        for (QChar &c : name) {
            if (is_windows_forbidden(c))
                c = QLatin1Char('_');
        }
    }
    if (windows && is_reserved_device(name))
        name.prepend(QLatin1Char('_'));
    name = limit_bytes(name, MAX_NAME_BYTES);
    if (windows)
        name = strip_trailing_dots_and_spaces(name);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return FALLBACK_NAME;
    return name;
}

QString candidate(const QString &name, std::uint64_t c)
{
    if (c == 0)
        return name;
    const QString ext = extension_of(name);
    const QString base = name.left(name.size() - ext.size());
    const QString suffix = QLatin1Char('_') + QString::number(c) + ext;
    const int room = MAX_NAME_BYTES - utf8_size(suffix);
    if (room <= 0)
        return cut_utf8(base + suffix, MAX_NAME_BYTES);
    return cut_utf8(base, room) + suffix;
}

} // namespace receive_names
