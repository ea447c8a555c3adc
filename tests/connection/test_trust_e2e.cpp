#include <QtTest>

#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/app_constants.h"
#include "common/settings_store.h"
#include "common/tunables.h"
#include "connection/peer_connection.h"
#include "connection/peer_trust.h"
#include "connection/trust_bar.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer_fixture.h"

namespace {

constexpr int LONG_WAIT = 60000;

// One installation: a window with its own identity, known peers and download folder.
struct Side {
    std::unique_ptr<QTemporaryDir> down = std::make_unique<QTemporaryDir>();
    std::unique_ptr<QTemporaryDir> trust_dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<Quillmoor> window;

    explicit Side(const QString &nickname)
    {
        window = open_test_window(nickname, down->path());
        window->connection_panel->set_peer_trust(std::make_unique<PeerTrust>(trust_dir->path()));
    }
    // The same installation made anew: a fresh identity, no peers known.
    void new_identity()
    {
        trust_dir = std::make_unique<QTemporaryDir>();
        window->connection_panel->set_peer_trust(std::make_unique<PeerTrust>(trust_dir->path()));
    }
    TrustBar *bar() const { return window->connection_panel->trust_bar(); }
    QString text() const { return bar()->text_label()->text(); }
    QString own_id() const
    {
        return window->connection_panel->peer_trust()->identity()->device_id();
    }
};

// Connects `from` to `to` and waits until both have judged the connection and heard the
// other's name (a reconnection finds the names already known).
bool connect_sides(Side &from, Side &to)
{
    const int from_names = chat_text(*from.window).count(QStringLiteral("--- Peer: "));
    const int to_names = chat_text(*to.window).count(QStringLiteral("--- Peer: "));
    if (!connect_windows(*from.window, *to.window))
        return false;
    return QTest::qWaitFor(
        [&] {
            return chat_text(*from.window).count(QStringLiteral("--- Peer: ")) > from_names &&
                   chat_text(*to.window).count(QStringLiteral("--- Peer: ")) > to_names;
        },
        LONG_WAIT);
}

void disconnect_sides(Side &from, Side &to)
{
    from.window->disconnect_peer();
    QVERIFY(QTest::qWaitFor([&] { return !to.window->peer_connection; }, LONG_WAIT));
}

} // namespace

// Two real windows over encrypted connections: what each screen says of the other, and what
// a warning does to the other's files.
class TestTrustE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Side> a, b;

    // Both sides meet for the first time and mark each other verified.
    void verify_each_other()
    {
        QVERIFY(connect_sides(*a, *b));
        const QString code = a->bar()->state().view().text.section(QLatin1Char(' '), -1);
        QCOMPARE(a->text(), QStringLiteral("Encrypted — new peer, safety code ") + code);
        // Both screens show the same code, which both compute from the two device IDs.
        QCOMPARE(b->text(), a->text());
        QCOMPARE(a->window->peer_connection->peer_device_id(), b->own_id());
        QCOMPARE(b->window->peer_connection->peer_device_id(), a->own_id());
        QVERIFY(chat_text(*a->window)
                    .contains(QStringLiteral("safety code ") + code +
                              QStringLiteral(". Read the safety code")));
        QTest::keyClick(a->bar()->mark_verified_button(), Qt::Key_Space);
        QTest::keyClick(b->bar()->mark_verified_button(), Qt::Key_Space);
        QCOMPARE(a->text(), QStringLiteral("Encrypted — verified"));
        QCOMPARE(b->text(), QStringLiteral("Encrypted — verified"));
        disconnect_sides(*a, *b);
    }

