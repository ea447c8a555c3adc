#include "transfer/transfers_table.h"

#include <algorithm>

#include <QAction>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "common/tunables.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/transfers_model.h"
#include "ui/ui_hooks.h"

namespace {

using Row = TransfersModel::Row;

// Room for the rows' text and a painted button: more than three rows fit a laptop's screen.
constexpr int ROW_HEIGHT = 28;

bool complete_receive(const Row &row)
{
    return row.receive && row.status == QLatin1String("Complete");
}

bool is_action_key(const QKeyEvent *key)
{
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Space:
    case Qt::Key_Select:
    case Qt::Key_Enter:
    case Qt::Key_Return:
        return true;
    default:
        return false;
    }
}

bool is_menu_key(const QKeyEvent *key)
{
    return key->key() == Qt::Key_Menu ||
           (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
}

// The row numbers. Qt measures the first and the last hundred numbers' text each time rows are
// added, which made every new row of a queue cost milliseconds; a number's size depends only
// on how many digits it has, so each width is measured once (again after a font or style
// change).
class RowNumberHeader : public QHeaderView {
public:
    explicit RowNumberHeader(QWidget *parent) : QHeaderView(Qt::Vertical, parent) {}

protected:
    QSize sectionSizeFromContents(int logical_index) const override
    {
        const QVariant text =
            model() ? model()->headerData(logical_index, orientation()) : QVariant();
        const auto length = text.toString().size();
        const auto found = measured.find(length);
        if (found != measured.end())
            return found->second;
        const QSize size = QHeaderView::sectionSizeFromContents(logical_index);
        measured.emplace(length, size);
        return size;
    }
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            measured.clear();
        QHeaderView::changeEvent(event);
    }

private:
    mutable std::map<qsizetype, QSize> measured;
};

} // namespace

TransfersTable::TransfersTable(QWidget *parent)
    : QGroupBox(QStringLiteral("Transfers"), parent), rows(new TransfersModel(this)),
      view(new QTableView), offer_timer(new QTimer(this)), follow_timer(new QTimer(this))
{
    offer_timer->setSingleShot(true);
    follow_timer->setSingleShot(true);
    connect(follow_timer, &QTimer::timeout, this, &TransfersTable::follow_now);
    connect(offer_timer, &QTimer::timeout, this, &TransfersTable::offers_settled);
    auto *layout = new QVBoxLayout(this);
    view->setModel(rows);
    auto *delegate = new TransfersDelegate(view);
    view->setItemDelegate(delegate);
    view->setAccessibleName(QStringLiteral("Transfers"));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab enters the table once and leaves it; the arrow keys choose a row.
    view->setTabKeyNavigation(false);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    // One line per row; a long name keeps its start and its extension.
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideMiddle);
    QHeaderView *header = view->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(TransfersModel::COL_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(TransfersModel::COL_STATUS, QHeaderView::Stretch);
    for (const int column :
         {TransfersModel::COL_DIRECTION, TransfersModel::COL_PROGRESS, TransfersModel::COL_ACTIONS})
        header->setSectionResizeMode(column, QHeaderView::Interactive);
    view->setColumnWidth(TransfersModel::COL_DIRECTION, 80);
    view->setColumnWidth(TransfersModel::COL_PROGRESS, 120);
    view->setColumnWidth(TransfersModel::COL_ACTIONS, 100);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setVerticalHeader(new RowNumberHeader(view));
    // Fixed heights: the view never measures its rows, however many there are.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    view->setStyleSheet(
        QStringLiteral("QTableView QTableCornerButton::section { background-color: #2d2d2d; }"));

    // Only the user's own scrolling decides: away from the end, new rows no longer pull the
    // view along; back at the end, they do again.
    QScrollBar *bar = view->verticalScrollBar();
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar](int) { follow = bar->sliderPosition() >= bar->maximum(); });
    connect(rows, &TransfersModel::rows_published, this, &TransfersTable::follow_soon);

    connect(delegate, &TransfersDelegate::button_clicked, this,
            [this](int transfer_id, TransfersDelegate::Button button) {
                act(transfer_id, button, true);
            });
    connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        const Row &row = rows->at(index.row());
        if (complete_receive(row))
            open_path(row.folder);
    });
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        QMenu *menu = context_menu(view->rowAt(at.y()));
        menu->exec(view->viewport()->mapToGlobal(at));
        menu->deleteLater();
    });
    view->installEventFilter(this);
    view->viewport()->installEventFilter(this);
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
    const bool receive = direction == QLatin1String("Receive");
    Row &row = rows->append(transfer_id, receive, filename, size, receive ? folder : QString());
    row.status = direction == QLatin1String("Send") ? QStringLiteral("Waiting for ACK...")
                                                    : QStringLiteral("Starting...");
    sizes[transfer_id] = size;
    reveal(transfer_id);
}

