#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "connection/device_identity.h"
#include "connection/known_peers.h"

namespace {

QString id_of(char digit)
{
    return QString(64, QLatin1Char(digit));
}

} // namespace

class TestPeerTrust : public QObject {
    Q_OBJECT
private slots:
    void identity_is_made_once_and_kept_private();
    void broken_identity_is_replaced();
    void safety_code_is_the_same_on_both_sides();
    void meetings_data();
    void meetings();
    void store_survives_a_restart_and_refuses_garbage();
};

void TestPeerTrust::identity_is_made_once_and_kept_private()
{
    QTemporaryDir dir;
    QString error;
    const auto first = DeviceIdentity::load_or_create(dir.filePath(QStringLiteral("app")), &error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(first->device_id().size(), 64);
    const auto again = DeviceIdentity::load_or_create(dir.filePath(QStringLiteral("app")), &error);
    QVERIFY(again);
    QCOMPARE(again->device_id(), first->device_id());
    QCOMPARE(device_id_of_certificate(net::certificate_der(first->tls().certificate_pem)),
             first->device_id());
#ifndef _WIN32
    const QFile::Permissions permissions =
        QFile::permissions(dir.filePath(QStringLiteral("app/identity.pem")));
    QCOMPARE(permissions &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
#endif
    QCOMPARE(grouped_device_id(first->device_id()).count(QLatin1Char('-')), 7);
}

void TestPeerTrust::broken_identity_is_replaced()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("identity.pem")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----BEGIN PRIVATE KEY-----\nx\n");
    file.close();
    QString error;
    const auto identity = DeviceIdentity::load_or_create(dir.path(), &error);
    QVERIFY(identity);
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("identity.pem.broken"))));
}

void TestPeerTrust::safety_code_is_the_same_on_both_sides()
{
    const QString code = safety_code(id_of('A'), id_of('B'));
    QCOMPARE(code, safety_code(id_of('B'), id_of('A')));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d{4}-\\d{4}$")).match(code).hasMatch());
    QVERIFY(code != safety_code(id_of('A'), id_of('C')));
}

void TestPeerTrust::meetings_data()
{
    QTest::addColumn<QString>("device_id");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<int>("meeting");
    // Known: A verified at 10.0.0.1 as "Ann"; B seen at 10.0.0.2 as "Bob", not verified.
    QTest::newRow("new peer") << id_of('C') << "10.0.0.3"
                              << "Cy" << int(Meeting::NewPeer);
    QTest::newRow("known, unverified") << id_of('B') << "10.0.0.2"
                                       << "Bob" << int(Meeting::KnownPeer);
    QTest::newRow("verified") << id_of('A') << "10.0.0.9"
                              << "Ann" << int(Meeting::VerifiedPeer);
    QTest::newRow("other identity at a verified address") << id_of('C') << "10.0.0.1"
                                                          << "Cy" << int(Meeting::ChangedIdentity);
    QTest::newRow("other identity under a verified nickname")
        << id_of('C') << "10.0.0.3"
        << "Ann" << int(Meeting::ChangedIdentity);
    QTest::newRow("unencrypted from a verified address") << QString() << "10.0.0.1"
                                                         << "" << int(Meeting::Downgrade);
    QTest::newRow("unencrypted, unknown") << QString() << "10.0.0.7"
                                          << "Zed" << int(Meeting::NotEncrypted);
}

void TestPeerTrust::meetings()
{
    QFETCH(QString, device_id);
    QFETCH(QString, address);
    QFETCH(QString, nickname);
    QFETCH(int, meeting);
    QTemporaryDir dir;
    KnownPeers known(dir.filePath(QStringLiteral("peers.json")));
    known.remember(id_of('A'), QStringLiteral("Ann"), QStringLiteral("10.0.0.1"), 1);
    known.set_verified(id_of('A'), true);
    known.remember(id_of('B'), QStringLiteral("Bob"), QStringLiteral("10.0.0.2"), 2);
    QCOMPARE(int(classify_meeting(known, device_id, address, nickname)), meeting);
    QVERIFY(!meeting_text(Meeting(meeting), QStringLiteral("1234-5678-9012")).isEmpty());
}

void TestPeerTrust::store_survives_a_restart_and_refuses_garbage()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("peers.json"));
    QString error;
    {
        KnownPeers known(path);
        QVERIFY(known.load(&error));
        known.remember(id_of('A'), QStringLiteral("Ann"), QStringLiteral("10.0.0.1"), 5);
        known.set_verified(id_of('A'), true);
        QVERIFY(known.save(&error));
    }
    KnownPeers again(path);
    QVERIFY(again.load(&error));
    QVERIFY(again.find(id_of('A')) && again.find(id_of('A'))->verified);

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"version\": 1, \"peers\": [{\"device_id\": \"../../etc\"}, 7]}");
    file.close();
    QVERIFY(again.load(&error));
    QVERIFY(again.all().empty());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not json");
    file.close();
    QVERIFY(!again.load(&error));
    QVERIFY(!error.isEmpty());
    QVERIFY(again.save(&error));
    QVERIFY(QFile::exists(path + QStringLiteral(".broken")));
}

QTEST_APPLESS_MAIN(TestPeerTrust)
#include "test_peer_trust.moc"
