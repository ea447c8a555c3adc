#include "transfer/transfers_table.h"

#include <algorithm>

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "transfer/file_transfer_manager.h"

namespace {

// Prefixed: SIZE is also a Windows type.
enum Column { COL_DIRECTION, COL_NAME, COL_SIZE, COL_PROGRESS, COL_STATUS, COL_ACTIONS };

const char *const CANCEL_STYLE =
    "QPushButton { background-color: #d32f2f; color: white; border: none; padding: 10px 18px; }"
    "QPushButton:hover { background-color: #f44336; }"
    "QPushButton:disabled { background-color: #888; }";

// A received file's row keeps the folder it was written to (the folder setting may change).
constexpr int FOLDER_ROLE = Qt::UserRole;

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

TransfersTable::TransfersTable(QWidget *parent)
    : QGroupBox(QStringLiteral("Transfers"), parent), view(new QTableWidget(0, 6))
{
    auto *layout = new QVBoxLayout(this);
    view->setHorizontalHeaderLabels({QStringLiteral("Direction"), QStringLiteral("File"),
                                     QStringLiteral("Size"), QStringLiteral("Progress"),
                                     QStringLiteral("Status"), QStringLiteral("Actions")});
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView *header = view->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_STATUS, QHeaderView::Stretch);
    for (const int column : {COL_DIRECTION, COL_PROGRESS, COL_ACTIONS})
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    view->setColumnWidth(COL_DIRECTION, 80);
    view->setColumnWidth(COL_PROGRESS, 120);
    view->setColumnWidth(COL_ACTIONS, 100);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->verticalHeader()->setDefaultSectionSize(40);
    view->setStyleSheet(
        QStringLiteral("QTableWidget QTableCornerButton::section { background-color: #2d2d2d; }"));

    QTableWidget *table = view;
    connect(table, &QTableWidget::cellDoubleClicked, table,
            [table](int row, int) { open_received_folder(table, row); });
    layout->addWidget(view);
}

void TransfersTable::add(int transfer_id, const QString &direction, const QString &filename,
                         std::uint64_t size, const QString &folder)
{
    const int row = view->rowCount();
    view->insertRow(row);
    rows[transfer_id] = row;
    sizes[transfer_id] = size;

    view->setItem(row, COL_DIRECTION, text_item(direction));
    QTableWidgetItem *name_item = text_item(filename);
    if (direction == QLatin1String("Receive"))
        name_item->setData(FOLDER_ROLE, folder);
    view->setItem(row, COL_NAME, name_item);
    view->setItem(row, COL_SIZE, text_item(format_file_size(size)));

    auto *bar = new QProgressBar;
    bar->setMaximum(100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    view->setCellWidget(row, COL_PROGRESS, bar);

    view->setItem(row, COL_STATUS,
                  text_item(direction == QLatin1String("Send")
                                ? QStringLiteral("Waiting for ACK...")
                                : QStringLiteral("Starting...")));

    auto *cancel = new QPushButton(QStringLiteral("Cancel"));
    // Every row has one: the name tells a screen reader's user which transfer it stops.
    cancel->setAccessibleName(QStringLiteral("Cancel %1").arg(filename));
    cancel->setMinimumHeight(30);
    cancel->setStyleSheet(QLatin1String(CANCEL_STYLE));
    connect(cancel, &QPushButton::clicked, this,
            [this, transfer_id] { emit cancel_clicked(transfer_id); });
    view->setCellWidget(row, COL_ACTIONS, cancel);
}

void TransfersTable::update_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                                     const QString &status)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    QProgressBar *bar = progress_bar(view, row);
    // 100 % is shown only once the end has been handled.
    if (bar && total > 0)
        bar->setValue(std::min(99, transfer_percent(done, total)));
    TransferRate &rate = rates[transfer_id];
    rate.add(done, monotonic_ms());
    if (bar)
        bar->setToolTip(rate.tooltip(done, total));
    if (!status.isEmpty())
        set_status_text(view, row, status);
}

void TransfersTable::show_progress(int transfer_id, const QString &verb, std::uint64_t done,
                                   std::uint64_t total)
{
    const auto size = sizes.find(transfer_id);
    const std::uint64_t shown = size != sizes.end() ? size->second : total;
    update_progress(
        transfer_id, done, shown,
        QStringLiteral("%1 %2 / %3").arg(verb, format_file_size(done), format_file_size(shown)));
}

void TransfersTable::complete(int transfer_id, bool success, const QString &message)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    if (success) {
        set_status_text(view, row, QStringLiteral("Complete"));
        if (QProgressBar *bar = progress_bar(view, row))
            bar->setValue(100);
    } else {
        set_status_text(view, row,
                        message.isEmpty() ? QStringLiteral("Failed")
                                          : QStringLiteral("Failed: ") + message);
    }
    disable_cancel(view, row);
    sizes.erase(transfer_id);
    end_rate(transfer_id);
}

void TransfersTable::mark_cancelled(int transfer_id)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    set_status_text(view, row, QStringLiteral("Cancelled"));
    disable_cancel(view, row);
    end_rate(transfer_id);
}

bool TransfersTable::has_row(int transfer_id) const
{
    return rows.count(transfer_id) != 0;
}

int TransfersTable::row_of(int transfer_id) const
{
    const auto found = rows.find(transfer_id);
    return found == rows.end() ? -1 : found->second;
}

void TransfersTable::end_rate(int transfer_id)
{
    rates.erase(transfer_id);
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    if (QProgressBar *bar = progress_bar(view, row))
        bar->setToolTip(QString());
}
