/*
 * Checks SettingsStore against plain QSettings opened on the same names: values written through
 * one are read back through the other, so both the key names and the conversions are pinned. The
 * range check for ports is tested apart from the store, because the store returns out-of-range
 * numbers unchanged.
 */
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QSettings>

#include "common/port_text.h"
#include "common/settings_store.h"
#include "support/test_env.h"

namespace {
// The store and the raw QSettings must be given the same pair of names, or they would look at
// different settings.
const QString ORG = QStringLiteral("Ravelstone");
const QString APP = QStringLiteral("Quillmoor");
} // namespace

// The stored keys are the settings files of earlier versions: their names and types stay.
class TestSettingsStore : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and each data row, so no stored value carries over into the
    // defaults or into the next row.
    void init() { QSettings(ORG, APP).clear(); }

    void defaults_when_nothing_is_stored()
    {
        const SettingsStore store(ORG, APP);
        QVERIFY(store.geometry().isEmpty());
        QCOMPARE(store.dark_mode(), true);
        QCOMPARE(store.local_nickname(), QStringLiteral("Anonymous"));
        QCOMPARE(store.download_directory(),
                 QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")));
        QCOMPARE(store.server_port(), 8000);
    }

    void values_under_their_keys()
    {
        {
            // The inner scope ends the store, after its sync, before the keys are read back by
            // another object.
            SettingsStore store(ORG, APP);
            store.set_geometry("geo");
            store.set_dark_mode(false);
            store.set_local_nickname(QStringLiteral("Ann"));
            store.set_download_directory(QStringLiteral("/dl"));
            store.set_server_port(70000); // stored as given; the listen server judges it
            store.sync();
        }
        const QSettings raw(ORG, APP);
        QCOMPARE(raw.value(QStringLiteral("geometry")).toByteArray(), QByteArray("geo"));
        QCOMPARE(raw.value(QStringLiteral("dark_mode")).toBool(), false);
        QCOMPARE(raw.value(QStringLiteral("local_nickname")).toString(), QStringLiteral("Ann"));
        QCOMPARE(raw.value(QStringLiteral("download_directory")).toString(), QStringLiteral("/dl"));
        // Read as a wide integer on purpose: 70000 cut to 16 bits would come back as 4464.
        QCOMPARE(raw.value(QStringLiteral("server_port")).toLongLong(), 70000);
        QCOMPARE(SettingsStore(ORG, APP).server_port(), 70000);
    }

    void port_of_the_wrong_type_reads_as_default_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<long long>("read");
        QTest::newRow("text") << QVariant(QStringLiteral("not a port")) << 8000LL;
        // Text that parses as a number counts as a port, since some QSettings formats keep numbers
        // as text.
        QTest::newRow("number text") << QVariant(QStringLiteral("8123")) << 8123LL;
        QTest::newRow("empty") << QVariant(QString()) << 8000LL;
        // Only the type is judged on reading, not the range: -5 comes back as -5, not as the
        // default 8000.
        QTest::newRow("negative") << QVariant(-5) << -5LL;
    }
    void port_of_the_wrong_type_reads_as_default()
    {
        QFETCH(QVariant, stored);
        QFETCH(long long, read);
        QSettings(ORG, APP).setValue(QStringLiteral("server_port"), stored);
        QCOMPARE(SettingsStore(ORG, APP).server_port(), read);
    }

    void port_range_data()
    {
        QTest::addColumn<long long>("port");
        QTest::addColumn<bool>("valid");
        QTest::newRow("-1") << -1LL << false;
        // 0 is in range; binding to it lets the system pick a free port.
        QTest::newRow("0") << 0LL << true;
        QTest::newRow("65535") << 65535LL << true;
        QTest::newRow("65536") << 65536LL << false;
    }
    void port_range()
    {
        QFETCH(long long, port);
        QFETCH(bool, valid);
        QCOMPARE(port_in_range(port), valid);
    }
};

QUILLMOOR_TEST_MAIN(TestSettingsStore)
#include "test_settings_store.moc"
