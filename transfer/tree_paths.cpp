/*
 * Turns a relative path into a list of safe names or a reason for refusing it. check tests the
 * whole string first, then the split parts; the first test that fails returns through refused,
 * whose result carries no parts.
 */
#include "transfer/tree_paths.h"

namespace tree_paths {

namespace {

Checked refused(const QString &why)
{
    Checked checked;
    checked.error = why;
    return checked;
}

bool is_drive(const QString &part)
{
    // "C:" and "c:x" match; a first letter outside ASCII does not.
    return part.size() >= 2 && part[1] == QLatin1Char(':') && part[0].isLetter() &&
           part[0].unicode() < 0x80;
}

} // namespace

Checked check(const QString &relative, bool windows)
{
    if (relative.isEmpty())
        return refused(QStringLiteral("an empty path"));
    if (relative.toUtf8().size() > MAX_PATH_BYTES)
        return refused(QStringLiteral("a path longer than %1 bytes").arg(MAX_PATH_BYTES));
    if (relative.startsWith(QLatin1Char('/')) || relative.startsWith(QLatin1Char('\\')))
        return refused(QStringLiteral("an absolute path"));
    const QStringList parts = relative.split(QLatin1Char('/'));
    if (is_drive(parts.first()))
        return refused(QStringLiteral("a drive letter"));
    // The parts include the sent folder and the file, so a limit of 34 is reported as 32 folders.
    if (parts.size() > MAX_PARTS)
        return refused(QStringLiteral("a path nested deeper than %1 folders").arg(MAX_PARTS - 2));
    if (parts.size() < 2)
        return refused(QStringLiteral("a path without its folder"));
    Checked checked;
    for (QString part : parts) {
        // split keeps empty parts, so "a//b" and "a/" both end here.
        if (part.isEmpty())
            return refused(QStringLiteral("an empty part of a path"));
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return refused(QStringLiteral("\"%1\" in a path").arg(part));
        part.replace(QLatin1Char('\\'), QLatin1Char('_'));
        checked.parts << receive_names::safe_name(part, windows);
    }
    return checked;
}

} // namespace tree_paths
