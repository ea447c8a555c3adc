/*
 * Drives an application window against a scripted peer, and a trust bar on its own, to pin down
 * how a peer's security is shown and when its files are let through. Each test starts with a new
 * window whose connection panel is handed a PeerTrust in its own temporary directory, so peers
 * remembered by one test are unknown to the next. The warning test seeds that PeerTrust before the
 * peer connects, then reads the bar, the chat and the transfer row. Whether a file was let through
 * is seen from the peer's side, by counting the FILE_ACK packets it received.
 */
#include <QtTest>

#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/app_constants.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/device_identity.h"
#include "connection/peer_trust.h"
#include "connection/trust_bar.h"
#include "diag/diagnostics_tab.h"
#include "net/packet.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"

namespace {

// An upper bound in milliseconds, not a delay: the QTRY macros go on as soon as their condition
// holds, so only a failing run waits this long.
constexpr int LONG_WAIT = 60000;

// A made-up device id of 64 equal characters; id_of('A') and id_of('C') can therefore never be
// mistaken for each other.
QString id_of(char digit)
{
    return QString(64, QLatin1Char(digit));
}

// Presses a button the way a keyboard user does.
void press_space(QPushButton *button)
{
    // A failed check returns from this helper only: the test is marked as failed, but its caller
    // carries on. Visibility is asked relative to the button's window, so the window itself need
    // not be on the screen.
    QVERIFY(button->isVisibleTo(button->window()));
    QVERIFY(button->isEnabled());
    // A bit test, so that StrongFocus, which includes TabFocus, passes as well; NoFocus and
    // ClickFocus fail.
    QVERIFY(button->focusPolicy() & Qt::TabFocus);
    QTest::keyClick(button, Qt::Key_Space);
}

} // namespace

// What the user sees of trust: the row under the status line with its actions, and a peer
// under a warning whose files wait until the user accepts it.
class TestTrustWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> down, trust_dir;
    // Declared after the directories so that it is destroyed before them, as members go in reverse
    // order.
    std::unique_ptr<Quillmoor> window;

