/*
 * Gives a test process a temporary home with its own settings, finds free ports and records
 * console lines. isolate_test_environment() has to run before the application object and any
 * settings are created, because Qt picks its platform and paths from what is set here. Captured
 * lines sit in a shared state behind a mutex, so that they can be written and read from different
 * threads.
 */
#include "support/test_env.h"

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "common/console.h"
#include "net/socket_layer.h"

namespace {
QTemporaryDir *home_dir = nullptr;
}

void isolate_test_environment()
{
    // A second call keeps the first folder, so paths already handed out stay valid.
    if (!home_dir) {
        home_dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/quillmoor-test-XXXXXX"));
        QDir(home_dir->path()).mkpath(QStringLiteral("config"));
    }
    const QByteArray home = home_dir->path().toLocal8Bit();
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", home + "/config");
    // A platform chosen by the caller wins; otherwise offscreen lets the tests run without a
    // display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home_dir->path() + "/config");
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home_dir->path() + "/config");
}

QString test_home()
{
    // Empty until the environment is isolated, which open_test_window() uses as its check.
    return home_dir ? home_dir->path() : QString();
}

int free_tcp_port()
{
    // Binding port 0 lets the system choose; the port is free once we close it.
    try {
        net::Socket probe = net::Socket::tcp();
        probe.bind(0, true);
        return probe.local_port();
    } catch (const net::NetError &) {
        // Zero means that no port could be had.
        return 0;
    }
}

bool running_under_wine()
{
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

struct ConsoleCapture::State {
    mutable std::mutex mutex;
    QStringList lines;
};

ConsoleCapture::ConsoleCapture() : state(std::make_shared<State>())
{
    // The sink holds its own reference, so a line still being delivered while the capture is
    // destroyed finds the mutex and list alive.
    auto s = state;
    set_console_sink([s](const std::string &line) {
        std::lock_guard<std::mutex> guard(s->mutex);
        s->lines << QString::fromStdString(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    set_console_sink(nullptr);
}

QStringList ConsoleCapture::lines() const
{
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->lines;
}

bool ConsoleCapture::contains(const QString &line) const
{
    // Matches a whole line, not a part of one.
    return lines().contains(line);
}

void ConsoleCapture::clear()
{
    std::lock_guard<std::mutex> guard(state->mutex);
    state->lines.clear();
}