void TransfersTable::add_queued(int transfer_id, const QString &filename, std::uint64_t size)
{
    // A send that ended without its end goes on in its own row, unless it was cleared away.
    if (Row *row = rows->find(transfer_id)) {
        rows->row_restarted(*row);
        row->name = filename;
        row->size = size;
        row->status = QStringLiteral("Queued");
        sizes[transfer_id] = size;
        rows->changed(transfer_id, true);
        reveal(transfer_id);
        return;
    }
    add(transfer_id, QStringLiteral("Send"), filename, size);
    rows->find(transfer_id)->status = QStringLiteral("Queued");
}

void TransfersTable::mark_started(int transfer_id)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    row->status = QStringLiteral("Waiting for ACK...");
    rows->changed(transfer_id, true);
    reveal(transfer_id);
}

void TransfersTable::set_saved_path(int transfer_id, const QString &path)
{
    Row *row = rows->find(transfer_id);
    if (!row || path.isEmpty())
        return;
    row->saved_path = path;
    rows->changed(transfer_id, true);
}

void TransfersTable::ask(int transfer_id)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    row->action = TransfersModel::ACTION_ANSWER;
    row->offered_ms = monotonic_ms();
    row->status = QStringLiteral("Waiting for your answer");
    set_waiting(transfer_id, true);
    // Both buttons need room; the user may narrow the column again.
    view->setColumnWidth(TransfersModel::COL_ACTIONS,
                         std::max(view->columnWidth(TransfersModel::COL_ACTIONS), 170));
    rows->changed(transfer_id, true);
    // Accept is painted as not yet taking clicks until then.
    last_offer_ms = row->offered_ms;
    if (!offer_timer->isActive())
        offer_timer->start(tunables::offer_click_guard_ms.load());
    reveal(transfer_id);
}

void TransfersTable::answered(int transfer_id)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    row->action = row->ended ? TransfersModel::ACTION_NONE : TransfersModel::ACTION_CANCEL;
    set_waiting(transfer_id, false);
    rows->changed(transfer_id, true);
}

void TransfersTable::set_waiting(int transfer_id, bool now_waiting)
{
    const std::size_t before = waiting_ids.size();
    if (now_waiting)
        waiting_ids.insert(transfer_id);
    else
        waiting_ids.erase(transfer_id);
    if (waiting_ids.size() != before)
        emit waiting_changed(static_cast<int>(waiting_ids.size()));
}

void TransfersTable::update_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                                     const QString &status)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    // 100 % is shown only once the end has been handled.
    if (total > 0)
        row->percent = std::min(99, transfer_percent(done, total));
    if (!row->ended) {
        if (!row->rate)
            row->rate.emplace();
        row->rate->add(done, monotonic_ms());
        row->done = done;
        row->total = total;
    }
    if (!status.isEmpty())
        row->status = status;
    // Kept per chunk, shown about ten times a second.
    rows->changed(transfer_id, false);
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
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    if (success)
        row->percent = 100;
    sizes.erase(transfer_id);
    end_row(transfer_id,
            success             ? QStringLiteral("Complete")
            : message.isEmpty() ? QStringLiteral("Failed")
                                : QStringLiteral("Failed: ") + message,
            true, success ? QueueSummary::Outcome::Sent : QueueSummary::Outcome::Failed);
}

void TransfersTable::mark_sent(int transfer_id, const QString &status)
{
    Row *row = rows->find(transfer_id);
    if (!row || row->ended)
        return;
    row->status = status;
    row->action = TransfersModel::ACTION_NONE;
    row->rate.reset();
    rows->changed(transfer_id, true);
}

void TransfersTable::deliver(int transfer_id, const QString &status)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    row->percent = 100;
    sizes.erase(transfer_id);
    end_row(transfer_id, status, true, QueueSummary::Outcome::Sent);
}

void TransfersTable::set_digest(int transfer_id, const QString &digest)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    row->digest = digest;
    rows->changed(transfer_id, true);
}

void TransfersTable::mark_cancelled(int transfer_id, bool final)
{
    end_row(transfer_id, QStringLiteral("Cancelled"), final, QueueSummary::Outcome::Cancelled);
}