private slots:
    // Runs before every test function and every data row. The settings are cleared before the
    // window opens, because it would otherwise start with the check boxes an earlier test left on.
    void init()
    {
        tunables::end_pause_ms = 20;
        down = std::make_unique<QTemporaryDir>();
        trust_dir = std::make_unique<QTemporaryDir>();
        SettingsStore(ORG_NAME, APP_NAME).clear();
        window = open_test_window(QStringLiteral("Win"), down->path());
        // Its own identity and peers, as another installation would have.
        window->connection_panel->set_peer_trust(std::make_unique<PeerTrust>(trust_dir->path()));
    }
    // Runs after a failed test too. The window goes first, so its teardown still sees the tunables
    // set in init(). Those are global and would leak into the next test if they were not put back.
    void cleanup()
    {
        window.reset();
        tunables::reset();
    }

    // The bar here is a separate one that only borrows the window's PeerTrust. It is given a peer
    // id and an address directly, so no connection is needed.
    void mark_as_verified_by_keyboard()
    {
        TrustBar bar;
        // Attached before begin(), which already emits the first chat line; a later spy would miss
        // it and the counts 1 and 2 below would be off.
        QSignalSpy lines(&bar, &TrustBar::chat_line);
        bar.begin(window->connection_panel->peer_trust(), id_of('C'),
                  QStringLiteral("10.0.0.3:5000"));
        // Really shown, because isVisible() is false for any child of a hidden parent and the
        // check after the key press would then prove nothing.
        bar.show();
        const QString code = safety_code(
            window->connection_panel->peer_trust()->identity()->device_id(), id_of('C'));
        QCOMPARE(bar.text_label()->text(),
                 QStringLiteral("Encrypted — new peer, safety code ") + code);
        QCOMPARE(bar.text_label()->accessibleName(), QStringLiteral("Connection security"));
        QVERIFY(bar.text_label()->toolTip().contains(QStringLiteral("Read the safety code")));
        QCOMPARE(lines.count(), 1);
        QPushButton *mark = bar.mark_verified_button();
        QCOMPARE(mark->text(), QStringLiteral("Mark as verified"));
        QVERIFY(!mark->accessibleName().isEmpty());
        QVERIFY(!bar.accept_identity_button()->isVisibleTo(&bar));

        press_space(mark);
        QCOMPARE(bar.text_label()->text(), QStringLiteral("Encrypted — verified"));
        QVERIFY(!mark->isVisible());
        QCOMPARE(lines.count(), 2);
        // The second emission, first argument: the colour of the line.
        QCOMPARE(lines.at(1).at(0).toString(), QStringLiteral("green"));
        // The mark has to reach the stored peer, not just the label.
        QVERIFY(window->connection_panel->peer_trust()->known().find(id_of('C'))->verified);
        bar.end();
        QVERIFY(!bar.isVisible());
    }

    // A peer without encryption from the address of a verified peer: a downgrade.
    void warning_holds_files_until_accepted_data()
    {
        // verified_here puts a verified peer at the fake peer's address beforehand; ask sets the
        // "ask before receiving" box. The last row has no such peer and leaves the test at its
        // early return.
        QTest::addColumn<bool>("verified_here");
        QTest::addColumn<bool>("ask");
        QTest::newRow("downgrade") << true << false;
        QTest::newRow("downgrade, ask before receiving") << true << true;
        QTest::newRow("not encrypted, nothing known") << false << false;
    }
    void warning_holds_files_until_accepted()
    {
        QFETCH(bool, verified_here);
        QFETCH(bool, ask);
        if (verified_here) {
            window->connection_panel->peer_trust()->remember(id_of('A'), QStringLiteral("Ann"),
                                                             QStringLiteral("127.0.0.1"));
            window->connection_panel->peer_trust()->mark_verified(id_of('A'));
        }
        window->file_transfer_tab->ask_before_receiving_box()->setChecked(ask);
        TrustBar *bar = window->connection_panel->trust_bar();
        QVERIFY(!bar->isVisibleTo(window.get()));

        FakePeer peer(*window);
        QTRY_VERIFY_WITH_TIMEOUT(chat_text(*window).contains(QStringLiteral("--- Peer: fake ---")),
                                 LONG_WAIT);
        QVERIFY(bar->isVisibleTo(window.get()));
        const QStringList lines = chat_text(*window).split(QLatin1Char('\n'));
        // The chat split into lines, so that name_at - 1 is the line directly above the peer's
        // name. This checks the order of the two lines, not just their presence.
        const qsizetype name_at = lines.indexOf(QStringLiteral("--- Peer: fake ---"));
        if (!verified_here) {
            QCOMPARE(bar->text_label()->text(),
                     QStringLiteral("Not encrypted — the peer does not support encryption"));
            QVERIFY(lines.at(name_at - 1)
                        .startsWith(QStringLiteral(
                            "--- Not encrypted — the peer does not support encryption")));
            QVERIFY(!bar->mark_verified_button()->isVisibleTo(bar));
            QVERIFY(!bar->accept_identity_button()->isVisibleTo(bar));
            // With no warning and no asking, the acknowledgement comes without any action by the
            // user.
            peer.send_file_start("free.bin", 3);
            QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
            return;
        }
        // The red warning comes before the peer's name, in the chat and under the status line.
        QVERIFY(lines.at(name_at - 1).startsWith(QStringLiteral("--- Warning: ")));
        // In red: the paragraph that holds the line is coloured #ff0000.
        const QString html = chat_html(*window);
        const qsizetype at = html.indexOf(QStringLiteral("--- Warning: "));
        // Rules out -1, which lastIndexOf() below would take as "start from the last character".
        QVERIFY(at > 0);
        // Both searches run backwards from the warning. With "<p" at 200, the colour at 230 and
        // the warning at 250, 230 > 200 puts the colour in the same paragraph. A colour at 150
        // belongs to an earlier one and fails, as does a missing one (-1).
        QVERIFY(html.lastIndexOf(QStringLiteral("color:#ff0000"), at) >
                html.lastIndexOf(QStringLiteral("<p"), at));
        QVERIFY(bar->text_label()->text().startsWith(QStringLiteral("Warning: ")));
        QVERIFY(bar->text_label()->styleSheet().contains(QStringLiteral("#f44336")));
        QPushButton *accept = bar->accept_identity_button();
        QCOMPARE(accept->text(), QStringLiteral("Accept without encryption"));
        QCOMPARE(accept->accessibleName(), accept->text());

        // Held as with "Ask before receiving files", whether or not that is on.
        const int row = window->transfer_session.next_transfer_id();
        peer.send_file_start("held.bin", 3);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, row),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
        QCOMPARE(peer.reader->count(DataPacketType::FILE_ACK), 0);

        press_space(accept);
        QCOMPARE(bar->text_label()->text(),
                 QStringLiteral("Not encrypted — the peer does not support encryption"));
        QVERIFY(!accept->isVisibleTo(bar));
        QVERIFY(chat_text(*window).contains(
            QStringLiteral("--- Accepted without encryption for this connection ---")));
        if (ask) {
            // "Ask before receiving files" still asks.
            QTest::qWait(50);
            QCOMPARE(row_status(*window, row), QStringLiteral("Waiting for your answer"));
            QVERIFY(choose_in_row_menu(*window, row, QStringLiteral("&Accept")));
        }
        // One acknowledgement in both rows: released by the button alone when ask is off, by the
        // row menu when it is on.
        QTRY_COMPARE_WITH_TIMEOUT(peer.reader->count(DataPacketType::FILE_ACK), 1, LONG_WAIT);
        // Three bytes, matching the size of 3 announced for held.bin.
        peer.send(DataPacketType::FILE_CHUNK, "abc");
        peer.send(DataPacketType::FILE_END);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*window, row), QStringLiteral("Complete"), LONG_WAIT);
        QCOMPARE(file_bytes(QDir(down->path()).filePath(QStringLiteral("held.bin"))),
                 QByteArray("abc"));
        // Accepted for this connection only: nothing was remembered for it.
        QCOMPARE(window->connection_panel->peer_trust()->known().all().size(), std::size_t(1));
        window->disconnect_peer();
        QVERIFY(!bar->isVisibleTo(window.get()));
    }

    void accept_from_verified_is_a_setting()
    {
        QCheckBox *ask = window->file_transfer_tab->ask_before_receiving_box();
        QCheckBox *verified = window->file_transfer_tab->accept_from_verified_box();
        QVERIFY(!verified->isChecked()); // off by default
        QVERIFY(!verified->isEnabled()); // it only means something while asking
        QVERIFY(!verified->accessibleName().isEmpty());
        ask->setChecked(true);
        QVERIFY(verified->isEnabled());
        verified->setChecked(true);
        QVERIFY(SettingsStore(ORG_NAME, APP_NAME).accept_from_verified());
        // Destroys the check boxes too, so ask and verified must not be used from here on. The
        // settings are not cleared in between, so the new window can only know the choice from the
        // store.
        window.reset();
        window = open_test_window(QStringLiteral("Win"), down->path());
        QVERIFY(window->file_transfer_tab->accept_from_verified());
    }

    void diagnostics_shows_this_computer()
    {
        // The window's own identity, kept beside the settings.
        const QString id = window->diagnostics_tab->device_id_label()->text();
        // A second PeerTrust on the same directory finds the same identity only if it was stored
        // there. The one given to the panel in init() lives elsewhere and does not change this
        // label.
        PeerTrust own(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
        QVERIFY(own.identity());
        QCOMPARE(id, grouped_device_id(own.identity()->device_id()));
        QVERIFY(window->diagnostics_tab->copy_device_id_btn()->isEnabled());
    }
};

QUILLMOOR_TEST_MAIN(TestTrustWindow)
#include "test_trust_window.moc"
