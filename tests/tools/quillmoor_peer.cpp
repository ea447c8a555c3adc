// quillmoor_peer: one real Quillmoor window, run offscreen and scripted line by line, for the
// benchmark (bench/run.sh) and for tests that need a peer in another process or network
// namespace.
//
//   quillmoor_peer --home DIR --port N --downloads DIR [--nickname NAME]
//                  [--connect-timeout-ms MS] [--ack-timeout-ms MS] [--assume-free-bytes N]
//                  [--keepalive IDLE_S,INTERVAL_S,COUNT] [--extension 1]
//                  [--encryption on|off]
//
// Settings and home live under DIR (HOME=DIR, XDG_CONFIG_HOME=DIR/config with QSettings
// there too, XDG_RUNTIME_DIR=DIR/runtime, the identity under XDG_DATA_HOME=DIR/data); the settings
// server_port, download_directory and local_nickname are written before the window is built.
// QT_QPA_PLATFORM defaults to offscreen; the window is shown (painted) only on the offscreen
// platform. Dialogs never block: message boxes become event lines, questions are answered No, the
// file dialog returns the path given to `send`. The optional flags shorten the program's waits for
// fault tests.
//
// Commands on standard input, one per line:
//   connect HOST PORT  "Connect to Peer"; then "@ connected", or "@ status <status line>";
//                      later commands wait until the attempt has ended
//   send PATH          "Browse..." choosing PATH, then "Send File"; later "@ send_complete
//                      <seconds>" or "@ send_failed <status cell>" ("@ send_failed <text>"
//                      at once when the send could not start)
//   chat TEXT          types TEXT and sends it; "@ chat_sent <ms the send held the window>"
//   status             "@ status <status line>"
//   selftest           "Run Self-Test"; "@ selftest <result text>" once it has ended
//   reachtest HOST PORT  "Test Peer Port" with HOST and PORT in the peer fields; "@ reachtest
//                      <result text>" once it has ended
//   stats              "@ stats rss_peak_kb=<VmHWM> stall_max_ms=<longest gap between ticks
//                      of a 10 ms timer since the last stall_reset> cpu_ms=<user and system
//                      time of the process so far>"
//   stall_reset        restarts the stall measure; "@ ok"
//   disconnect         "Disconnect"; "@ lost <status line>", then "@ ok"
//   quit               closes the window and exits 0 (so does the end of standard input)
//
// Events on standard output, lines starting with "@ " (the program's own console lines are
// there too, without the prefix):
//   @ ready PORT                       the listen server listens
//   @ server_error <status line>       the listen server could not start
//   @ connected                        a connection became current (outbound or accepted)
//   @ lost <status line>               the current connection ended or was replaced
//   @ send_complete <seconds>          a send row reads "Complete" (seconds since `send`)
//   @ send_failed <status cell>        a send row reads "Failed..."
//   @ received <name> <bytes> <seconds>  a receive row reads "Complete" (seconds since its
//                                      FILE_START; name is the announced one)
//   @ receive_failed <status cell>     a receive row reads "Failed..." or "Cancelled"
//   @ chat_line <text>                 a line appeared in the chat view (plain text)
//   @ message <title>: <text>          a message box the program wanted to show
//   @ error <text>                     a command that was not understood

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QStringList>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "net/socket_closer.h"
#include "tools/peer_driver.h"

namespace {

struct Options {
    QString home;
    long long port = -1;
    QString downloads;
    QString nickname = QStringLiteral("Peer");
    int connect_timeout_ms = -1;
    int ack_timeout_ms = -1;
    long long assumed_free_bytes = -1;
    bool extension = false; // every connection speaks the extension, without its hello
    QString encryption;     // "on"/"off": the real first exchange, offering TLS or not
    QList<int> keepalive;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "quillmoor_peer: %s\n"
                 "usage: quillmoor_peer --home DIR --port N --downloads DIR [--nickname NAME]\n"
                 "       [--connect-timeout-ms MS] [--ack-timeout-ms MS] [--assume-free-bytes N]"
                 " [--keepalive IDLE_S,INTERVAL_S,COUNT] [--extension 1]"
                 " [--encryption on|off]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const QByteArray flag = argv[i];
        if (i + 1 >= argc)
            usage("missing value");
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool ok = true;
        if (flag == "--home")
            options.home = QDir(value).absolutePath();
        else if (flag == "--port")
            options.port = value.toLongLong(&ok);
        else if (flag == "--downloads")
            options.downloads = QDir(value).absolutePath();
        else if (flag == "--nickname")
            options.nickname = value;
        else if (flag == "--connect-timeout-ms")
            options.connect_timeout_ms = value.toInt(&ok);
        else if (flag == "--ack-timeout-ms")
            options.ack_timeout_ms = value.toInt(&ok);
        else if (flag == "--assume-free-bytes")
            options.assumed_free_bytes = value.toLongLong(&ok);
        else if (flag == "--extension")
            options.extension = value == QLatin1String("1");
        else if (flag == "--encryption") {
            ok = value == QLatin1String("on") || value == QLatin1String("off");
            options.encryption = value;
        } else if (flag == "--keepalive") {
            for (const QString &part : value.split(QLatin1Char(',')))
                options.keepalive.append(ok ? part.toInt(&ok) : 0);
            ok = ok && options.keepalive.size() == 3;
        } else
            usage("unknown option");
        if (!ok)
            usage("bad number");
    }
    if (options.home.isEmpty() || options.port < 0 || options.downloads.isEmpty())
        usage("--home, --port and --downloads are required");
    return options;
}

// Everything that the window reads from the user's account points into the given folder.
void isolate(const Options &options)
{
    const QString config = options.home + QStringLiteral("/config");
    const QString runtime = options.home + QStringLiteral("/runtime");
    QDir().mkpath(config);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(options.home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // The device identity lives in the application's data folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(options.home + QStringLiteral("/data")));
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
}

void apply_tunables(const Options &options)
{
    if (options.connect_timeout_ms >= 0)
        tunables::connect_timeout_ms = options.connect_timeout_ms;
    if (options.ack_timeout_ms >= 0)
        tunables::ack_timeout_ms = options.ack_timeout_ms;
    if (options.assumed_free_bytes >= 0)
        tunables::assumed_free_bytes = options.assumed_free_bytes;
    tunables::assume_extension = options.extension;
    // The scripted peer speaks the basic protocol (or, with --extension, the extension's file
    // packets without the first exchange, on both sides of a benchmark; with --encryption, the
    // extension after a real first exchange, encrypted or not).
    tunables::offer_extension = !options.encryption.isEmpty();
    tunables::offer_tls = options.encryption == QLatin1String("on");
    if (options.keepalive.size() == 3) {
        tunables::keepalive_idle_s = options.keepalive[0];
        tunables::keepalive_interval_s = options.keepalive[1];
        tunables::keepalive_count = options.keepalive[2];
    }
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    isolate(options);

    QApplication app(argc, argv);
    app.setApplicationName(APP_NAME);
    app.setOrganizationName(ORG_NAME);
    {
        SettingsStore settings(ORG_NAME, APP_NAME);
        settings.set_server_port(options.port);
        settings.set_download_directory(options.downloads);
        settings.set_local_nickname(options.nickname);
        settings.sync();
    }
    apply_tunables(options);

    int status = 0;
    {
        PeerDriver driver;
        driver.install_hooks();
        Quillmoor window;
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            window.show();
        driver.attach(window);
        status = app.exec();
    }
    // As the program does: the last connection ends as an ordinary end of stream.
    net::wait_closed(tunables::close_drain_ms + 500);
    return status;
}
