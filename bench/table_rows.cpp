// table_rows: how long the window's event loop stalls while a queue of files gets its rows,
// and how much memory the rows take. One mode per process, so that each has its own memory:
//
//   quillmoor_table_bench transfers [ROWS]   TransfersTable, rows added as "Send File" adds a
//                                            queue: one call per file, in one go
//   quillmoor_table_bench plain [ROWS]       the baseline: a QTableView over a
//                                            QStandardItemModel with the same six texts
//
// Both run in a shown 1366 x 768 window (offscreen unless QT_QPA_PLATFORM says otherwise)
// while a 10 ms timer measures the longest gap between its ticks. Prints one line:
//   @ table mode=M rows=N add_ms=A stall_max_ms=S rss_growth_kb=R [progress_calls=P repaints=Q]
// The transfers mode then reports progress on one row as often as the loop allows for one
// second, and counts how often the view was told of it.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include "common/format_file_size.h"
#include "tools/stall_meter.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"

namespace {

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 where the system has none.
long long status_kb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Runs the event loop for `ms`, so that what was added is laid out and painted.
void settle(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char **argv)
{
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("transfers");
    const int rows = argc > 2 ? std::max(1, atoi(argv[2])) : 10000;
    if (mode != QLatin1String("transfers") && mode != QLatin1String("plain")) {
        std::fprintf(stderr, "usage: %s transfers|plain [ROWS]\n", argv[0]);
        return 2;
    }

    QWidget window;
    window.resize(1366, 768);
    auto *layout = new QVBoxLayout(&window);
    TransfersTable *transfers = nullptr;
    QStandardItemModel plain_model(0, 6);
    if (mode == QLatin1String("transfers")) {
        transfers = new TransfersTable;
        layout->addWidget(transfers);
    } else {
        auto *view = new QTableView;
        view->setModel(&plain_model);
        view->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
        view->verticalHeader()->setDefaultSectionSize(28);
        layout->addWidget(view);
    }
    window.show();
    settle(300);

    StallMeter meter;
    const long long rss_before = status_kb("VmRSS:");
    meter.reset();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rows; ++i) {
        const QString name = QStringLiteral("file_%1.bin").arg(i, 5, 10, QLatin1Char('0'));
        if (transfers) {
            transfers->add_queued(i, name, 4096);
        } else {
            QList<QStandardItem *> items;
            for (const QString &text :
                 {QStringLiteral("Send"), name, format_file_size(4096), QStringLiteral("0%"),
                  QStringLiteral("Queued"), QStringLiteral("Cancel")})
                items << new QStandardItem(text);
            plain_model.appendRow(items);
        }
    }
    const qint64 add_ms = clock.elapsed();
    settle(1000);
    const qint64 stall = meter.longest_gap_ms();
    const long long rss_growth = status_kb("VmHWM:") - rss_before;

    QString extra;
    if (transfers) {
        // Per-chunk progress on the newest row, as fast as the loop turns, for one second.
        int repaints = 0;
        QObject::connect(transfers->model(), &QAbstractItemModel::dataChanged,
                         [&repaints] { ++repaints; });
        int calls = 0;
        QTimer chunks;
        chunks.setInterval(0);
        QObject::connect(&chunks, &QTimer::timeout, [&] {
            ++calls;
            transfers->show_progress(rows - 1, QStringLiteral("Sending"),
                                     std::uint64_t(calls) % 4096, 4096);
        });
        chunks.start();
        settle(1000);
        chunks.stop();
        extra = QStringLiteral(" progress_calls=%1 repaints=%2").arg(calls).arg(repaints);
    }
    std::printf("@ table mode=%s rows=%d add_ms=%lld stall_max_ms=%lld rss_growth_kb=%lld%s\n",
                qPrintable(mode), rows, static_cast<long long>(add_ms),
                static_cast<long long>(stall), rss_growth, qPrintable(extra));
    return 0;
}
