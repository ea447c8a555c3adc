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
// reads them; it never reads.
class Flooder {
public:
    Flooder(long long port, std::vector<Packet> packets)
    {
        sock = net::tcp_connect("127.0.0.1", port, 10000);
        thread = std::thread([this, packets = std::move(packets)] {
            try {
                for (const Packet &p : packets) {
                    const std::string bytes = packet::encode_packet(
                        p.type, std::string_view(p.payload.constData(),
                                                 static_cast<std::size_t>(p.payload.size())));
                    sock.send_all(bytes.data(), bytes.size());
                }
            } catch (const net::NetError &) {
                // The window dropped this connection for another one.
            }
            done = true;
        });
    }
    ~Flooder()
    {
        sock.shutdown_both();
        thread.join();
    }

    std::atomic<bool> done{false};

private:
    net::Socket sock;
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
        // A nickname is put in front of every line: one long nickname turns a few bytes of
        // chat into minutes of layout.
        QTest::newRow("long nickname, one-byte lines")
            << words(FLOOD_PAYLOAD, 199) << 100 << QByteArray("x") << false;
        // Lines of the largest packet, in one word: the slowest text to lay out.
        QTest::newRow("256 KiB lines")
            << QByteArray("flood") << 24 << QByteArray(FLOOD_PAYLOAD, 'x') << false;
        QTest::newRow("256 KiB lines, second client speaks")
            << QByteArray("flood") << 24 << QByteArray(FLOOD_PAYLOAD, 'x') << true;
    }
    void window_stays_live()
    {
        QFETCH(QByteArray, nickname);
        QFETCH(int, lines);
        QFETCH(QByteArray, line);
        QFETCH(bool, second_client);
        auto window = open_test_window(QStringLiteral("Win"), downloads.path());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        ConsoleCapture console;

        std::vector<Packet> packets{{DataPacketType::NICKNAME, nickname}};
        for (int i = 0; i < lines; ++i)
            packets.push_back({DataPacketType::CHAT, line});
        packets.push_back({DataPacketType::CHAT, QByteArray("end of flood")});
        StallMeter stall;
        Flooder flooder(window->server_port, std::move(packets));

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
            QTRY_COMPARE_WITH_TIMEOUT(window->peer_nickname, QStringLiteral("second"), LONG_WAIT);
            QVERIFY(
                !console.lines().join(QLatin1Char('\n')).contains(QStringLiteral("No handshake")));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(last_line(*window),
                                      shown_nickname + QStringLiteral(": end of flood"), LONG_WAIT);
            QTRY_VERIFY_WITH_TIMEOUT(flooder.done, LONG_WAIT);
            QCOMPARE(window->peer_nickname, shown_nickname);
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