private slots:
    void init()
    {
        tunables::end_pause_ms = 20;
        // Both windows share one settings store: what a test turned on stays otherwise.
        SettingsStore(ORG_NAME, APP_NAME).clear();
        a = std::make_unique<Side>(QStringLiteral("Ann"));
        b = std::make_unique<Side>(QStringLiteral("Bob"));
    }
    void cleanup()
    {
        a.reset();
        b.reset();
        tunables::reset();
    }

    void new_peer_then_verified_after_a_reconnect()
    {
        verify_each_other();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(connect_sides(*b, *a));
        QCOMPARE(a->text(), QStringLiteral("Encrypted — verified"));
        QCOMPARE(b->text(), QStringLiteral("Encrypted — verified"));
        QVERIFY(!a->bar()->mark_verified_button()->isVisibleTo(a->bar()));
        QVERIFY(a->window->connection_panel->peer_trust()->known().find(b->own_id())->verified);

        // "Ask before receiving files" with "Accept from verified peers": Bob's file arrives
        // without asking; without the second box it waits.
        a->window->file_transfer_tab->ask_before_receiving_box()->setChecked(true);
        a->window->file_transfer_tab->accept_from_verified_box()->setChecked(true);
        const QString path = make_file(b->down->path(), QStringLiteral("v.bin"), 1000, true);
        const int row = a->window->transfer_session.next_transfer_id();
        send_path(*b->window, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a->window, row), QStringLiteral("Complete"),
                                  LONG_WAIT);
        a->window->file_transfer_tab->accept_from_verified_box()->setChecked(false);
        const int asked = a->window->transfer_session.next_transfer_id();
        send_path(*b->window, make_file(b->down->path(), QStringLiteral("w.bin"), 1000, true));
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a->window, asked),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
    }

    void changed_identity_holds_its_file()
    {
        verify_each_other();
        if (QTest::currentTestFailed())
            return;
        b->new_identity();
        QVERIFY(connect_sides(*b, *a));
        // Ann verified another computer at this address and under this name.
        QVERIFY2(a->text().startsWith(QStringLiteral("Warning: this is not the computer you "
                                                     "verified")),
                 qPrintable(a->text()));
        QVERIFY(a->bar()->accept_identity_button()->isVisibleTo(a->bar()));
        // Bob, with no peers known any more, meets Ann for the first time.
        QVERIFY(b->text().startsWith(QStringLiteral("Encrypted — new peer, safety code ")));

        const QString path =
            make_file(b->down->path(), QStringLiteral("changed.bin"), 300000, true);
        const int row = a->window->transfer_session.next_transfer_id();
        send_path(*b->window, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a->window, row),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
        QTest::keyClick(a->bar()->accept_identity_button(), Qt::Key_Space);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a->window, row), QStringLiteral("Complete"),
                                  LONG_WAIT);
        QCOMPARE(file_bytes(QDir(a->down->path()).filePath(QStringLiteral("changed.bin"))),
                 file_bytes(path));
        // Remembered in place of the old identity: known, not verified yet.
        QVERIFY(a->text().startsWith(QStringLiteral("Encrypted — not verified yet, safety code ")));
        QVERIFY(a->window->connection_panel->peer_trust()->known().find(b->own_id()));
        QVERIFY(!a->window->connection_panel->peer_trust()->known().find(b->own_id())->verified);
    }

    void downgrade_of_a_verified_peer()
    {
        verify_each_other();
        if (QTest::currentTestFailed())
            return;
        // The same peers, now without the first exchange: nothing can be encrypted.
        tunables::offer_extension = false;
        QVERIFY(connect_sides(*b, *a));
        QVERIFY(a->window->peer_connection->peer_device_id().isEmpty());
        QVERIFY2(a->text().startsWith(QStringLiteral("Warning: a peer you verified here before "
                                                     "now connects without encryption")),
                 qPrintable(a->text()));
        QVERIFY(b->text().startsWith(QStringLiteral("Warning: ")));
        QCOMPARE(a->bar()->accept_identity_button()->text(),
                 QStringLiteral("Accept without encryption"));
        const QString path = make_file(b->down->path(), QStringLiteral("plain.bin"), 1000, true);
        const int row = a->window->transfer_session.next_transfer_id();
        send_path(*b->window, path);
        QTRY_COMPARE_WITH_TIMEOUT(row_status(*a->window, row),
                                  QStringLiteral("Waiting for your answer"), LONG_WAIT);
    }
};

QUILLMOOR_TEST_MAIN(TestTrustE2e)
#include "test_trust_e2e.moc"
