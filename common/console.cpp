#include "common/console.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex console_mutex;
std::function<void(const std::string &)> console_sink;
} // namespace

void console_line(const std::string &line)
{
    std::lock_guard<std::mutex> guard(console_mutex);
    if (console_sink) {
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

void set_console_sink(std::function<void(const std::string &)> sink)
{
    std::lock_guard<std::mutex> guard(console_mutex);
    console_sink = std::move(sink);
}
