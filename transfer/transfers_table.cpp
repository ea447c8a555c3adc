#include "app/quillmoor.h"

#include <algorithm>

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfer_groups.h"

namespace {

// Prefixed: SIZE is also a Windows type.
enum Column { COL_DIRECTION, COL_NAME, COL_SIZE, COL_PROGRESS, COL_STATUS, COL_ACTIONS };

const char *const CANCEL_STYLE =
    "QPushButton { background-color: #d32f2f; color: white; border: none; padding: 10px 18px; }"
    "QPushButton:hover { background-color: #f44336; }"
    "QPushButton:disabled { background-color: #888; }";

QTableWidgetItem *text_item(const QString &text)
{
    return new QTableWidgetItem(text);
}

void set_status_text(QTableWidget *table, int row, const QString &text)
{
    // Updated in place: a receive row changes with every chunk.
    if (QTableWidgetItem *item = table->item(row, COL_STATUS))
        item->setText(text);
    else
        table->setItem(row, COL_STATUS, text_item(text));
}

QProgressBar *progress_bar(QTableWidget *table, int row)
{
    return qobject_cast<QProgressBar *>(table->cellWidget(row, COL_PROGRESS));
}

void disable_cancel(QTableWidget *table, int row)
{
    if (QWidget *button = table->cellWidget(row, COL_ACTIONS))
        button->setEnabled(false);
}

std::int64_t monotonic_ms()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

// A received file's row keeps the folder it was written to (the folder setting may change).
constexpr int FOLDER_ROLE = Qt::UserRole;

void open_received_folder(QTableWidget *table, int row)
{
    const QTableWidgetItem *direction = table->item(row, COL_DIRECTION);
    const QTableWidgetItem *status = table->item(row, COL_STATUS);
    const QTableWidgetItem *name = table->item(row, COL_NAME);
    if (!direction || !status || !name || direction->text() != QLatin1String("Receive") ||
        status->text() != QLatin1String("Complete"))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(name->data(FOLDER_ROLE).toString()));
}

} // namespace

QGroupBox *build_transfers_group(Quillmoor &window)
{
    auto *group = new QGroupBox(QStringLiteral("Transfers"));
    auto *layout = new QVBoxLayout(group);

    auto *table = new QTableWidget(0, 6);
    table->setHorizontalHeaderLabels({QStringLiteral("Direction"), QStringLiteral("File"),
                                      QStringLiteral("Size"), QStringLiteral("Progress"),
                                      QStringLiteral("Status"), QStringLiteral("Actions")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView *header = table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_STATUS, QHeaderView::Stretch);
    for (const int column : {COL_DIRECTION, COL_PROGRESS, COL_ACTIONS})
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    table->setColumnWidth(COL_DIRECTION, 80);
    table->setColumnWidth(COL_PROGRESS, 120);
    table->setColumnWidth(COL_ACTIONS, 100);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->setDefaultSectionSize(40);
    table->setStyleSheet(
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: #2d2d2d; }"));

    QObject::connect(table, &QTableWidget::cellDoubleClicked, table,
                     [table](int row, int) { open_received_folder(table, row); });

    layout->addWidget(table);
    window.transfer_table = table;
    return group;
}

void Quillmoor::add_transfer_to_table(int transfer_id, const QString &direction,
                                      const QString &filename, std::uint64_t size)
{
    const int row = transfer_table->rowCount();
    transfer_table->insertRow(row);
    transfer_rows[transfer_id] = row;
    transfer_sizes[transfer_id] = size;

    transfer_table->setItem(row, COL_DIRECTION, text_item(direction));
    QTableWidgetItem *name_item = text_item(filename);
    if (direction == QLatin1String("Receive"))
        name_item->setData(FOLDER_ROLE, download_directory);
    transfer_table->setItem(row, COL_NAME, name_item);
    transfer_table->setItem(row, COL_SIZE, text_item(format_file_size(size)));

    auto *bar = new QProgressBar;
    bar->setMaximum(100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    transfer_table->setCellWidget(row, COL_PROGRESS, bar);

    transfer_table->setItem(row, COL_STATUS,
                            text_item(direction == QLatin1String("Send")
                                          ? QStringLiteral("Waiting for ACK...")
                                          : QStringLiteral("Starting...")));

    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    // Every row has one: the name tells a screen reader's user which transfer it stops.
    cancel->setAccessibleName(QStringLiteral("Cancel %1").arg(filename));
    cancel->setMinimumHeight(30);
    cancel->setStyleSheet(QLatin1String(CANCEL_STYLE));
    connect(cancel, &QPushButton::clicked, this,
            [this, transfer_id] { cancel_transfer(transfer_id); });
    transfer_table->setCellWidget(row, COL_ACTIONS, cancel);
}

void Quillmoor::update_transfer_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                                         const QString &status)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    const int row = found->second;
    QProgressBar *bar = progress_bar(transfer_table, row);
    // 100 % is shown only once the end has been handled.
    if (bar && total > 0)
        bar->setValue(std::min(99, transfer_percent(done, total)));
    TransferRate &rate = transfer_rates[transfer_id];
    rate.add(done, monotonic_ms());
    if (bar)
        bar->setToolTip(rate.tooltip(done, total));
    if (!status.isEmpty())
        set_status_text(transfer_table, row, status);
}

void Quillmoor::complete_transfer(int transfer_id, bool success, const QString &message)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    const int row = found->second;
    if (success) {
        set_status_text(transfer_table, row, QStringLiteral("Complete"));
        if (QProgressBar *bar = progress_bar(transfer_table, row))
            bar->setValue(100);
    } else {
        set_status_text(transfer_table, row,
                        message.isEmpty() ? QStringLiteral("Failed")
                                          : QStringLiteral("Failed: ") + message);
    }
    disable_cancel(transfer_table, row);
    transfer_sizes.erase(transfer_id);
    end_rate(transfer_id);

    // The end signal is the worker's last act, so this wait is normally short.
    if (FileTransferManager *worker = transfer_session.take_send(transfer_id, 5000))
        release_thread(worker);
}

void Quillmoor::cancel_transfer(int transfer_id)
{
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    transfer_session.cancel(transfer_id);
    set_status_text(transfer_table, found->second, QStringLiteral("Cancelled"));
    disable_cancel(transfer_table, found->second);
    end_rate(transfer_id);
}

void Quillmoor::end_rate(int transfer_id)
{
    transfer_rates.erase(transfer_id);
    const auto found = transfer_rows.find(transfer_id);
    if (found == transfer_rows.end())
        return;
    if (QProgressBar *bar = progress_bar(transfer_table, found->second))
        bar->setToolTip(QString());
}

bool Quillmoor::send_registered() const
{
    return transfer_session.any_send_registered();
}