void TransfersTable::end_with(int transfer_id, const QString &status)
{
    if (!has_row(transfer_id))
        return;
    sizes.erase(transfer_id);
    end_row(transfer_id, status, true, QueueSummary::Outcome::Cancelled);
}

void TransfersTable::clear_finished()
{
    // The row the user chose stays chosen, wherever it moves to.
    const QModelIndex current = view->currentIndex();
    const int current_id = current.isValid() ? rows->at(current.row()).id : -1;
    rows->remove_ended();
    const int row = current_id < 0 ? -1 : rows->row_of(current_id);
    if (row >= 0)
        view->selectionModel()->setCurrentIndex(rows->index(row, current.column()),
                                                QItemSelectionModel::ClearAndSelect |
                                                    QItemSelectionModel::Rows);
}

bool TransfersTable::has_row(int transfer_id) const
{
    return rows->row_of(transfer_id) >= 0;
}

int TransfersTable::row_of(int transfer_id) const
{
    return rows->row_of(transfer_id);
}

bool TransfersTable::finished(int transfer_id) const
{
    const Row *row = rows->find(transfer_id);
    return row && row->ended;
}

QTableView *TransfersTable::table() const
{
    rows->publish();
    rows->show_changes();
    // The view as it stands: scrolled to the row it follows.
    if (follow_timer->isActive()) {
        follow_timer->stop();
        const_cast<TransfersTable *>(this)->follow_now();
    }
    return view;
}

TransfersModel *TransfersTable::model() const
{
    rows->publish();
    rows->show_changes();
    return rows;
}

QMenu *TransfersTable::context_menu(int row)
{
    rows->publish();
    auto *menu = new QMenu(this);
    if (row >= 0 && row < rows->rowCount()) {
        const Row &chosen = rows->at(row);
        // The actions belong to the transfer, not to the place: rows may move meanwhile.
        const int id = chosen.id;
        const auto add = [this, menu, id](const QString &text, TransfersDelegate::Button button) {
            connect(menu->addAction(text), &QAction::triggered, this,
                    [this, id, button] { act(id, button, false); });
        };
        if (chosen.action == TransfersModel::ACTION_CANCEL)
            add(QStringLiteral("&Cancel"), TransfersDelegate::BUTTON_CANCEL);
        if (chosen.action == TransfersModel::ACTION_RETRY)
            add(QStringLiteral("&Retry"), TransfersDelegate::BUTTON_RETRY);
        if (chosen.action == TransfersModel::ACTION_ANSWER) {
            add(QStringLiteral("&Accept"), TransfersDelegate::BUTTON_ACCEPT);
            add(QStringLiteral("&Decline"), TransfersDelegate::BUTTON_DECLINE);
            connect(menu->addAction(QStringLiteral("Accept a&ll")), &QAction::triggered, this,
                    [this, id] { emit accept_all_clicked(id); });
        }
        const QString path = chosen.saved_path;
        if (complete_receive(chosen) && !path.isEmpty()) {
            connect(menu->addAction(QStringLiteral("&Open")), &QAction::triggered, this,
                    [this, path] { open_path(path); });
            connect(menu->addAction(QStringLiteral("&Show in folder")), &QAction::triggered, this,
                    [this, path] { open_path(QFileInfo(path).absolutePath()); });
        }
        if (!menu->isEmpty())
            menu->addSeparator();
    }
    QAction *clear = menu->addAction(QStringLiteral("&Clear finished"));
    clear->setEnabled(rows->ended_count() > 0);
    connect(clear, &QAction::triggered, this, &TransfersTable::clear_finished);
    return menu;
}

bool TransfersTable::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == view && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = view->currentIndex();
        if (is_action_key(key) && current.isValid()) {
            primary_action(current.row());
            return true;
        }
        if (is_menu_key(key)) {
            const QRect place = current.isValid() ? view->visualRect(current) : QRect();
            QMenu *menu = context_menu(current.isValid() ? current.row() : -1);
            menu->exec(
                view->viewport()->mapToGlobal(place.isValid() ? place.center() : QPoint(0, 0)));
            menu->deleteLater();
            return true;
        }
    } else if (watched == view && event->type() == QEvent::Show) {
        // Rows added while another tab was shown: followed once the layout has settled.
        QTimer::singleShot(0, this, &TransfersTable::follow_now);
    } else if (watched == view->viewport() && event->type() == QEvent::Leave) {
        follow_now();
    }
    return QGroupBox::eventFilter(watched, event);
}

