#pragma once

#include <QString>

#include "transfer/transfer_session.h"

class TransfersTable;

// The answers to a file held by "Ask before receiving files": the user's Accept or Decline,
// or the sender giving up first, and how each ends the file's row. The hold itself is the
// session's.
namespace held_file {

enum class Ending {
    Declined,          // the user's own Decline
    WithdrawnBySender, // the sender gave up before anyone answered
    ConnectionEnded,   // the connection went while the file was held
};

// The row's last words for each ending.
QString ending_text(Ending ending);

// The user accepts: the file is created and acknowledged like any other, and the row has its
// Cancel back. A transfer_id of -1 in the result: no longer held (its sender moved on).
TransferSession::Start accept(TransferSession &session, TransfersTable &table, int transfer_id,
                              const QString &folder);
// The user declines: the sender is told, and the row ends "Declined".
void decline(TransferSession &session, TransfersTable &table, int transfer_id);
// The hold has ended without an answer.
void end(TransfersTable &table, int transfer_id, Ending ending);

} // namespace held_file
