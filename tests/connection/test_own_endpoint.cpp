#include <QtTest>

#include "connection/own_endpoint.h"

class TestOwnEndpoint : public QObject {
    Q_OBJECT
private slots:
    void own_listen_port_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<long long>("port");
        QTest::addColumn<long long>("own_port");
        QTest::addColumn<bool>("own");
        QTest::newRow("loopback") << "127.0.0.1" << 8000ll << 8000ll << true;
        QTest::newRow("elsewhere in loopback") << "127.1.2.3" << 8000ll << 8000ll << true;
        QTest::newRow("localhost, spaces") << " LocalHost " << 8000ll << 8000ll << true;
        QTest::newRow("unspecified") << "0.0.0.0" << 8000ll << 8000ll << true;
        QTest::newRow("this computer's address") << "192.168.1.20" << 8000ll << 8000ll << true;
        // Another instance on this computer listens on a port of its own.
        QTest::newRow("loopback, another port") << "127.0.0.1" << 8001ll << 8000ll << false;
        QTest::newRow("another computer") << "192.168.1.21" << 8000ll << 8000ll << false;
        // Not listening: whatever holds the port is another program.
        QTest::newRow("not listening") << "127.0.0.1" << 8000ll << 0ll << false;
        QTest::newRow("not an address") << "127.0.0" << 8000ll << 8000ll << false;
        QTest::newRow("part out of range") << "127.0.0.256" << 8000ll << 8000ll << false;
        QTest::newRow("a name") << "example.lan" << 8000ll << 8000ll << false;
    }
    void own_listen_port()
    {
        QFETCH(QString, ip);
        QFETCH(long long, port);
        QFETCH(long long, own_port);
        QFETCH(bool, own);
        QCOMPARE(is_own_endpoint(ip, port, own_port, {"10.0.0.5", "192.168.1.20"}), own);
    }
};

QTEST_APPLESS_MAIN(TestOwnEndpoint)
#include "test_own_endpoint.moc"
