#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <QGroupBox>
#include <QString>

#include "transfer/transfer_rate.h"

class QMenu;
class QPushButton;
class QTableWidget;

// The "Transfers" group: one row per transfer, sent or received, with its progress, status
// and Cancel button. Rows are found by transfer id. A row that has ended can be cleared away;
// a running or queued one stays. The view follows new and starting rows until the user
// scrolls away from the end.
class TransfersTable : public QGroupBox {
    Q_OBJECT
public:
    explicit TransfersTable(QWidget *parent = nullptr);

    // A Receive row keeps `folder`, the folder its file is written to, for a double-click.
    void add(int transfer_id, const QString &direction, const QString &filename, std::uint64_t size,
             const QString &folder = QString());
    // A send that waits in the queue: "Queued", with its Cancel button.
    void add_queued(int transfer_id, const QString &filename, std::uint64_t size);
    // A queued send begins: "Waiting for ACK...", scrolled into view.
    void mark_started(int transfer_id);
    // Where a received file was created; its tooltip says so when the name differs.
    void set_saved_path(int transfer_id, const QString &path);
    // A received file waits for the user's answer: Accept and Decline in the row.
    void ask(int transfer_id);
    // The answer is given (or no longer possible): the row's Cancel button is back.
    void answered(int transfer_id);

    void update_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                         const QString &status = QString());
    // "Receiving 1.00 MB / 2.00 MB" or "Sending ...": the size the row was added with, where
    // it is still running, else `total`.
    void show_progress(int transfer_id, const QString &verb, std::uint64_t done,
                       std::uint64_t total);
    void complete(int transfer_id, bool success, const QString &message = QString());
    // "Cancelled". `final`: nothing more will be reported for the row (a send's worker still
    // reports its end, and only then has the row ended).
    void mark_cancelled(int transfer_id, bool final = true);
    // An ending of the row's own words ("Declined", "Cancelled"): final.
    void end_with(int transfer_id, const QString &status);

    // Removes every row that has ended; running and queued rows stay.
    void clear_finished();

    bool has_row(int transfer_id) const;
    // The table row of a transfer, or -1.
    int row_of(int transfer_id) const;
    bool finished(int transfer_id) const { return ended.count(transfer_id) != 0; }
    QTableWidget *table() const { return view; }
    QPushButton *clear_finished_button() const { return clear_button; }
    // The context menu for a table row (-1: none), as right-clicking it shows.
    QMenu *context_menu(int row);

signals:
    void cancel_clicked(int transfer_id);
    void accept_clicked(int transfer_id);
    void decline_clicked(int transfer_id);
    // Something could not be opened: a line for the status.
    void open_failed(const QString &text);

private:
    // A row that stopped: no speed or time left any more.
    void end_rate(int transfer_id);
    void set_status(int row, const QString &text);
    void set_progress(int row, int percent);
    void set_cancel_button(int transfer_id, int row, bool enabled);
    void reveal(int row);
    void rebuild_rows();
    void open_path(const QString &path);

    QTableWidget *view;
    QPushButton *clear_button;
    std::map<int, int> rows;
    std::map<int, std::uint64_t> sizes; // rows still running
    std::map<int, TransferRate> rates;  // rows still running
    std::set<int> ended;                // rows that have ended: cleared by "Clear finished"
    bool follow = true;                 // false once the user scrolled away from the end
};
