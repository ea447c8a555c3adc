#include <memory>

#include <QCoreApplication>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "common/retired_threads.h"
#include "connection/listen_server.h"
#include "net/socket_layer.h"

// A listen server's reports reach its owner only while it is the current one: a replaced
// server is deleted, and what its thread had queued ends with it.
class TestListenServer : public QObject {
    Q_OBJECT
private slots:
    void report_of_a_replaced_server_is_dropped_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("current") << false;
        QTest::newRow("replaced") << true;
    }
    void report_of_a_replaced_server_is_dropped()
    {
        QFETCH(bool, replaced);
        RetiredThreads retired;
        QStringList reports;
        {
            // No port above 65535 can be bound: the thread reports and ends.
            auto server = std::make_unique<ListenServer>(70000, retired);
            connect(server.get(), &ListenServer::setup_failed, this,
                    [&reports](const QString &error) { reports << error; });
            server->start();
            // Waits for the thread without delivering anything: its report is queued now.
            server->stop(30000);
            QVERIFY(!server->running());
            if (!replaced) {
                QCoreApplication::sendPostedEvents();
                QCOMPARE(reports, QStringList{QStringLiteral("bind(): port must be 0-65535.")});
            }
        }
        QCoreApplication::sendPostedEvents();
        if (replaced)
            QVERIFY(reports.isEmpty());
    }

    void accepted_connection_is_handed_over()
    {
        RetiredThreads retired;
        net::Socket probe = net::Socket::tcp();
        probe.bind(0, true);
        const long long port = probe.local_port();
        probe = net::Socket();
        ListenServer on_port(port, retired);
        QSignalSpy handed(&on_port, &ListenServer::new_connection);
        on_port.start();
        QTRY_VERIFY_WITH_TIMEOUT(on_port.listening(), 30000);
        QCOMPARE(on_port.port(), port);
        net::Socket client = net::tcp_connect("127.0.0.1", port, 30000);
        QVERIFY(handed.wait(30000));
    }

    void released_thread_is_deleted_once_it_ends()
    {
        RetiredThreads retired;
        QSemaphore go;
        QPointer<QThread> thread = QThread::create([&go] { go.acquire(); });
        thread->start();
        retired.release(thread);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(thread); // still running: kept
        go.release();
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 30000);
    }
};

QTEST_GUILESS_MAIN(TestListenServer)
#include "test_listen_server.moc"
