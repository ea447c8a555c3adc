/*
 * Runs format_file_size over tables of byte counts, first through its signed argument and then
 * through its unsigned one. Qt Test calls each slot once per row of the matching _data slot. The
 * rows sit mostly on the edges where the unit changes, where rounding decides the last digit, and
 * at the ends of the integer ranges.
 */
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
        // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which stays in KB and
        // rounds up to 1024.00.
        QTest::newRow("just below 1 MB") << qint64(1024 * 1024 - 1) << "1024.00 KB";
        QTest::newRow("1 MB") << qint64(1024 * 1024) << "1.00 MB";
        QTest::newRow("10 MB") << qint64(10485760) << "10.00 MB";
        QTest::newRow("1 GB") << (qint64(1) << 30) << "1.00 GB";
        QTest::newRow("4 GiB + 1") << ((qint64(1) << 32) + 1) << "4.00 GB";
        QTest::newRow("1 TB") << (qint64(1) << 40) << "1.00 TB";
        QTest::newRow("1023.99 TB") << ((qint64(1) << 50) - 1) << "1024.00 TB";
        QTest::newRow("1 PB") << (qint64(1) << 50) << "1.00 PB";
        // PB is the largest unit, so the number simply grows: 2^61 / 2^50 = 2048.
        QTest::newRow("2048 PB") << (qint64(1) << 61) << "2048.00 PB";
        // An exact half rounds as C's printf rounds it.
        QTest::newRow("3200: 3.125 KB") << qint64(3200) << "3.12 KB";
        // 3456 / 1024 is exactly 3.375; the tie goes to the even digit, here up to 8.
        QTest::newRow("3.375 KB") << qint64(3456) << "3.38 KB";
        // Negative sizes give a bare "0 B", unlike a real zero with its decimals.
        QTest::newRow("-1") << qint64(-1) << "0 B";
        QTest::newRow("min") << std::numeric_limits<qint64>::min() << "0 B";
    }
    void formats()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(format_file_size(bytes), text);
    }
    // Sizes a peer may announce beyond the signed range.
    void formats_unsigned_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("text");
        // 2^63 / 2^50 = 8192. Taken as signed, this value would be negative and give "0 B".
        QTest::newRow("2^63") << (quint64(1) << 63) << "8192.00 PB";
        QTest::newRow("max") << std::numeric_limits<quint64>::max() << "16384.00 PB";
    }
    void formats_unsigned()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(format_file_size(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestFormatFileSize)
#include "test_format_file_size.moc"
