#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QTimer>

#include "transfer/transfer_rate.h"

// The rows of the transfers table, one per transfer, found by transfer id. No widgets: what a
// row shows is data, painted by TransfersDelegate. The cost of a row does not depend on how
// many rows there are:
// - new rows are published to the view together, on the next turn of the event loop (or at
//   the end of a frame that has already shown something), so that a queue of thousands of
//   files is one insertion, and files received one after the other are a few insertions a
//   second;
// - progress is kept per chunk but announced to the view at most every 100 ms per row; an
//   ending, an answer or a new action is announced at once, unless another was announced
//   within the same frame (FRAME_MS): then with the frame's end, so that a queue that ends a
//   file every millisecond repaints the view once a frame and not once a file;
// - a row is found by id with a binary search, also after rows were cleared.
class TransfersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Prefixed: SIZE is also a Windows type.
    enum Column { COL_DIRECTION, COL_NAME, COL_SIZE, COL_PROGRESS, COL_STATUS, COL_ACTIONS };
    enum Role {
        ID_ROLE = Qt::UserRole, // int: the row's transfer id
        PERCENT_ROLE,           // int 0..100: the progress shown
        ACTION_ROLE,            // int, a RowAction: what the row offers
        FOLDER_ROLE,            // a received file's folder, for a double-click
        PATH_ROLE,              // where a received file was created
        OFFER_READY_ROLE,       // bool: an offer's Accept takes clicks (see offered_ms)
    };
    // ACTION_RETRY: a send that ended without its end, to be sent again.
    enum RowAction { ACTION_NONE, ACTION_CANCEL, ACTION_ANSWER, ACTION_RETRY };

    struct Row {
        int id = 0;
        std::uint64_t seq = 0; // order of adding: rows stay sorted by it
        bool receive = false;
        bool ended = false;
        bool dirty = false; // progress not yet shown
        RowAction action = ACTION_CANCEL;
        int percent = 0;
        std::uint64_t size = 0;
        QString name;
        QString status;
        QString folder;
        QString saved_path;
        QString digest; // SHA-256 in hex, once a confirmed file has ended
        // The speed for the progress tooltip, while the row runs.
        std::optional<TransferRate> rate;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::int64_t offered_ms = -1; // when Accept appeared, on monotonic_ms()
    };

    explicit TransfersModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Appends a row; the view hears of it on the next turn of the event loop (at the frame's
    // end), or at publish().
    Row &append(int id, bool receive, const QString &name, std::uint64_t size,
                const QString &folder);
    // The row of `id`, or null.
    Row *find(int id);
    const Row *find(int id) const;
    // The index of `id`'s row in the model, or -1. Rows not yet published count too.
    int row_of(int id) const;
    const Row &at(int row) const { return rows[std::size_t(row)]; }
    // Shows `id`'s changed row: `now` at once (or at the end of a frame that has already shown
    // one), else with the next progress round (100 ms).
    void changed(int id, bool now);
    // Shows now what waits for the end of the frame.
    void show_changes();
    // The shortest time between two repaints of the view for rows that changed.
    static constexpr int FRAME_MS = 40;
    // Shows one column of every row again (the few rows on screen are repainted).
    void column_changed(int column);
    // Tells the view of every appended row now.
    void publish();
    // Removes the ended rows; returns how many went.
    int remove_ended();
    int ended_count() const { return ended_rows; }
    void row_ended(Row &row);
    // An ended row runs again (a send that goes on where it stopped): as new, but in place.
    void row_restarted(Row &row);

    // Whether an offer's Accept takes a click yet.
    static bool offer_ready(const Row &row, std::int64_t now_ms);

signals:
    // Rows were appended to the view (after publish).
    void rows_published();

private:
    void flush_progress();
    void flush_frame();
    void emit_row(int row, int first_column, int last_column);

    std::vector<Row> rows;
    std::unordered_map<int, std::uint64_t> seq_of; // transfer id -> Row::seq
    std::uint64_t next_seq = 0;
    int published = 0; // rows the view knows of: rows[0, published)
    int ended_rows = 0;
    std::vector<int> dirty_ids; // rows whose progress waits for the next round
    QTimer publish_timer;
    QTimer progress_timer;
    std::vector<int> frame_ids; // rows changed at once within a frame already shown
    QTimer frame_timer;
    std::int64_t last_shown_ms = -FRAME_MS; // rows published or changed at once, last
};

// Milliseconds on a monotonic clock, shared by the table's rows.
std::int64_t monotonic_ms();
