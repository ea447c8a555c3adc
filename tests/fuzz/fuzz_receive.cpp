// libFuzzer target: the packet reader and the receive side of a transfer session, fed
// through a real loopback connection, with no window. The fuzz input is what a hostile peer
// sends after connecting; a PeerConnection reads it and hands each file packet to the
// session, which writes received files into a temporary download folder and answers on the
// wire. At the end of the stream the connection is torn down as the window does it.
//
// Properties checked after every input (a failure aborts, which is a finding):
// - the session has let go of the connection and its receive slot is idle;
// - every outcome of a chunk, an end or a peer's cancel that is not ignored names the file
//   announced last;
// - nothing exists beside or above the download folder (it sits three levels deep in the
//   scratch folder, so a name that climbs out lands where the check sees it), the working
//   directory keeps what it held at the start (tests/fuzz/run.sh starts in an empty one), and
//   the download folder holds only plain files whose bytes all came from FILE_CHUNK payloads;
// - only whole packets go back: the NICKNAME posted at set-up first (the session's answers
//   never cut into a packet posted before them), then empty FILE_ACK or FILE_CANCEL packets,
//   never more acknowledgements than announced files.
// Memory is bounded by libFuzzer's -rss_limit_mb and -malloc_limit_mb (tests/fuzz/run.sh).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/console_line.h"
#include "connection/peer_connection.h"
#include "loopback.h"
#include "net/direct_socket.h"
#include "packet_stream.h"
#include "transfer/transfer_session.h"

namespace {

const char NICKNAME[] = "fuzz";

struct Harness {
    QTemporaryDir root;
    QString downloads;
    QString cwd;
    QStringList cwd_entries;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<TransferSession> session;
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

// The peer: writes the input, ends its sending direction and collects what comes back until
// the connection is closed on the other side.
std::string play_peer(net::Socket &sock, std::string_view input)
{
    try {
        sock.send_all(input.data(), input.size());
    } catch (const net::NetError &) {
        // The other side may end the connection before it has read everything.
    }
    sock.shutdown_write();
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

// Keeps the memory flat across millions of inputs.
void forget_inputs()
{
    for (const QString &name : entries(harness->downloads))
        QFile::remove(harness->downloads + QLatin1Char('/') + name);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One connection as the window wires it: the file packets go to the session, the loss tears
// the connection down in the window's order.
class Conversation {
public:
    explicit Conversation(DirectSocketPtr sock) : connection(sock)
    {
        TransferSession *session = harness->session.get();
        session->set_socket(sock);
        // The window's opening packet.
        sock->post_data(std::string_view(NICKNAME), DataPacketType::NICKNAME);

        PeerConnection *c = &connection;
        QObject::connect(c, &PeerConnection::file_start_received, c,
                         [this, session](const QString &name, quint64 size) {
                             last_start =
                                 session->file_start(name, size, harness->downloads).transfer_id;
                         });
        QObject::connect(c, &PeerConnection::file_chunk_received, c,
                         [this, session](const QByteArray &data) {
                             const TransferSession::Chunk chunk = session->file_chunk(data);
                             if (chunk.kind != TransferSession::Chunk::Ignored)
                                 require(chunk.transfer_id == last_start, "chunk of another file");
                         });
        QObject::connect(c, &PeerConnection::file_end_received, c, [this, session] {
            const TransferSession::End end = session->file_end();
            if (end.kind != TransferSession::End::Ignored)
                require(end.transfer_id == last_start, "end of another file");
        });
        QObject::connect(c, &PeerConnection::file_cancel_received, c, [this, session] {
            const TransferSession::PeerCancel cancel = session->file_cancel();
            if (cancel.kind == TransferSession::PeerCancel::FileCancelled)
                require(cancel.transfer_id == last_start, "cancel of another file");
        });
        QObject::connect(c, &PeerConnection::file_ack_received, c,
                         [session] { session->file_ack(); });
        QObject::connect(c, &PeerConnection::connection_lost, c, [this] { teardown(); });
        connection.start();
    }

    bool torn_down() const { return done; }

private:
    void teardown()
    {
        connection.retire();
        connection.stop_reading(2000);
        // No send of this side ever starts here.
        require(harness->session->teardown(2000).empty(), "a send worker left behind");
        connection.close_socket(1000);
        done = true;
    }

    PeerConnection connection;
    std::optional<int> last_start;
    bool done = false;
};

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
    // Nothing here should write to a home or settings folder; should it, it is the scratch one.
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toLocal8Bit());

    // libFuzzer's own flags are not for Qt.
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char *argv[] = {name, nullptr};
    harness->app = std::make_unique<QCoreApplication>(argc, argv);
    if (qEnvironmentVariableIsEmpty("FUZZ_VERBOSE"))
        set_console_sink([](const std::string &) {});
    harness->session = std::make_unique<TransferSession>();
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

    // Read until the peer's end of stream (or an error), then torn down; either way the peer
    // sees its end.
    {
        auto sock = std::make_shared<DirectSocket>(std::move(ends.second));
        sock->set_timeout_ms(0); // as after the probe filter
        Conversation conversation(sock);
        while (!peer_done || !conversation.torn_down())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        peer.join();
        // Deliveries still queued by the ended listener go to a retired connection.
        QCoreApplication::processEvents();
    }

    // What the file writer still holds reaches the folder before it is looked at.
    while (harness->session->receive_slot().write_backlog()->bytes() > 0)
        std::this_thread::yield();
    const TransferSession &session = *harness->session;
    require(!session.socket() && !session.receive_slot().receiving(),
            "connection or receive slot left behind");
    check_folders(chunk_bytes);
    check_answer(answer, file_starts);
    forget_inputs();
    return 0;
}
