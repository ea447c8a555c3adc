#include "transfer/transfers_table.h"

#include <algorithm>
#include <vector>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "transfer/file_transfer_manager.h"
#include "ui/ui_hooks.h"

namespace {

// Prefixed: SIZE is also a Windows type.
enum Column { COL_DIRECTION, COL_NAME, COL_SIZE, COL_PROGRESS, COL_STATUS, COL_ACTIONS };

const char *const CANCEL_STYLE =
    "QPushButton { background-color: #d32f2f; color: white; border: none; padding: 10px 18px; }"
    "QPushButton:hover { background-color: #f44336; }"
    "QPushButton:disabled { background-color: #888; }";

// A received file's row keeps the folder it was written to (the folder setting may change).
constexpr int FOLDER_ROLE = Qt::UserRole;
// The transfer id of a row, on its direction item: rows move up when others are cleared.
constexpr int ID_ROLE = Qt::UserRole + 1;
// Where a received file was created.
constexpr int PATH_ROLE = Qt::UserRole + 2;

QTableWidgetItem *text_item(const QString &text)
{
    return new QTableWidgetItem(text);
}

// The item under a cell widget: empty on screen, read by a screen reader.
void set_spoken(QTableWidget *table, int row, int column, const QString &text)
{
    QTableWidgetItem *item = table->item(row, column);
    if (!item) {
        item = text_item(QString());
        table->setItem(row, column, item);
    }
    item->setData(Qt::AccessibleTextRole, text);
}

QProgressBar *progress_bar(QTableWidget *table, int row)
{
    return qobject_cast<QProgressBar *>(table->cellWidget(row, COL_PROGRESS));
}

QString row_name(QTableWidget *table, int row)
{
    const QTableWidgetItem *item = table->item(row, COL_NAME);
    return item ? item->text() : QString();
}

QString row_text(QTableWidget *table, int row, int column)
{
    const QTableWidgetItem *item = table->item(row, column);
    return item ? item->text() : QString();
}

bool complete_receive(QTableWidget *table, int row)
{
    return row_text(table, row, COL_DIRECTION) == QLatin1String("Receive") &&
           row_text(table, row, COL_STATUS) == QLatin1String("Complete");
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

QPushButton *row_button(const QString &text, const QString &spoken)
{
    auto *button = new QPushButton(text);
    button->setAccessibleName(spoken);
    button->setMinimumHeight(30);
    return button;
}

} // namespace

TransfersTable::TransfersTable(QWidget *parent)
    : QGroupBox(QStringLiteral("Transfers"), parent), view(new QTableWidget(0, 6))
{
    auto *layout = new QVBoxLayout(this);
    view->setHorizontalHeaderLabels({QStringLiteral("Direction"), QStringLiteral("File"),
                                     QStringLiteral("Size"), QStringLiteral("Progress"),
                                     QStringLiteral("Status"), QStringLiteral("Actions")});
    view->setAccessibleName(QStringLiteral("Transfers"));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table; the arrow keys move between its cells.
    view->setTabKeyNavigation(false);
    // One line per row; a long name keeps its start and its extension.
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideMiddle);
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

    // Only the user's own scrolling decides: away from the end, new rows no longer pull the
    // view along; back at the end, they do again.
    QScrollBar *bar = view->verticalScrollBar();
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar](int) { follow = bar->sliderPosition() >= bar->maximum(); });

    connect(view, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        if (complete_receive(view, row))
            open_path(view->item(row, COL_NAME)->data(FOLDER_ROLE).toString());
    });
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        QMenu *menu = context_menu(view->rowAt(at.y()));
        menu->exec(view->viewport()->mapToGlobal(at));
        menu->deleteLater();
    });
    layout->addWidget(view, 1);

    auto *buttons = new QHBoxLayout;
    clear_button = new QPushButton(QStringLiteral("Clear finished"));
    clear_button->setToolTip(QStringLiteral("Remove the rows of transfers that have ended"));
    connect(clear_button, &QPushButton::clicked, this, &TransfersTable::clear_finished);
    buttons->addStretch();
    buttons->addWidget(clear_button);
    layout->addLayout(buttons);
}

