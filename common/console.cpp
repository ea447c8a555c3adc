/*
 * Writes whole lines to standard output or to a replacement sink, with one mutex guarding both the
 * sink and the output. The QString overload converts to UTF-8 and goes the same way. Escaping is a
 * separate step that callers apply to foreign text before they build a line.
 */
#include "common/console.h"

#include <cstdio>
#include <mutex>

#include <QChar>
#include <QList>

namespace {
std::mutex console_mutex;
std::function<void(const std::string &)> console_sink;
} // namespace

void console_line(const std::string &line)
{
    std::lock_guard<std::mutex> guard(console_mutex);
    if (console_sink) {
        // The sink runs with the mutex held, so it must not call console_line or set_console_sink
        // itself.
        console_sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void console_line(const QString &line)
{
    console_line(line.toStdString());
}

QString console_escaped(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            escaped += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
            break;
        default:
            escaped += QString::fromUcs4(&c, 1);
        }
    }
    return escaped;
}

void set_console_sink(std::function<void(const std::string &)> sink)
{
    std::lock_guard<std::mutex> guard(console_mutex);
    console_sink = std::move(sink);
}
