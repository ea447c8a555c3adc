/*
 * Keeps the table's rows in append order and paces how their changes reach the view. A new row
 * stays hidden until publish() inserts the whole waiting batch, so `published` can lag behind
 * rows.size(). Later changes are reported by transfer id through changed(), which queues them
 * either for the next frame (whole row) or for the slower progress round (progress to status
 * columns). The queues hold ids rather than row numbers, because remove_ended() shifts rows, and
 * each flush looks the id up again. Callers edit a Row first and then call changed(), since
 * editing alone notifies nobody.
 */
#include "transfer/transfers_model.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QFileInfo>

#include "common/format_file_size.h"
#include "common/tunables.h"

namespace {

// How often a running row's progress and status reach the screen: about 10 times a second.
constexpr int PROGRESS_ROUND_MS = 100;

// An offer is named by Accept alone, matching what Space or Enter does on it. A row without an
// action yields an empty string.
QString action_name(const TransfersModel::Row &row)
{
    switch (row.action) {
    case TransfersModel::ACTION_CANCEL:
        return QStringLiteral("Cancel ") + row.name;
    case TransfersModel::ACTION_ANSWER:
        return QStringLiteral("Accept ") + row.name;
    case TransfersModel::ACTION_RETRY:
        return QStringLiteral("Retry ") + row.name;
    case TransfersModel::ACTION_NONE:
        break;
    }
    return QString();
}

QString action_description(const TransfersModel::Row &row)
{
    switch (row.action) {
    case TransfersModel::ACTION_CANCEL:
        return QStringLiteral("Space or Enter cancels");
    case TransfersModel::ACTION_ANSWER:
        return QStringLiteral("Space or Enter accepts; the context menu also declines");
    case TransfersModel::ACTION_RETRY:
        return QStringLiteral("Space or Enter sends it again");
    case TransfersModel::ACTION_NONE:
        break;
    }
    return QString();
}

// Adds a second line only when the file was stored under another name: "a.txt" saved as "a
// (1).txt" shows both, while an equal final component shows just the name.
QString name_tooltip(const TransfersModel::Row &row)
{
    if (row.saved_path.isEmpty())
        return row.name;
    const QString saved = QFileInfo(row.saved_path).fileName();
    return saved == row.name ? row.name : row.name + QStringLiteral("\nSaved as ") + saved;
}

} // namespace

// Milliseconds since the first call, which itself returns about 0, so only differences between two
// results mean anything.
std::int64_t monotonic_ms()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

TransfersModel::TransfersModel(QObject *parent) : QAbstractTableModel(parent)
{
    // One shot, with the delay chosen at each start: what is left of the current frame.
    publish_timer.setSingleShot(true);
    connect(&publish_timer, &QTimer::timeout, this, &TransfersModel::publish);
    progress_timer.setSingleShot(true);
    progress_timer.setInterval(PROGRESS_ROUND_MS);
    connect(&progress_timer, &QTimer::timeout, this, &TransfersModel::flush_progress);
    frame_timer.setSingleShot(true);
    connect(&frame_timer, &QTimer::timeout, this, &TransfersModel::flush_frame);
}

int TransfersModel::rowCount(const QModelIndex &parent) const
{
    // Counts published rows only; the view must not learn of a row before beginInsertRows
    // announces it.
    return parent.isValid() ? 0 : published;
}

int TransfersModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COL_ACTIONS + 1;
}