void TransfersTable::add(int transfer_id, const QString &direction, const QString &filename,
                         std::uint64_t size, const QString &folder)
{
    const int row = view->rowCount();
    view->insertRow(row);
    rows[transfer_id] = row;
    sizes[transfer_id] = size;

    QTableWidgetItem *direction_item = text_item(direction);
    direction_item->setData(ID_ROLE, transfer_id);
    view->setItem(row, COL_DIRECTION, direction_item);
    QTableWidgetItem *name_item = text_item(filename);
    name_item->setToolTip(filename);
    if (direction == QLatin1String("Receive"))
        name_item->setData(FOLDER_ROLE, folder);
    view->setItem(row, COL_NAME, name_item);
    view->setItem(row, COL_SIZE, text_item(format_file_size(size)));

    auto *bar = new QProgressBar;
    bar->setMaximum(100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    view->setCellWidget(row, COL_PROGRESS, bar);
    set_progress(row, 0);

    set_status(row, direction == QLatin1String("Send") ? QStringLiteral("Waiting for ACK...")
                                                       : QStringLiteral("Starting..."));
    set_cancel_button(transfer_id, row, true);
    reveal(row);
}

void TransfersTable::add_queued(int transfer_id, const QString &filename, std::uint64_t size)
{
    add(transfer_id, QStringLiteral("Send"), filename, size);
    set_status(row_of(transfer_id), QStringLiteral("Queued"));
}

void TransfersTable::mark_started(int transfer_id)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    set_status(row, QStringLiteral("Waiting for ACK..."));
    reveal(row);
}

void TransfersTable::set_saved_path(int transfer_id, const QString &path)
{
    const int row = row_of(transfer_id);
    if (row < 0 || path.isEmpty())
        return;
    QTableWidgetItem *name_item = view->item(row, COL_NAME);
    name_item->setData(PATH_ROLE, path);
    const QString saved = QFileInfo(path).fileName();
    name_item->setToolTip(saved == name_item->text()
                              ? name_item->text()
                              : name_item->text() + QStringLiteral("\nSaved as ") + saved);
}

void TransfersTable::ask(int transfer_id)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    const QString name = row_name(view, row);
    auto *answer = new QWidget;
    auto *layout = new QHBoxLayout(answer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    QPushButton *accept = row_button(QStringLiteral("Accept"), QStringLiteral("Accept ") + name);
    QPushButton *decline = row_button(QStringLiteral("Decline"), QStringLiteral("Decline ") + name);
    // Queued: the answer replaces these buttons, which must not go inside their own click.
    connect(
        accept, &QPushButton::clicked, this,
        [this, transfer_id] { emit accept_clicked(transfer_id); }, Qt::QueuedConnection);
    connect(
        decline, &QPushButton::clicked, this,
        [this, transfer_id] { emit decline_clicked(transfer_id); }, Qt::QueuedConnection);
    layout->addWidget(accept);
    layout->addWidget(decline);
    view->setCellWidget(row, COL_ACTIONS, answer);
    set_spoken(view, row, COL_ACTIONS, QStringLiteral("Accept or decline ") + name);
    // Both buttons need room; the user may narrow the column again.
    view->setColumnWidth(COL_ACTIONS, std::max(view->columnWidth(COL_ACTIONS), 170));
    set_status(row, QStringLiteral("Waiting for your answer"));
    reveal(row);
}

void TransfersTable::answered(int transfer_id)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    set_cancel_button(transfer_id, row, !finished(transfer_id));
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
        set_progress(row, std::min(99, transfer_percent(done, total)));
    TransferRate &rate = rates[transfer_id];
    rate.add(done, monotonic_ms());
    if (bar)
        bar->setToolTip(rate.tooltip(done, total));
    if (!status.isEmpty())
        set_status(row, status);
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
        set_status(row, QStringLiteral("Complete"));
        set_progress(row, 100);
    } else {
        set_status(row, message.isEmpty() ? QStringLiteral("Failed")
                                          : QStringLiteral("Failed: ") + message);
    }
    ended.insert(transfer_id);
    set_cancel_button(transfer_id, row, false);
    sizes.erase(transfer_id);
    end_rate(transfer_id);
}