void TransfersTable::end_row(int transfer_id, const QString &status, bool final,
                             QueueSummary::Outcome outcome)
{
    Row *row = rows->find(transfer_id);
    if (!row)
        return;
    const bool ends_now = final && !row->ended;
    row->status = status;
    if (final)
        rows->row_ended(*row);
    row->action = TransfersModel::ACTION_NONE;
    set_waiting(transfer_id, false);
    row->rate.reset();
    rows->changed(transfer_id, true);
    if (ends_now)
        emit row_ended(transfer_id, outcome);
}

void TransfersTable::offer_retry(int transfer_id, bool on)
{
    Row *row = rows->find(transfer_id);
    // Only an ended row: a running one has its Cancel.
    if (!row || !row->ended)
        return;
    row->action = on ? TransfersModel::ACTION_RETRY : TransfersModel::ACTION_NONE;
    rows->changed(transfer_id, true);
}

void TransfersTable::primary_action(int row)
{
    const Row &chosen = rows->at(row);
    if (chosen.action == TransfersModel::ACTION_CANCEL)
        act(chosen.id, TransfersDelegate::BUTTON_CANCEL, false);
    else if (chosen.action == TransfersModel::ACTION_ANSWER)
        act(chosen.id, TransfersDelegate::BUTTON_ACCEPT, false);
    else if (chosen.action == TransfersModel::ACTION_RETRY)
        act(chosen.id, TransfersDelegate::BUTTON_RETRY, false);
}

void TransfersTable::act(int transfer_id, TransfersDelegate::Button button, bool clicked)
{
    const Row *row = rows->find(transfer_id);
    if (!row)
        return;
    // Only what the row offers now: a second press on a row that has just ended does nothing.
    switch (button) {
    case TransfersDelegate::BUTTON_CANCEL:
        if (row->action == TransfersModel::ACTION_CANCEL)
            emit cancel_clicked(transfer_id);
        break;
    case TransfersDelegate::BUTTON_ACCEPT:
        // A click on an offer that has just appeared may have been meant for what was there.
        if (row->action == TransfersModel::ACTION_ANSWER &&
            (!clicked || TransfersModel::offer_ready(*row, monotonic_ms())))
            emit accept_clicked(transfer_id);
        break;
    case TransfersDelegate::BUTTON_DECLINE:
        if (row->action == TransfersModel::ACTION_ANSWER)
            emit decline_clicked(transfer_id);
        break;
    case TransfersDelegate::BUTTON_RETRY:
        if (row->action == TransfersModel::ACTION_RETRY)
            emit retry_clicked(transfer_id);
        break;
    case TransfersDelegate::BUTTON_NONE:
        break;
    }
}

void TransfersTable::reveal(int transfer_id)
{
    if (!follow)
        return;
    followed_id = transfer_id;
    follow_soon();
}

void TransfersTable::follow_soon()
{
    // A queue starts a row every millisecond or so: the view moves at most once a frame.
    if (follow_timer->isActive())
        return;
    const std::int64_t left = last_follow_ms + TransfersModel::FRAME_MS - monotonic_ms();
    if (left > 0)
        follow_timer->start(int(left));
    else
        follow_now();
}

void TransfersTable::follow_now()
{
    last_follow_ms = monotonic_ms();
    if (followed_id < 0 || !follow)
        return;
    // A hidden view has no geometry to scroll in, and rows must not move under a pointer
    // that rests on them: the view catches up when shown or left.
    if (!view->isVisible() || view->viewport()->underMouse())
        return;
    const int row = rows->row_of(followed_id);
    if (row >= rows->rowCount())
        return; // published on the next turn of the event loop
    if (row >= 0) {
        // The view lays out new rows later; the scroll range must include them now.
        view->doItemsLayout();
        view->scrollTo(rows->index(row, TransfersModel::COL_NAME),
                       QAbstractItemView::EnsureVisible);
    }
    followed_id = -1;
}

void TransfersTable::offers_settled()
{
    rows->column_changed(TransfersModel::COL_ACTIONS);
    const std::int64_t left = last_offer_ms + tunables::offer_click_guard_ms - monotonic_ms();
    if (left > 0)
        offer_timer->start(int(left));
}

void TransfersTable::open_path(const QString &path)
{
    if (path.isEmpty())
        return;
    if (!ui_hooks::open_url(QUrl::fromLocalFile(path)))
        emit open_failed(QStringLiteral("Could not open ") + QDir::toNativeSeparators(path));
}
