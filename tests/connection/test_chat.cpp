/*
 * Joins two windows over loopback in one process and checks what each chat display shows. A fresh
 * connected pair is made before each test and destroyed after it. Text enters either through the
 * input field and send_message(), or as a raw packet that skips the sending window's own checks.
 * The sender's line is compared at once, while the other side is polled with the QTRY macros,
 * which keep the event loop running until the packet has arrived.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "common/settings_store.h"
#include "connection/chat_limits.h"
#include "connection/chat_tab.h"
#include "diag/local_ips.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "reader_gate.h"
#include "transfer_fixture.h"
#include "ui/ui_hooks.h"

namespace {

// Each text block becomes one line of the plain text, so the last piece is the newest line; an
// empty display gives an empty string.
QString last_line(const Quillmoor &w)
{
    return w.chat_tab->chat_display()->toPlainText().split(QLatin1Char('\n')).last();
}

// Lets a test send bytes that the input fields would refuse or alter. The window must be
// connected, since its socket is used without a check.
void send_raw(Quillmoor &w, DataPacketType type, const QByteArray &payload)
{
    w.peer_socket()->send_data(payload.constData(), static_cast<std::size_t>(payload.size()), type);
}

} // namespace

class TestChat : public QObject {
    Q_OBJECT
private:
    QTemporaryDir downloads;
    // The windows are members so that cleanup() can destroy them even when a test returns early on
    // a failed check.
    std::unique_ptr<Quillmoor> a;
    std::unique_ptr<Quillmoor> b;

private slots:
    void initTestCase()
    {
        discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
    }

    void init()
    {
        a = open_test_window(QStringLiteral("Alice"), downloads.path());
        b = open_test_window(QStringLiteral("Bob"), downloads.path());
        QVERIFY(connect_windows(*a, *b));
    }
    void cleanup()
    {
        // Without this the old pair would still be open while init() opens the next one, since an
        // assignment destroys the old window only after the new one exists.
        a.reset();
        b.reset();
    }

    void messages_both_ways()
    {
        a->chat_tab->chat_input()->setText(QStringLiteral("  hi  "));
        a->send_message();
        QVERIFY(a->chat_tab->chat_input()->text().isEmpty());
        // The outer spaces survive: a message is sent as typed, not trimmed.
        QCOMPARE(last_line(*a), QStringLiteral("Alice:   hi  "));
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*b), QStringLiteral("Alice:   hi  "), 10000);

        b->chat_tab->chat_input()->setText(QStringLiteral("<b>not bold</b> & \"quoted\""));
        b->send_message();
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*a),
                                  QStringLiteral("Bob: <b>not bold</b> & \"quoted\""), 10000);
        // The escaped form in the HTML shows that the tags were inserted as text; the plain text
        // alone could not tell how they are stored.
        QVERIFY(
            a->chat_tab->chat_display()->toHtml().contains(QStringLiteral("&lt;b&gt;not bold")));
    }

    // A peer's line break cannot start a line that passes for one of ours.
    void peer_line_breaks_are_marked_as_the_peers()
    {
        send_raw(*b, DataPacketType::CHAT, QByteArray("hi\nAlice: fake"));
        const QString continuation = chat_limits::CONTINUATION_MARK + QStringLiteral("Alice: fake");
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*a), continuation, 10000);
        const QStringList lines = a->chat_tab->chat_display()->toPlainText().split(u'\n');
        QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Bob: hi"));
    }

    // A long conversation keeps its newest lines, and one line says that older ones went.
    void oldest_lines_are_dropped_beyond_the_bound()
    {
        ChatTab &chat = *a->chat_tab;
        chat.chat_display()->clear();
        const int total = chat_limits::MAX_KEPT_LINES + 10;
        for (int i = 1; i <= total; ++i)
            chat.show_notice(QStringLiteral("gray"), QStringLiteral("line %1").arg(i));
        const QTextDocument *document = chat.chat_display()->document();
        // The notice about removed lines counts towards the bound, so one fewer of the real lines
        // is kept.
        QCOMPARE(document->blockCount(), chat_limits::MAX_KEPT_LINES);
        QCOMPARE(document->firstBlock().text(),
                 QStringLiteral("--- Older messages were removed ---"));
        QCOMPARE(document->firstBlock().next().text(),
                 QStringLiteral("--- line %1 ---").arg(total - chat_limits::MAX_KEPT_LINES + 2));
        QCOMPARE(document->lastBlock().text(), QStringLiteral("--- line %1 ---").arg(total));

        // Long lines are bounded by what they hold, whatever their number.
        chat.chat_display()->clear();
        const QString longest(chat_limits::MAX_SHOWN_MESSAGE, QLatin1Char('x'));
        // The division rounds down, so the extra 5 lines make sure that the text sent exceeds the
        // character bound.
        const int long_lines = chat_limits::MAX_KEPT_CHARACTERS / longest.size() + 5;
        for (int i = 0; i < long_lines; ++i)
            chat.show_peer_message(QStringLiteral("Bob"), longest);
        QVERIFY2(document->characterCount() <= chat_limits::MAX_KEPT_CHARACTERS,
                 qPrintable(QString::number(document->characterCount())));
        // Trimming takes from the old end: the newest line is still whole, with its nickname.
        QCOMPARE(document->lastBlock().text(), QStringLiteral("Bob: ") + longest);
    }

    void own_line_pending_until_it_leaves_data()
    {
        QTest::addColumn<bool>("peer_reads_again");
        QTest::newRow("the peer reads again") << true;
        QTest::newRow("the connection ends first") << false;
    }
    // A line that waits behind a peer that has stopped reading is marked until it has left;
    // one that never leaves says so when the connection ends.
    void own_line_pending_until_it_leaves()
    {
        QFETCH(bool, peer_reads_again);
        // Ends the connection to b so that the fake peer can take its place; b has to notice
        // before it is connected again at the end.
        a->disconnect_peer();
        QTRY_VERIFY_WITH_TIMEOUT(!b->peer_socket(), 10000);
        // The order of these three locals matters. The gate outlives the peer whose callback
        // refers to it, and the guard declared after the peer runs first, so a held reader is let
        // go before the peer is destroyed.
        ReaderGate gate;
        gate.close();
        FakePeer peer(*a, [&gate](const ReadPacket &, int) { gate.pass(); });
        // A failure on the way must not leave the peer's reader held for ever.
        const auto release_at_end = qScopeGuard([&gate] { gate.release(); });
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*a), QStringLiteral("--- Peer: fake ---"), 10000);

        // The socket's buffers fill up first, until nothing more is taken; from then on what
        // the window posts waits.
        const DirectSocketPtr sock = a->peer_socket();
        const std::string filler(200 * 1024, 'f');
        std::uint64_t last = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // The next filler is posted only once the previous one has been written, so at
                // most one is waiting when the output stalls. The last number returned is kept to
                // work out the expected packet count below.
                if (sock->posted_written() >= last)
                    last = sock->post_data(filler, DataPacketType::CHAT);
                return sock->output_stalled(DirectSocket::STALLED_MS);
            },
            60000));

        a->chat_tab->chat_input()->setText(QStringLiteral("still here?"));
        a->send_message();
        // The line shows at once although it is still queued behind the filler; only the mark
        // tells the difference.
        QCOMPARE(last_line(*a), QStringLiteral("Alice: still here?") + ChatTab::PENDING_MARK);
        // Markup stays text, and the mark is no part of what is sent.
        a->chat_tab->chat_input()->setText(QStringLiteral("<i>2</i>"));
        a->send_message();
        QCOMPARE(last_line(*a), QStringLiteral("Alice: <i>2</i>") + ChatTab::PENDING_MARK);

        if (peer_reads_again) {
            gate.release();
            // Both lines must lose their mark, the newest and the one before it, not just the last
            // one shown.
            QTRY_COMPARE_WITH_TIMEOUT(last_line(*a), QStringLiteral("Alice: <i>2</i>"), 30000);
            const QStringList lines = a->chat_tab->chat_display()->toPlainText().split(u'\n');
            QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Alice: still here?"));
            // The posts are numbered from the start of the connection, and one of them was not
            // CHAT. If the last filler was number 5, four fillers and the two typed lines make 5 +
            // 2 - 1 = 6.
            QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::CHAT),
                                      static_cast<int>(last + 2 - 1), 30000);
        } else {
            // The connection has to end before the gate opens; the other way round, the peer could
            // read on and the waiting lines might still leave.
            a->disconnect_peer();
            gate.release();
            const QStringList lines = a->chat_tab->chat_display()->toPlainText().split(u'\n');
            QVERIFY2(lines.contains(QStringLiteral("Alice: still here?") + ChatTab::UNSENT_MARK),
                     qPrintable(a->chat_tab->chat_display()->toPlainText()));
            QVERIFY(lines.contains(QStringLiteral("Alice: <i>2</i>") + ChatTab::UNSENT_MARK));
            // No line may be left pending once its connection is gone, as nothing could settle it
            // later.
            QVERIFY(!lines.join(u'\n').contains(ChatTab::PENDING_MARK));
        }
        // Lines on the next connection start unmarked.
        QVERIFY(connect_windows(*a, *b));
        a->chat_tab->chat_input()->setText(QStringLiteral("next"));
        a->send_message();
        QCOMPARE(last_line(*a), QStringLiteral("Alice: next"));
    }

    void arriving_message_asks_for_attention()
    {
        QList<QWidget *> alerted;
        ui_hooks::alert_window = [&alerted](QWidget *window) { alerted << window; };
        a->chat_tab->chat_input()->setText(QStringLiteral("look"));
        a->send_message();
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*b), QStringLiteral("Alice: look"), 10000);
        ui_hooks::alert_window = nullptr;
        // Exactly one alert, for the receiving window: the sender's own line raises none.
        QCOMPARE(alerted, (QList<QWidget *>{b.get()}));
    }

    void blank_message_not_sent()
    {
        const QString before = a->chat_tab->chat_display()->toPlainText();
        a->chat_tab->chat_input()->setText(QStringLiteral("   "));
        a->send_message();
        // Refused text stays in the field, and nothing is added to the display.
        QCOMPARE(a->chat_tab->chat_input()->text(), QStringLiteral("   "));
        QCOMPARE(a->chat_tab->chat_display()->toPlainText(), before);
    }

    void invalid_utf8_then_valid()
    {
        // The byte 0xff cannot occur in UTF-8, so decoding fails; the length covers the two bad
        // bytes and the seven characters after them.
        send_raw(*a, DataPacketType::CHAT, QByteArray("\xff\xfe broken", 9));
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*b), QStringLiteral("--- Message decode error ---"),
                                  10000);
        send_raw(*a, DataPacketType::CHAT, QByteArray("fine"));
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*b), QStringLiteral("Alice: fine"), 10000);
        // A message that cannot be decoded costs only that message, not the connection.
        QVERIFY(b->peer_socket());
    }

    void peer_nicknames()
    {
        // Neither the blank name nor the next one, where 0xc3 lacks its continuation byte, may be
        // taken over. Packets arrive in order, so both have been handled once the third name
        // shows.
        send_raw(*a, DataPacketType::NICKNAME, QByteArray("  "));
        send_raw(*a, DataPacketType::NICKNAME, QByteArray("\xc3\x28", 2));
        // The same 50-character limit as our own: a longer one is shown cut.
        send_raw(*a, DataPacketType::NICKNAME, QByteArray(100, 'n'));
        const QString cut_name(50, QLatin1Char('n'));
        QTRY_COMPARE_WITH_TIMEOUT(b->chat_tab->peer_nickname(), cut_name, 10000);
        QCOMPARE(last_line(*b), QStringLiteral("--- Peer: %1 ---").arg(cut_name));
        send_raw(*a, DataPacketType::CHAT, QByteArray("hi"));
        QTRY_COMPARE_WITH_TIMEOUT(last_line(*b), cut_name + QStringLiteral(": hi"), 10000);
        // Two notices: one for the name given on connecting and one for the cut name, none for the
        // two refused ones.
        QCOMPARE(b->chat_tab->chat_display()->toPlainText().count(QStringLiteral("--- Peer: ")), 2);
    }

    void set_nickname_rules_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("accepted");
        QTest::newRow("trimmed") << "   Bobby   "
                                 << "Bobby";
        QTest::newRow("50 chars") << QString(50, QLatin1Char('x')) << QString(50, QLatin1Char('x'));
        // An empty second column means that the name is refused. Our own name is not cut when too
        // long, unlike a peer's.
        QTest::newRow("51 chars") << QString(51, QLatin1Char('x')) << "";
        QTest::newRow("empty") << "   "
                               << "";
        // The limit counts characters, not bytes: these 50 take 150 bytes in UTF-8.
        QTest::newRow("50 emoji") << QString(50, QChar(0x263A)) << QString(50, QChar(0x263A));
    }
    void set_nickname_rules()
    {
        QFETCH(QString, typed);
        QFETCH(QString, accepted);
        const QString before = a->chat_tab->chat_display()->toPlainText();
        a->chat_tab->nickname_input()->setText(typed);
        a->set_nickname();
        // The field keeps what was typed, even where the accepted name is the trimmed one.
        QCOMPARE(a->chat_tab->nickname_input()->text(), typed);
        if (accepted.isEmpty()) {
            QCOMPARE(a->chat_tab->local_nickname(), QStringLiteral("Alice"));
            QCOMPARE(a->chat_tab->chat_display()->toPlainText(), before);
            return;
        }
        QCOMPARE(a->chat_tab->local_nickname(), accepted);
        // A store opened afresh already sees the name, so it is saved when set, not when the
        // window closes.
        QCOMPARE(SettingsStore(ORG_NAME, APP_NAME).local_nickname(), accepted);
        QCOMPARE(last_line(*a), QStringLiteral("--- Your nickname: %1 ---").arg(accepted));
        QTRY_COMPARE_WITH_TIMEOUT(b->chat_tab->peer_nickname(), accepted, 10000);
    }

    void nickname_set_while_disconnected_is_announced_later()
    {
        a->disconnect_peer();
        QTRY_VERIFY_WITH_TIMEOUT(!b->peer_socket(), 10000);
        const QString before = a->chat_tab->chat_display()->toPlainText();
        a->chat_tab->nickname_input()->setText(QStringLiteral("Zed"));
        a->set_nickname();
        // With no peer the new name is taken without a notice, and below a message is kept in the
        // field instead of being shown or queued.
        QCOMPARE(a->chat_tab->chat_display()->toPlainText(), before);
        a->chat_tab->chat_input()->setText(QStringLiteral("nobody hears"));
        a->send_message();
        QCOMPARE(a->chat_tab->chat_input()->text(), QStringLiteral("nobody hears"));

        QVERIFY(connect_windows(*a, *b));
        // Compared without waiting: this relies on connect_windows() returning only after the
        // names have been exchanged.
        QCOMPARE(b->chat_tab->peer_nickname(), QStringLiteral("Zed"));
    }
};

QUILLMOOR_TEST_MAIN(TestChat)
#include "test_chat.moc"
