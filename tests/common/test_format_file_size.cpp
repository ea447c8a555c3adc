#include <QtTest>

#include "common/format_file_size.h"

class TestFormatFileSize : public QObject {
    Q_OBJECT
private slots:
    void formats_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0.00 B";
        QTest::newRow("512") << qint64(512) << "512.00 B";
        QTest::newRow("1023") << qint64(1023) << "1023.00 B";
        QTest::newRow("1024") << qint64(1024) << "1.00 KB";
        QTest::newRow("1536") << qint64(1536) << "1.50 KB";
        QTest::newRow("just below 1 MB") << qint64(1024 * 1024 - 1) << "1024.00 KB";
        QTest::newRow("1 MB") << qint64(1024 * 1024) << "1.00 MB";
        QTest::newRow("10 MB") << qint64(10485760) << "10.00 MB";
        QTest::newRow("1 GB") << (qint64(1) << 30) << "1.00 GB";
        QTest::newRow("4 GiB + 1") << ((qint64(1) << 32) + 1) << "4.00 GB";
        QTest::newRow("1 TB") << (qint64(1) << 40) << "1.00 TB";
        QTest::newRow("1023.99 TB") << ((qint64(1) << 50) - 1) << "1024.00 TB";
        QTest::newRow("1 PB") << (qint64(1) << 50) << "1.00 PB";
        QTest::newRow("2048 PB") << (qint64(1) << 61) << "2048.00 PB";
        QTest::newRow("-1") << qint64(-1) << "0 B";
        QTest::newRow("min") << std::numeric_limits<qint64>::min() << "0 B";
    }
    void formats()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(format_file_size(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestFormatFileSize)
#include "test_format_file_size.moc"
