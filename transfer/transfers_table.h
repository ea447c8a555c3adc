#pragma once

#include <cstdint>
#include <map>
#include <set>

#include <QGroupBox>
#include <QString>

#include "transfer/queue_summary.h"
#include "transfer/transfers_delegate.h"
#include "transfer/transfers_model.h"

class QMenu;
class QPushButton;
class QTableView;
class QTimer;

// The "Transfers" group: one row per transfer, sent or received, with its progress, status
// and action (Cancel, or Accept and Decline). Rows are found by transfer id. A row that has
// ended can be cleared away; a running or queued one stays. The view follows new and starting
// rows until the user scrolls away from the end, and not while the pointer rests on it.
// The rows are a TransfersModel painted by a TransfersDelegate: no widget per row. The
// keyboard reaches a row's actions from the table: the arrow keys choose the row, Space or
// Enter does its first action, the context menu (also the Menu key) offers all of them.
class TransfersTable : public QGroupBox {
    Q_OBJECT
public:
    explicit TransfersTable(QWidget *parent = nullptr);

    // A Receive row keeps `folder`, the folder its file is written to, for a double-click.
    void add(int transfer_id, const QString &direction, const QString &filename, std::uint64_t size,
             const QString &folder = QString());
    // A send that waits in the queue: "Queued", with its Cancel button.
    // A row that exists already (a send going on where it stopped) becomes "Queued" again.
    void add_queued(int transfer_id, const QString &filename, std::uint64_t size);
    // A queued send begins: "Waiting for ACK...", scrolled into view.
    void mark_started(int transfer_id);
    // Where a received file was created; its tooltip says so when the name differs.
    void set_saved_path(int transfer_id, const QString &path);
    // A received file waits for the user's answer: Accept and Decline in the row.
    void ask(int transfer_id);
    // The answer is given (or no longer possible): the row's Cancel button is back.
    void answered(int transfer_id);
    // The rows that wait for the user's answer, oldest first.
    std::set<int> waiting() const { return waiting_ids; }

    void update_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                         const QString &status = QString());
    // "Receiving 1.00 MB / 2.00 MB" or "Sending ...": the size the row was added with, where
    // it is still running, else `total`.
    void show_progress(int transfer_id, const QString &verb, std::uint64_t done,
                       std::uint64_t total);
    void complete(int transfer_id, bool success, const QString &message = QString());
    // A file sent whole that waits for the receiver's confirmation: `status`, no action.
    void mark_sent(int transfer_id, const QString &status);
    // A success in the row's own words ("Delivered"), at 100 %.
    void deliver(int transfer_id, const QString &status);
    // The file's SHA-256 (hex), shown in the status's tooltip.
    void set_digest(int transfer_id, const QString &digest);
    // "Cancelled". `final`: nothing more will be reported for the row (a send's worker still
    // reports its end, and only then has the row ended).
    void mark_cancelled(int transfer_id, bool final = true);
    // An ending of the row's own words ("Declined", "Cancelled"): final.
    void end_with(int transfer_id, const QString &status);
    // A send that has ended without its end offers "Retry" (on: true), or no longer does.
    void offer_retry(int transfer_id, bool on = true);

    // Removes every row that has ended; running and queued rows stay.
    void clear_finished();

    bool has_row(int transfer_id) const;
    // The table row of a transfer, or -1.
    int row_of(int transfer_id) const;
    bool finished(int transfer_id) const;
    // The view, with every row added so far in it.
    QTableView *table() const;
    // The rows, every row added so far published to the view.
    TransfersModel *model() const;
    QPushButton *clear_finished_button() const { return clear_button; }
    // The context menu for a table row (-1: none), as right-clicking it or the Menu key shows.
    QMenu *context_menu(int row);

signals:
    void cancel_clicked(int transfer_id);
    void accept_clicked(int transfer_id);
    void decline_clicked(int transfer_id);
    // "Accept all" from a waiting row's context menu.
    void accept_all_clicked(int transfer_id);
    // How many rows wait for the user's answer, whenever that number changes.
    void waiting_changed(int count);
    void retry_clicked(int transfer_id);
    // Something could not be opened: a line for the status.
    void open_failed(const QString &text);
    // A row has ended for good: whole (Sent, also for a received file), failed, or
    // cancelled (also declined or withdrawn).
    void row_ended(int transfer_id, QueueSummary::Outcome outcome);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The row ends: no action, no speed or time left any more; shown at once.
    void end_row(int transfer_id, const QString &status, bool final, QueueSummary::Outcome outcome);
    // The row's first action, as Space or Enter does it.
    void primary_action(int row);
    void act(int transfer_id, TransfersDelegate::Button button, bool clicked);
    void reveal(int transfer_id);
    // Brings the followed row into view now, or at the end of the frame when the view has
    // moved within it.
    void follow_soon();
    void follow_now();
    // Repaints the offers whose Accept has begun to take clicks; again while some wait.
    void offers_settled();
    void open_path(const QString &path);
    void set_waiting(int transfer_id, bool now_waiting);

    TransfersModel *rows;
    QTableView *view;
    QPushButton *clear_button;
    std::map<int, std::uint64_t> sizes; // rows still running
    bool follow = true;                 // false once the user scrolled away from the end
    int followed_id = -1;               // the row to bring into view, once the view can be moved
    QTimer *offer_timer;                // one for all offers, however many arrive
    QTimer *follow_timer;               // the view's next move, at most one per frame
    std::int64_t last_follow_ms = -TransfersModel::FRAME_MS;
    std::int64_t last_offer_ms = 0;
    std::set<int> waiting_ids; // rows that offer Accept and Decline
};
