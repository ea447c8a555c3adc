#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QGroupBox>
#include <QString>

#include "transfer/transfer_rate.h"

class QTableWidget;

// The "Transfers" group: one row per transfer, sent or received, with its progress, status
// and Cancel button. Rows are found by transfer id.
class TransfersTable : public QGroupBox {
    Q_OBJECT
public:
    explicit TransfersTable(QWidget *parent = nullptr);

    // A Receive row keeps `folder`, the folder its file is written to, for a double-click.
    void add(int transfer_id, const QString &direction, const QString &filename, std::uint64_t size,
             const QString &folder = QString());
    void update_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                         const QString &status = QString());
    // "Receiving 1.00 MB / 2.00 MB" or "Sending ...": the size the row was added with, where
    // it is still running, else `total`.
    void show_progress(int transfer_id, const QString &verb, std::uint64_t done,
                       std::uint64_t total);
    void complete(int transfer_id, bool success, const QString &message = QString());
    void mark_cancelled(int transfer_id);

    bool has_row(int transfer_id) const;
    // The table row of a transfer, or -1.
    int row_of(int transfer_id) const;
    QTableWidget *table() const { return view; }

signals:
    void cancel_clicked(int transfer_id);

private:
    // A row that stopped: no speed or time left any more.
    void end_rate(int transfer_id);

    QTableWidget *view;
    std::map<int, int> rows;
    std::map<int, std::uint64_t> sizes; // rows still running
    std::map<int, TransferRate> rates;  // rows still running
};
