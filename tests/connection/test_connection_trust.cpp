/*
 * Plays whole meetings with a peer against ConnectionTrust and checks the status words, the chat
 * lines, the offered actions and whether files are held. The meeting tests fill a PeerTrust in a
 * temporary folder through make_trust, call begin with a device ID and a peer text, then let a
 * nickname arrive or the user accept or verify. An empty device ID stands for a peer without
 * encryption. ConnectionTrust gets the PeerTrust as a raw pointer, so the store is declared first
 * and outlives the connection. What lasts beyond a connection is seen by ending it, or by opening
 * the folder anew, and calling begin again.
 */
#include <QTemporaryDir>
#include <QTest>

#include "connection/connection_trust.h"
#include "connection/device_identity.h"
#include "connection/peer_trust.h"

namespace {

QString id_of(char digit)
{
    return QString(64, QLatin1Char(digit));
}

const QString ANN = id_of('A'); // verified, last at 10.0.0.1 as "Ann"
const QString BOB = id_of('B'); // seen at 10.0.0.2 as "Bob", not verified
const QString CY = id_of('C');  // never seen

// A trust folder in which Ann is verified and Bob is known.
std::unique_ptr<PeerTrust> make_trust(const QString &folder)
{
    auto trust = std::make_unique<PeerTrust>(folder);
    // The store is given a bare address, while begin gets a peer text with a port. The address
    // rows below can match only because the port is dropped first.
    trust->remember(ANN, QStringLiteral("Ann"), QStringLiteral("10.0.0.1"));
    // The warning rows use Ann's address or nickname; Bob serves the row for a peer that is known
    // without being verified.
    trust->mark_verified(ANN);
    trust->remember(BOB, QStringLiteral("Bob"), QStringLiteral("10.0.0.2"));
    return trust;
}

} // namespace

class TestConnectionTrust : public QObject {
    Q_OBJECT
private slots:
    void meetings_data();
    void meetings();
    void file_rules_data();
    void file_rules();
    void marked_verified_stays_verified();
    void accepted_identity_takes_the_place();
    void accepted_downgrade_lasts_one_connection();
    void address_of_peer_text_strips_the_port();
};

// The column at_start is the meeting after begin, after_name the one after nickname_arrived. They
// differ in the two "by nickname" rows alone, where the address gives nothing away and the name
// does.
void TestConnectionTrust::meetings_data()
{
    QTest::addColumn<QString>("device_id");
    QTest::addColumn<QString>("peer_text");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<int>("at_start");
    QTest::addColumn<int>("after_name");
    QTest::addColumn<bool>("can_mark");
    QTest::addColumn<bool>("remembered");

    QTest::newRow("new") << CY << "10.0.0.3:5000"
                         << "Cy" << int(Meeting::NewPeer) << int(Meeting::NewPeer) << true << true;
    QTest::newRow("known") << BOB << "10.0.0.2:5000"
                           << "Bob" << int(Meeting::KnownPeer) << int(Meeting::KnownPeer) << true
                           << true;
    QTest::newRow("verified") << ANN << "10.0.0.9:5000"
                              << "Ann" << int(Meeting::VerifiedPeer) << int(Meeting::VerifiedPeer)
                              << false << true;
    // An unseen device ID at Ann's address is a warning before any name arrives, and it must stay
    // out of the store until the user accepts it.
    QTest::newRow("changed identity by address")
        << CY << "10.0.0.1:5000"
        << "Cy" << int(Meeting::ChangedIdentity) << int(Meeting::ChangedIdentity) << false << false;
    QTest::newRow("changed identity by nickname")
        << CY << "10.0.0.3:5000"
        << "Ann" << int(Meeting::NewPeer) << int(Meeting::ChangedIdentity) << false << false;
    QTest::newRow("downgrade by address")
        << QString() << "10.0.0.1:5000"
        << "Ann" << int(Meeting::Downgrade) << int(Meeting::Downgrade) << false << false;
    QTest::newRow("downgrade by nickname")
        << QString() << "10.0.0.7:5000"
        << "Ann" << int(Meeting::NotEncrypted) << int(Meeting::Downgrade) << false << false;
    QTest::newRow("not encrypted")
        << QString() << "10.0.0.7:5000"
        << "Zed" << int(Meeting::NotEncrypted) << int(Meeting::NotEncrypted) << false << false;
}

