/*
 * Checks the application's identity, the lookup of its icon and the drawing of the splash screen,
 * using image files that the cases write themselves. The code under test reads those files from
 * the working directory, so each case runs inside an emptied temporary folder and the old
 * directory is restored afterwards. Text on the splash is not recognised: it is located by its
 * pure white pixels, and the rows that hold them must lie in the expected bands.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app_version.h"
#include "app/identity.h"
#include "app/resources.h"
#include "app/splash.h"
#include "support/test_env.h"

namespace {

// Rows of the image that hold at least one pure white pixel (the painted text).
QList<int> white_rows(const QImage &image)
{
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == qRgb(255, 255, 255)) {
                rows << y;
                // One white pixel is enough, so a row is listed once and the list stays in
                // ascending order. Glyph edges blended with the background do not count.
                break;
            }
        }
    }
    return rows;
}

// The fill is dark blue so that the image adds no white rows of its own. A failed QVERIFY returns
// from this helper only; the calling test is marked as failed but runs on.
void write_png(const QString &path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 80));
    QVERIFY(image.save(path, "PNG"));
}

} // namespace

class TestSplashResources : public QObject {
    Q_OBJECT
private:
    QTemporaryDir folder;
    QString original_dir;

private slots:
    // QtTest runs this before each test function and each data row.
    void init()
    {
        original_dir = QDir::currentPath();
        QDir dir(folder.path());
        // Emptying the folder keeps a splash.png or icon.ico of one case out of the next.
        // cleanup() has already left it by then, which matters on Windows, where a process's
        // current directory cannot be deleted.
        dir.removeRecursively();
        QDir().mkpath(folder.path());
        QDir::setCurrent(folder.path());
    }
    void cleanup() { QDir::setCurrent(original_dir); }

    void identity_names_version_and_desktop_entry()
    {
        set_application_identity(*qApp);
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Quillmoor"));
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Ravelstone"));
        QCOMPARE(QCoreApplication::applicationVersion(), APP_VERSION);
        QVERIFY(APP_VERSION.startsWith(APP_TITLE_VERSION));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("com.ravelstone.Quillmoor"));
    }

    void resources_are_read_from_the_working_directory()
    {
        QCOMPARE(resource_path(QStringLiteral("icon.ico")),
                 QDir(folder.path()).filePath(QStringLiteral("icon.ico")));
        QVERIFY(!load_app_icon().has_value());
    }

    // Existence alone decides: an unreadable icon.ico still ends the search.
    void icon_search_order()
    {
        QFile garbage(QStringLiteral("icon.ico"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not an icon");
        garbage.close();
        write_png(QStringLiteral("splash.png"), 64, 64);
        auto icon = load_app_icon();
        QVERIFY(icon.has_value());
        // The icon exists but holds no image, which shows that the valid splash.png beside it was
        // not used instead.
        QVERIFY(icon->availableSizes().isEmpty());

        QFile::remove(QStringLiteral("icon.ico"));
        // With icon.ico gone the search goes on to splash.png, which does decode.
        icon = load_app_icon();
        QVERIFY(icon.has_value());
        QVERIFY(!icon->availableSizes().isEmpty());
    }

    // init() left the folder empty, so there is no splash.png and the splash is drawn on a plain
    // canvas.
    void plain_canvas_with_bands()
    {
        auto splash = create_splash();
        QVERIFY(splash);
        const QImage image = splash->pixmap().toImage();
        QCOMPARE(image.size(), QSize(800, 600));
        QCOMPARE(image.pixel(0, 0), qRgb(20, 20, 20));
        const QList<int> rows = white_rows(image);
        QVERIFY(!rows.isEmpty());
        for (int y : rows)
            QVERIFY2((y >= 40 && y <= 100) || (y >= 500 && y <= 550),
                     qPrintable(QString::number(y)));
        // The loop above would also pass with one band blank, so each band must hold some text.
        QVERIFY(std::any_of(rows.begin(), rows.end(), [](int y) { return y <= 100; }));
        QVERIFY(std::any_of(rows.begin(), rows.end(), [](int y) { return y >= 500; }));
    }

    // The scale is the smaller of 800 / width and 600 / height, and it may enlarge. 1600 x 600
    // gives min(0.5, 1) = 0.5, so 800 x 300; 400 x 300 doubles; 300 x 1200 gives min(2.67, 0.5),
    // so 150 x 600.
    void image_is_scaled_to_fit_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("wide") << QSize(1600, 600) << QSize(800, 300);
        QTest::newRow("small 4:3") << QSize(400, 300) << QSize(800, 600);
        QTest::newRow("tall") << QSize(300, 1200) << QSize(150, 600);
    }
    void image_is_scaled_to_fit()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        write_png(QStringLiteral("splash.png"), source.width(), source.height());
        auto splash = create_splash();
        QVERIFY(splash);
        QCOMPARE(splash->pixmap().size(), shown);
        // The footer keeps its distance from the bottom edge: 500 to 550 on a height of 600
        // becomes 200 to 250 on a height of 300.
        if (shown == QSize(800, 300)) {
            // Footer band follows the scaled height: y 200 to 250.
            const QList<int> rows = white_rows(splash->pixmap().toImage());
            for (int y : rows)
                QVERIFY((y >= 40 && y <= 100) || (y >= 200 && y <= 250));
        }
    }

    void undecodable_image_means_no_splash()
    {
        QFile garbage(QStringLiteral("splash.png"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("not a png");
        garbage.close();
        // Must exist before create_splash() runs, since the error line is printed during that
        // call.
        ConsoleCapture console;
        QVERIFY(!create_splash());
        QCOMPARE(console.lines(), QStringList{QStringLiteral("Splash error: Null pixmap")});
    }

    void messages()
    {
        const QStringList expected = {"Initializing Quillmoor v3.6...",
                                      "Detecting all local network interfaces...",
                                      "Configuring direct peer-to-peer connections...",
                                      "Loading connection reliability engine...",
                                      "Starting server listener...",
                                      "System ready!"};
        // Order counts here as well as wording.
        QCOMPARE(splash_messages(), expected);
    }
};

QUILLMOOR_TEST_MAIN(TestSplashResources)
#include "test_splash_resources.moc"
