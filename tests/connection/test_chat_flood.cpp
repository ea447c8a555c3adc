#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include "app/quillmoor.h"
#include "diag/local_ips.h"
#include "connection/hello.h"
#include "net/direct_socket.h"
#include "net/extension_packet.h"
#include "net/packet.h"
#include "net/socket_layer.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "tools/stall_meter.h"

namespace {

constexpr int LONG_WAIT = 180000;
// The window freezes for tens of seconds without its limits; with them no gap comes near this
// even on a loaded machine or under a sanitizer.
constexpr qint64 STALL_LIMIT_MS = 1500;
constexpr int FLOOD_PAYLOAD = 256 * 1024;

struct Packet {
    DataPacketType type;
    QByteArray payload;
};

// A peer that connects and writes its packets from its own thread, as fast as the window
// reads them; it never reads. An encrypted one first goes through the first exchange as a
// Quillmoor peer does (HELLO, CAPABILITIES with "tls", the TLS handshake as the client).
class Flooder {
public:
    Flooder(long long port, std::vector<Packet> packets, bool encrypted)
        : sock(std::make_shared<DirectSocket>(net::tcp_connect("127.0.0.1", port, 10000)))
    {
        thread = std::thread([this, packets = std::move(packets), encrypted] {
            try {
                if (encrypted)
                    encrypt();
                for (const Packet &p : packets)
                    sock->send_data(p.payload.constData(),
                                    static_cast<std::size_t>(p.payload.size()), p.type);
            } catch (const std::exception &) {
                // The window dropped this connection for another one.
            }
            done = true;
        });
    }
    ~Flooder()
    {
        sock->close();
        thread.join();
    }

    std::atomic<bool> done{false};

private:
    void encrypt()
    {
        sock->send_data(std::string_view(), DataPacketType::HELLO);
        sock->recv_all(packet::HEADER_SIZE); // its HELLO
        const packet::Header caps =
            packet::decode_header(sock->recv_all(packet::HEADER_SIZE).data());
        sock->recv_all(caps.length);
        sock->send_data(
            extension::encode_capabilities(hello::own_capabilities(std::string(16, 'f'), true)),
            DataPacketType::CAPABILITIES);
        sock->start_tls(
            std::make_unique<net::TlsChannel>(net::TlsChannel::Role::Client,
                                              net::make_self_signed_identity("flooder")),
            20000);
    }

    DirectSocketPtr sock;
    std::thread thread;
};

// Text of `size` bytes in words of `word` letters, so that a line can wrap.
QByteArray words(int size, int word)
{
    QByteArray text;
    text.reserve(size);
    while (text.size() < size)
        text += QByteArray(word, 'w') + ' ';
    text.truncate(size);
    return text;
}

QString last_line(const Quillmoor &w)
{
    return w.chat_tab->chat_display()->document()->lastBlock().text();
}

} // namespace

// A peer that floods the chat must not freeze the window: a timer on the window's thread keeps
// firing throughout, what is shown stays within what a user could type, and a second peer
// that speaks at once meanwhile is accepted.
class TestChatFlood : public QObject {
    Q_OBJECT
private:
    QTemporaryDir downloads;

private slots:
    void initTestCase()
    {
        discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    }

    void window_stays_live_data()
    {
        QTest::addColumn<QByteArray>("nickname");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("second_client");
        QTest::addColumn<bool>("encrypted");
        for (const bool encrypted : {false, true}) {
            const char *how = encrypted ? ", encrypted" : "";
            // A nickname is put in front of every line: one long nickname turns a few bytes of
            // chat into minutes of layout.
            QTest::addRow("long nickname, one-byte lines%s", how)
                << words(FLOOD_PAYLOAD, 199) << 100 << QByteArray("x") << false << encrypted;
            // Lines of the largest packet, in one word: the slowest text to lay out.
            QTest::addRow("256 KiB lines%s", how)
                << QByteArray("flood") << 24 << QByteArray(FLOOD_PAYLOAD, 'x') << false
                << encrypted;
            QTest::addRow("256 KiB lines, second client speaks%s", how)
                << QByteArray("flood") << 24 << QByteArray(FLOOD_PAYLOAD, 'x') << true << encrypted;
        }
    }
    void window_stays_live()
    {
        QFETCH(QByteArray, nickname);
        QFETCH(int, lines);
        QFETCH(QByteArray, line);
        QFETCH(bool, second_client);
        QFETCH(bool, encrypted);
        auto window = open_test_window(QStringLiteral("Win"), downloads.path());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        ConsoleCapture console;

        std::vector<Packet> packets{{DataPacketType::NICKNAME, nickname}};
        for (int i = 0; i < lines; ++i)
            packets.push_back({DataPacketType::CHAT, line});
        packets.push_back({DataPacketType::CHAT, QByteArray("end of flood")});
        StallMeter stall;
        Flooder flooder(window->server_port, std::move(packets), encrypted);

        const QString shown_nickname = QString::fromLatin1(nickname.left(50)).trimmed();
        std::unique_ptr<net::Socket> second;
        if (second_client) {
            // The flood is under way once its first line shows.
            QTRY_VERIFY_WITH_TIMEOUT(
                window->chat_tab->chat_display()->document()->blockCount() >= 3, LONG_WAIT);
            second = std::make_unique<net::Socket>(
                net::tcp_connect("127.0.0.1", window->server_port, 10000));
            const std::string hello = packet::encode_packet(DataPacketType::NICKNAME, "second");
            second->send_all(hello.data(), hello.size());
            const QString accepted =
                QStringLiteral("Real connection from 127.0.0.1:%1").arg(second->local_port());
            QTRY_VERIFY_WITH_TIMEOUT(console.contains(accepted), LONG_WAIT);
            QTRY_COMPARE_WITH_TIMEOUT(window->chat_tab->peer_nickname(), QStringLiteral("second"),
                                      LONG_WAIT);
            QVERIFY(
                !console.lines().join(QLatin1Char('\n')).contains(QStringLiteral("No handshake")));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(last_line(*window),
                                      shown_nickname + QStringLiteral(": end of flood"), LONG_WAIT);
            QTRY_VERIFY_WITH_TIMEOUT(flooder.done, LONG_WAIT);
            QCOMPARE(window->chat_tab->peer_nickname(), shown_nickname);
            QCOMPARE(window->peer_socket()->tls_channel() != nullptr, encrypted);
        }
        const qint64 longest_gap = stall.longest_gap_ms();
        qInfo("longest gap of the window's timer: %lld ms", static_cast<long long>(longest_gap));
        QVERIFY2(longest_gap < STALL_LIMIT_MS, qPrintable(QString::number(longest_gap)));

        // Nothing beyond what a user could type was laid out.
        const QTextDocument *document = window->chat_tab->chat_display()->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
            QVERIFY(block.length() < 32767 + 200);
        if (line.size() > 32767 && !second_client) {
            const QString mark = QStringLiteral(" [message cut: %1 more characters not shown]")
                                     .arg(line.size() - 32767);
            QVERIFY(document->findBlockByNumber(document->blockCount() - 2).text().endsWith(mark));
        }
    }
};

QUILLMOOR_TEST_MAIN(TestChatFlood)
#include "test_chat_flood.moc"
