// libFuzzer target: the packet reader and the receive side of a real main window, fed
// through a real loopback connection. The fuzz input is what a hostile peer sends after
// connecting; the window's listener reads it and its handlers write received files into a
// temporary download folder.
//
// Properties checked after every input (a failure aborts, which is a finding):
// - the window has let go of the connection and its receive slot is idle;
// - nothing exists beside or above the download folder (it sits three levels deep in the
//   scratch folder, so a name that climbs out lands where the check sees it), the working
//   directory keeps what it held at the start (tests/fuzz/run.sh starts in an empty one), and
//   the download folder holds only plain files whose bytes all came from FILE_CHUNK payloads;
// - the window answers only with whole packets: its NICKNAME first, then empty FILE_ACK or
//   FILE_CANCEL packets, never more acknowledgements than announced files.
// Memory is bounded by libFuzzer's -rss_limit_mb and -malloc_limit_mb (tests/fuzz/run.sh).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "diag/local_ips.h"
#include "ui/ui_hooks.h"
#include "common/console_line.h"
#include "common/settings_store.h"
#include "loopback.h"
#include "net/direct_socket.h"
#include "packet_stream.h"

namespace {

const char NICKNAME[] = "fuzz";

struct Harness {
    QTemporaryDir root;
    QString downloads;
    QString cwd;
    QStringList cwd_entries;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<Quillmoor> window;
    std::unique_ptr<LoopbackPairs> pairs;
};
Harness *harness = nullptr;

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_receive: property violated: %s\n", what);
        std::abort();
    }
}

// The peer: writes the input, ends its sending direction and collects what the window
// sends until the window closes the connection.
std::string play_peer(net::Socket &sock, std::string_view input)
{
    try {
        sock.send_all(input.data(), input.size());
    } catch (const net::NetError &) {
        // The window may end the connection before it has read everything.
    }
    ::shutdown(sock.handle(), SHUT_WR);
    std::string answer;
    char buffer[4096];
    try {
        while (const std::size_t got = sock.recv_some(buffer, sizeof buffer))
            answer.append(buffer, got);
    } catch (const net::NetError &) {
    }
    return answer;
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void check_folders(std::uint64_t chunk_bytes)
{
    const QString root = harness->root.path();
    require(entries(root) == QStringList({"d1", "home"}), "scratch folder changed");
    require(entries(root + "/d1") == QStringList({"d2"}), "d1 changed");
    require(entries(root + "/d1/d2") == QStringList({"downloads"}), "d2 changed");
    require(entries(harness->cwd) == harness->cwd_entries, "working directory written");
    std::uint64_t stored = 0;
    const QFileInfoList files =
        QDir(harness->downloads)
            .entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &file : files) {
        require(file.isFile() && !file.isSymLink(), "download folder holds a non-file");
        stored += static_cast<std::uint64_t>(file.size());
    }
    require(stored <= chunk_bytes, "more bytes stored than received");
}

void check_answer(std::string_view answer, std::size_t file_starts)
{
    const SplitStream packets = split_stream(answer);
    require(!packets.over_limit && packets.consumed == answer.size(), "partial answer packet");
    if (packets.packets.empty())
        return;
    const StreamPacket &first = packets.packets.front();
    require(first.header.type == static_cast<std::uint8_t>(DataPacketType::NICKNAME) &&
                first.payload == NICKNAME,
            "first answer is not our NICKNAME");
    std::size_t acks = 0;
    for (std::size_t i = 1; i < packets.packets.size(); ++i) {
        const StreamPacket &p = packets.packets[i];
        const auto type = static_cast<DataPacketType>(p.header.type);
        require(p.payload.empty() &&
                    (type == DataPacketType::FILE_ACK || type == DataPacketType::FILE_CANCEL),
                "unexpected answer packet");
        if (type == DataPacketType::FILE_ACK)
            ++acks;
    }
    require(acks <= file_starts, "more FILE_ACKs than announced files");
}

// Keeps the window's memory flat across millions of inputs.
void forget_inputs()
{
    Quillmoor &window = *harness->window;
    window.chat_display->clear();
    window.transfer_table->setRowCount(0);
    window.transfer_rows.clear();
    window.transfer_sizes.clear();
    for (const QString &name : entries(harness->downloads))
        QFile::remove(harness->downloads + QLatin1Char('/') + name);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    harness = new Harness;
    const QString root = harness->root.path();
    const QString home = root + "/home";
    harness->downloads = root + "/d1/d2/downloads";
    harness->cwd = QDir::currentPath();
    harness->cwd_entries = entries(harness->cwd);
    QDir().mkpath(home + "/config");
    QDir().mkpath(harness->downloads);
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home + "/config");

    // libFuzzer's own flags are not for Qt.
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    harness->app = std::make_unique<QApplication>(argc, argv);
    if (qEnvironmentVariableIsEmpty("FUZZ_VERBOSE"))
        set_console_sink([](const std::string &) {});
    discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    ui_hooks::message_box = [](QWidget *, QMessageBox::Icon, const QString &, const QString &) {};

    {
        SettingsStore settings(ORG_NAME, APP_NAME);
        settings.set_server_port(0); // the system picks a port; nobody connects to it
        settings.set_local_nickname(QString::fromLatin1(NICKNAME));
        settings.set_download_directory(harness->downloads);
    }
    harness->window = std::make_unique<Quillmoor>();
    harness->pairs = std::make_unique<LoopbackPairs>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t file_starts = 0;
    std::uint64_t chunk_bytes = 0;
    for (const StreamPacket &p : split_stream(input).packets) {
        if (p.header.type == static_cast<std::uint8_t>(DataPacketType::FILE_START))
            ++file_starts;
        else if (p.header.type == static_cast<std::uint8_t>(DataPacketType::FILE_CHUNK))
            chunk_bytes += p.payload.size();
    }
    // A chunk cut short by the end of the stream is never written.

    auto ends = harness->pairs->make();
    std::string answer;
    std::atomic<bool> peer_done{false};
    std::thread peer([&] {
        answer = play_peer(ends.first, input);
        peer_done = true;
        // Wakes the loop below.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    });

    // The window probes the connection in the background, then reads it until the peer's end
    // of stream (or an error) and lets go of it; either way the peer sees its end.
    Quillmoor &window = *harness->window;
    window.handle_incoming_connection(std::make_shared<DirectSocket>(std::move(ends.second)));
    while (!peer_done || window.peer_socket())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    peer.join();
    // Deliveries still queued by the ended listener find no connection and change nothing.
    QCoreApplication::processEvents();

    require(!window.peer_connection && !window.transfer_session.receive_slot().receiving(),
            "connection or receive slot left behind");
    check_folders(chunk_bytes);
    check_answer(answer, file_starts);
    forget_inputs();
    return 0;
}