QVariant TransfersModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= published)
        return QVariant();
    const Row &row = at(index.row());
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case COL_DIRECTION:
            return row.receive ? QStringLiteral("Receive") : QStringLiteral("Send");
        case COL_NAME:
            return row.name;
        case COL_SIZE:
            return format_file_size(row.size);
        case COL_PROGRESS:
            return QStringLiteral("%1%").arg(row.percent);
        case COL_STATUS:
            return row.status;
        default:
            return QVariant();
        }
    case Qt::ToolTipRole:
        if (column == COL_NAME)
            return name_tooltip(row);
        if (column == COL_PROGRESS)
            return row.rate ? row.rate->tooltip(row.done, row.total) : QString();
        // A long failure is elided on screen; the whole text is one hover away.
        if (column == COL_STATUS) {
            // A status of 40 characters gives no tooltip of its own, one of 41 is repeated in
            // full; a digest, when present, goes on the line below or stands alone.
            const QString status = row.status.size() > 40 ? row.status : QString();
            if (row.digest.isEmpty())
                return status;
            const QString digest = QStringLiteral("SHA-256: ") + row.digest;
            return status.isEmpty() ? digest : status + QLatin1Char('\n') + digest;
        }
        return QVariant();
    case Qt::AccessibleTextRole:
        if (column == COL_PROGRESS)
            return QStringLiteral("%1, %2 %").arg(row.name).arg(row.percent);
        if (column == COL_ACTIONS)
            return action_name(row);
        return QVariant();
    case Qt::AccessibleDescriptionRole:
        if (column == COL_ACTIONS)
            return action_description(row);
        return QVariant();
    case Qt::TextAlignmentRole:
        if (column == COL_PROGRESS)
            return int(Qt::AlignCenter);
        return QVariant();
    case ID_ROLE:
        return row.id;
    case PERCENT_ROLE:
        return row.percent;
    case ACTION_ROLE:
        return int(row.action);
    case FOLDER_ROLE:
        return row.folder;
    case PATH_ROLE:
        return row.saved_path;
    case OFFER_READY_ROLE:
        // Worked out at the moment of asking: the answer turns true as time passes, with no
        // dataChanged to announce it.
        return offer_ready(row, monotonic_ms());
    default:
        return QVariant();
    }
}

QVariant TransfersModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Vertical)
        return section + 1;
    switch (section) {
    case COL_DIRECTION:
        return QStringLiteral("Direction");
    case COL_NAME:
        return QStringLiteral("File");
    case COL_SIZE:
        return QStringLiteral("Size");
    case COL_PROGRESS:
        return QStringLiteral("Progress");
    case COL_STATUS:
        return QStringLiteral("Status");
    case COL_ACTIONS:
        return QStringLiteral("Actions");
    default:
        return QVariant();
    }
}