void TransfersTable::mark_cancelled(int transfer_id, bool final)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    set_status(row, QStringLiteral("Cancelled"));
    if (final)
        ended.insert(transfer_id);
    set_cancel_button(transfer_id, row, false);
    end_rate(transfer_id);
}

void TransfersTable::end_with(int transfer_id, const QString &status)
{
    const int row = row_of(transfer_id);
    if (row < 0)
        return;
    set_status(row, status);
    ended.insert(transfer_id);
    set_cancel_button(transfer_id, row, false);
    sizes.erase(transfer_id);
    end_rate(transfer_id);
}

void TransfersTable::clear_finished()
{
    for (int row = view->rowCount() - 1; row >= 0; --row) {
        const int id = view->item(row, COL_DIRECTION)->data(ID_ROLE).toInt();
        if (ended.count(id) == 0)
            continue;
        view->removeRow(row);
        ended.erase(id);
    }
    rebuild_rows();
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

QMenu *TransfersTable::context_menu(int row)
{
    auto *menu = new QMenu(this);
    if (row >= 0 && complete_receive(view, row)) {
        const QString path = view->item(row, COL_NAME)->data(PATH_ROLE).toString();
        if (!path.isEmpty()) {
            connect(menu->addAction(QStringLiteral("&Open")), &QAction::triggered, this,
                    [this, path] { open_path(path); });
            connect(menu->addAction(QStringLiteral("&Show in folder")), &QAction::triggered, this,
                    [this, path] { open_path(QFileInfo(path).absolutePath()); });
            menu->addSeparator();
        }
    }
    QAction *clear = menu->addAction(QStringLiteral("&Clear finished"));
    clear->setEnabled(!ended.empty());
    connect(clear, &QAction::triggered, this, &TransfersTable::clear_finished);
    return menu;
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

void TransfersTable::set_status(int row, const QString &text)
{
    // Updated in place: a receive row changes with every chunk.
    QTableWidgetItem *item = view->item(row, COL_STATUS);
    if (!item) {
        item = text_item(text);
        view->setItem(row, COL_STATUS, item);
    } else {
        item->setText(text);
    }
    // A long failure is elided on screen; the whole text is one hover away.
    item->setToolTip(text.size() > 40 ? text : QString());
}

void TransfersTable::set_progress(int row, int percent)
{
    QProgressBar *bar = progress_bar(view, row);
    if (!bar)
        return;
    bar->setValue(percent);
    const QString spoken = QStringLiteral("%1, %2 %").arg(row_name(view, row)).arg(bar->value());
    bar->setAccessibleName(spoken);
    set_spoken(view, row, COL_PROGRESS, spoken);
}

void TransfersTable::set_cancel_button(int transfer_id, int row, bool enabled)
{
    auto *cancel = qobject_cast<QPushButton *>(view->cellWidget(row, COL_ACTIONS));
    if (!cancel) {
        // A new row, or one whose Accept and Decline are answered.
        const QString spoken = QStringLiteral("Cancel ") + row_name(view, row);
        cancel = row_button(QStringLiteral("Cancel"), spoken);
        cancel->setStyleSheet(QLatin1String(CANCEL_STYLE));
        connect(cancel, &QPushButton::clicked, this,
                [this, transfer_id] { emit cancel_clicked(transfer_id); });
        view->setCellWidget(row, COL_ACTIONS, cancel);
        set_spoken(view, row, COL_ACTIONS, spoken);
    }
    cancel->setEnabled(enabled);
}

void TransfersTable::reveal(int row)
{
    if (follow)
        view->scrollToItem(view->item(row, COL_NAME), QAbstractItemView::EnsureVisible);
}

void TransfersTable::rebuild_rows()
{
    rows.clear();
    for (int row = 0; row < view->rowCount(); ++row)
        rows[view->item(row, COL_DIRECTION)->data(ID_ROLE).toInt()] = row;
}

void TransfersTable::open_path(const QString &path)
{
    if (path.isEmpty())
        return;
    if (!ui_hooks::open_url(QUrl::fromLocalFile(path)))
        emit open_failed(QStringLiteral("Could not open ") + QDir::toNativeSeparators(path));
}