// Takes one row through begin, nickname_arrived and end, and compares the view and the returned
// chat lines after the first two steps.
void TestConnectionTrust::meetings()
{
    QFETCH(QString, device_id);
    QFETCH(QString, peer_text);
    QFETCH(QString, nickname);
    QFETCH(int, at_start);
    QFETCH(int, after_name);
    QFETCH(bool, can_mark);
    QFETCH(bool, remembered);
    QTemporaryDir dir;
    const auto trust = make_trust(dir.path());
    QVERIFY(trust->identity());
    // The safety code is made from both device IDs, so a peer without one has no code to show.
    const QString code =
        device_id.isEmpty() ? QString() : safety_code(trust->identity()->device_id(), device_id);

    ConnectionTrust connection;
    const ConnectionTrust::Line first = connection.begin(trust.get(), device_id, peer_text);
    QCOMPARE(int(connection.view().meeting), at_start);
    // One chat line at the start: the status words and what to do about them.
    QVERIFY(first.text.startsWith(connection.view().text));
    QVERIFY(first.text.endsWith(connection.view().advice));
    // Warnings are red and a verified peer is green; a new, a known and an unencrypted peer share
    // orange.
    QCOMPARE(first.color, meeting_is_warning(Meeting(at_start))        ? QStringLiteral("red")
                          : Meeting(at_start) == Meeting::VerifiedPeer ? QStringLiteral("green")
                                                                       : QStringLiteral("orange"));

    const ConnectionTrust::Line second = connection.nickname_arrived(nickname);
    const ConnectionTrust::View &view = connection.view();
    QCOMPARE(int(view.meeting), after_name);
    // A second line only when the name turns the meeting into a warning.
    QCOMPARE(second.empty(), at_start == after_name);
    QCOMPARE(view.warning, meeting_is_warning(Meeting(after_name)));
    QCOMPARE(view.can_mark_verified, can_mark);
    QCOMPARE(view.can_accept_identity, view.warning);
    // With the default rules a file is held just when the meeting is a warning.
    QCOMPARE(connection.holds_file({}), view.warning);
    // In the rows with an empty device ID this also shows that nothing was stored under an empty
    // key.
    QCOMPARE(trust->known().find(device_id) != nullptr, remembered);
    if (remembered)
        QCOMPARE(trust->known().find(device_id)->nickname, nickname);

    // The words of the status line, character for character.
    switch (Meeting(after_name)) {
    case Meeting::NewPeer:
        QCOMPARE(view.text, QStringLiteral("Encrypted — new peer, safety code ") + code);
        QVERIFY(view.advice.contains(QStringLiteral("Read the safety code to each other")));
        break;
    case Meeting::KnownPeer:
        QCOMPARE(view.text, QStringLiteral("Encrypted — not verified yet, safety code ") + code);
        break;
    case Meeting::VerifiedPeer:
        QCOMPARE(view.text, QStringLiteral("Encrypted — verified"));
        break;
    case Meeting::NotEncrypted:
        QCOMPARE(view.text, QStringLiteral("Not encrypted — the peer does not support encryption"));
        break;
    case Meeting::ChangedIdentity:
        QVERIFY(view.text.startsWith(QStringLiteral("Warning: ")));
        // A changed identity still has a device ID and so a safety code to compare; a downgrade
        // has neither.
        QVERIFY(view.text.contains(code));
        QCOMPARE(view.accept_text, QStringLiteral("Accept new identity"));
        break;
    case Meeting::Downgrade:
        QVERIFY(view.text.startsWith(QStringLiteral("Warning: ")));
        QCOMPARE(view.accept_text, QStringLiteral("Accept without encryption"));
        break;
    }
    connection.end();
    QVERIFY(!connection.view().connected);
}

void TestConnectionTrust::file_rules_data()
{
    QTest::addColumn<QString>("device_id");
    QTest::addColumn<bool>("ask");
    QTest::addColumn<bool>("accept_all");
    QTest::addColumn<bool>("from_verified");
    QTest::addColumn<bool>("held");
    QTest::newRow("new, nobody asks") << CY << false << false << false << false;
    QTest::newRow("new, ask") << CY << true << false << false << true;
    QTest::newRow("new, ask, accept all") << CY << true << true << false << false;
    // The exemption for verified peers does not reach CY, who is new, so the file is still held.
    QTest::newRow("new, ask, from verified") << CY << true << false << true << true;
    QTest::newRow("verified, ask") << ANN << true << false << false << true;
    QTest::newRow("verified, ask, from verified") << ANN << true << false << true << false;
    // Without a device ID there is nothing that could be verified, so the exemption cannot apply
    // here either.
    QTest::newRow("not encrypted, ask, from verified")
        << QString() << true << false << true << true;
}