Qt::ItemFlags TransfersModel::flags(const QModelIndex &index) const
{
    // Nothing is edited: the actions are painted and handled by the delegate and the table.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// The reference points into the vector, so it holds only until the next append or removal. The
// caller can still fill in the row, as publishing waits for the event loop or an explicit
// publish().
TransfersModel::Row &TransfersModel::append(int id, bool receive, const QString &name,
                                            std::uint64_t size, const QString &folder)
{
    Row row;
    row.id = id;
    row.seq = next_seq++;
    row.receive = receive;
    row.name = name;
    row.size = size;
    row.folder = folder;
    seq_of[id] = row.seq;
    rows.push_back(std::move(row));
    // A running timer is left alone, so a burst of appends becomes one insertion instead of
    // pushing it back each time.
    if (!publish_timer.isActive())
        publish_timer.start(
            int(std::max<std::int64_t>(last_shown_ms + FRAME_MS - monotonic_ms(), 0)));
    return rows.back();
}

TransfersModel::Row *TransfersModel::find(int id)
{
    const int row = row_of(id);
    return row < 0 ? nullptr : &rows[std::size_t(row)];
}

const TransfersModel::Row *TransfersModel::find(int id) const
{
    const int row = row_of(id);
    return row < 0 ? nullptr : &rows[std::size_t(row)];
}

// Rows are sorted by seq, because append() hands out rising numbers and remove_ended() keeps the
// order. Removals leave gaps, hence a binary search: with seqs 0, 3, 4 left, the id holding seq 3
// is found at row 1. Unknown ids give -1.
int TransfersModel::row_of(int id) const
{
    const auto found = seq_of.find(id);
    if (found == seq_of.end())
        return -1;
    const auto at =
        std::lower_bound(rows.begin(), rows.end(), found->second,
                         [](const Row &row, std::uint64_t seq) { return row.seq < seq; });
    return at != rows.end() && at->seq == found->second ? int(at - rows.begin()) : -1;
}

void TransfersModel::changed(int id, bool now)
{
    const int row = row_of(id);
    if (row < 0 || row >= published)
        return; // the view reads it whole when it is published
    Row &r = rows[std::size_t(row)];
    if (now) {
        // The whole row is about to be shown, so its pending progress update is dropped; the id
        // may stay in dirty_ids, where flush_progress() skips it.
        r.dirty = false;
        const std::int64_t left = last_shown_ms + FRAME_MS - monotonic_ms();
        // Shown at once only if a full frame has passed and no flush is pending. Otherwise it
        // joins the queue: were FRAME_MS 20, a change 5 ms after the last showing would wait 15
        // ms.
        if (left <= 0 && !frame_timer.isActive()) {
            last_shown_ms = monotonic_ms();
            emit_row(row, COL_DIRECTION, COL_ACTIONS);
            return;
        }
        if (std::find(frame_ids.begin(), frame_ids.end(), id) == frame_ids.end())
            frame_ids.push_back(id);
        if (!frame_timer.isActive())
            frame_timer.start(int(std::max<std::int64_t>(left, 0)));
        return;
    }
    // The flag keeps a row from being queued again for each chunk of progress.
    if (!r.dirty) {
        r.dirty = true;
        dirty_ids.push_back(id);
    }
    // Not restarted while running, or steady progress would postpone the round forever.
    if (!progress_timer.isActive())
        progress_timer.start();
}

void TransfersModel::column_changed(int column)
{
    if (published > 0)
        emit dataChanged(index(0, column), index(published - 1, column));
}

void TransfersModel::publish()
{
    publish_timer.stop();
    if (int(rows.size()) <= published)
        return;
    last_shown_ms = monotonic_ms();
    // With 3 published and 5 held, this announces rows 3 to 4. `published` must change between the
    // begin and end calls, since rowCount() returns it.
    beginInsertRows(QModelIndex(), published, int(rows.size()) - 1);
    published = int(rows.size());
    endInsertRows();
    emit rows_published();
}

int TransfersModel::remove_ended()
{
    // Waiting rows go out first, so they get their own insertion and rows_published rather than
    // slipping in with the reset.
    publish();
    if (ended_rows == 0)
        return 0;
    // One reset instead of a removal per row: the view lays out its rows once.
    beginResetModel();
    std::vector<Row> kept;
    kept.reserve(rows.size() - std::size_t(ended_rows));
    for (Row &row : rows) {
        // Ids dropped here may still sit in the queues; row_of() then returns -1 and the flushes
        // pass over them.
        if (row.ended)
            seq_of.erase(row.id);
        else
            kept.push_back(std::move(row));
    }
    const int removed = int(rows.size() - kept.size());
    rows = std::move(kept);
    published = int(rows.size());
    ended_rows = 0;
    endResetModel();
    return removed;
}

// Safe to repeat: the flag lets a row count once in ended_rows, which remove_ended() relies on to
// see whether there is work.
void TransfersModel::row_ended(Row &row)
{
    if (!row.ended) {
        row.ended = true;
        ++ended_rows;
    }
}

// Takes the row back out of the ended count, so remove_ended() keeps it, and clears what the
// previous run left. Status is untouched, and the caller still has to report the change.
void TransfersModel::row_restarted(Row &row)
{
    if (row.ended) {
        row.ended = false;
        --ended_rows;
    }
    row.action = ACTION_CANCEL;
    row.percent = 0;
    row.done = 0;
    row.total = 0;
    row.digest.clear();
    row.saved_path.clear();
    row.rate.reset();
    row.offered_ms = -1;
}

bool TransfersModel::offer_ready(const Row &row, std::int64_t now_ms)
{
    // A negative offered_ms means no waiting time applies; otherwise the offer becomes ready once
    // the guard time has elapsed, the exact millisecond included.
    return row.action == ACTION_ANSWER &&
           (row.offered_ms < 0 || now_ms - row.offered_ms >= tunables::offer_click_guard_ms);
}

void TransfersModel::flush_progress()
{
    std::vector<int> ids;
    // Emptied before emitting, so a change made in response to dataChanged lands in a fresh list
    // for the next round.
    ids.swap(dirty_ids);
    for (const int id : ids) {
        const int row = row_of(id);
        if (row < 0 || row >= published || !rows[std::size_t(row)].dirty)
            continue;
        rows[std::size_t(row)].dirty = false;
        emit_row(row, COL_PROGRESS, COL_STATUS);
    }
}

void TransfersModel::flush_frame()
{
    // Needed when show_changes() gets here ahead of the timer, which would otherwise fire again
    // for nothing.
    frame_timer.stop();
    last_shown_ms = monotonic_ms();
    std::vector<int> ids;
    ids.swap(frame_ids);
    for (const int id : ids) {
        const int row = row_of(id);
        if (row >= 0 && row < published)
            emit_row(row, COL_DIRECTION, COL_ACTIONS);
    }
}

// Brings the pending frame forward. Queued progress and unpublished rows keep their own timing.
void TransfersModel::show_changes()
{
    if (frame_timer.isActive())
        flush_frame();
}

void TransfersModel::emit_row(int row, int first_column, int last_column)
{
    emit dataChanged(index(row, first_column), index(row, last_column));
}