// Tries the settings of a row on a peer that raises no warning, then the same settings on one that
// does, before and after it is accepted.
void TestConnectionTrust::file_rules()
{
    QFETCH(QString, device_id);
    QFETCH(bool, ask);
    QFETCH(bool, accept_all);
    QFETCH(bool, from_verified);
    QFETCH(bool, held);
    QTemporaryDir dir;
    const auto trust = make_trust(dir.path());
    ConnectionTrust connection;
    connection.begin(trust.get(), device_id, QStringLiteral("10.0.0.5:5000"));
    QCOMPARE(connection.holds_file({ask, accept_all, from_verified}), held);

    // A warning holds whatever the settings say, until the user accepts the peer.
    ConnectionTrust changed;
    changed.begin(trust.get(), CY, QStringLiteral("10.0.0.1:5000"));
    QVERIFY(changed.holds_file({ask, accept_all, from_verified}));
    QVERIFY(!changed.accept_identity().empty());
    // An accepted peer is known but not verified, so from_verified plays no part: ask with
    // from_verified still holds the file, and ask with accept_all does not.
    QCOMPARE(changed.holds_file({ask, accept_all, from_verified}), ask && !accept_all);
}

// The inner block destroys the first store and its connection before a second PeerTrust opens the
// same folder, so the verification has to come back from there. The new address shows that the
// device ID is what is recognised.
void TestConnectionTrust::marked_verified_stays_verified()
{
    QTemporaryDir dir;
    {
        const auto trust = make_trust(dir.path());
        ConnectionTrust connection;
        connection.begin(trust.get(), CY, QStringLiteral("10.0.0.3:5000"));
        // Marked before the peer has named itself: it is remembered all the same.
        const ConnectionTrust::Line line = connection.mark_verified();
        QCOMPARE(line.color, QStringLiteral("green"));
        QCOMPARE(connection.view().text, QStringLiteral("Encrypted — verified"));
        QVERIFY(!connection.view().can_mark_verified);
        QVERIFY(connection.mark_verified().empty()); // once is enough
    }
    PeerTrust again(dir.path());
    ConnectionTrust connection;
    connection.begin(&again, CY, QStringLiteral("10.0.0.44:5000"));
    QCOMPARE(connection.view().meeting, Meeting::VerifiedPeer);
}

void TestConnectionTrust::accepted_identity_takes_the_place()
{
    QTemporaryDir dir;
    const auto trust = make_trust(dir.path());
    ConnectionTrust connection;
    connection.begin(trust.get(), CY, QStringLiteral("10.0.0.1:5000"));
    connection.nickname_arrived(QStringLiteral("Ann"));
    QVERIFY(connection.view().warning);
    // The name has arrived, yet CY stays out of the store while the warning stands;
    // accept_identity is what puts it in.
    QVERIFY(!trust->known().find(CY));
    QVERIFY(!connection.accept_identity().empty());
    // Accepting makes the peer known and no more. Verifying remains a step of its own, which is
    // why it is offered now.
    QCOMPARE(connection.view().meeting, Meeting::KnownPeer);
    QVERIFY(connection.view().can_mark_verified);
    QVERIFY(trust->known().find(CY));
    connection.end();

    // The next meeting at that address and under that name is no warning; Ann stays verified
    // under her own device ID.
    connection.begin(trust.get(), CY, QStringLiteral("10.0.0.1:5001"));
    connection.nickname_arrived(QStringLiteral("Ann"));
    QCOMPARE(connection.view().meeting, Meeting::KnownPeer);
    connection.end();
    connection.begin(trust.get(), ANN, QStringLiteral("10.0.0.1:5002"));
    QCOMPARE(connection.view().meeting, Meeting::VerifiedPeer);
}

// Unlike an accepted identity, an accepted downgrade belongs to the connection: the next begin at
// the same address warns again.
void TestConnectionTrust::accepted_downgrade_lasts_one_connection()
{
    QTemporaryDir dir;
    const auto trust = make_trust(dir.path());
    ConnectionTrust connection;
    connection.begin(trust.get(), QString(), QStringLiteral("10.0.0.1:5000"));
    QCOMPARE(connection.view().meeting, Meeting::Downgrade);
    QVERIFY(!connection.accept_identity().empty());
    QCOMPARE(connection.view().meeting, Meeting::NotEncrypted);
    QVERIFY(!connection.holds_file({}));
    // Its nickname does not bring the warning back for this connection.
    QVERIFY(connection.nickname_arrived(QStringLiteral("Ann")).empty());
    QVERIFY(!connection.view().warning);
    connection.end();
    connection.begin(trust.get(), QString(), QStringLiteral("10.0.0.1:5001"));
    QCOMPARE(connection.view().meeting, Meeting::Downgrade);
}

void TestConnectionTrust::address_of_peer_text_strips_the_port()
{
    QCOMPARE(address_of_peer_text(QStringLiteral("192.168.1.20:51544")),
             QStringLiteral("192.168.1.20"));
    // A text without a port yields an empty string, not the text itself, so "unknown" is never
    // matched as an address.
    QCOMPARE(address_of_peer_text(QStringLiteral("unknown")), QString());
    QCOMPARE(address_of_peer_text(QString()), QString());
}

// Nothing here opens a window, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TestConnectionTrust)
#include "test_connection_trust.moc"
