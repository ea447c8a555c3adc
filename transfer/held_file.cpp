/*
 * Passes the user's answer to the session first and changes the table row only if the session went
 * along with it.
 */
#include "transfer/held_file.h"

#include "transfer/transfers_table.h"

namespace held_file {

QString ending_text(Ending ending)
{
    switch (ending) {
    case Ending::Declined:
        return QStringLiteral("Declined");
    case Ending::WithdrawnBySender:
        return QStringLiteral("Withdrawn by sender (no answer in time)");
    // Leaves the switch for the return below, which also serves any value outside the enum.
    case Ending::ConnectionEnded:
        break;
    }
    return QStringLiteral("Failed: Not connected");
}

TransferSession::Start accept(TransferSession &session, TransfersTable &table, int transfer_id,
                              const QString &folder)
{
    const TransferSession::Start start = session.accept(transfer_id, folder);
    // A negative id leaves the row untouched; the caller learns of it from the returned Start.
    if (start.transfer_id < 0)
        return start;
    table.answered(transfer_id);
    table.update_progress(transfer_id, 0, 0, QStringLiteral("Starting..."));
    return start;
}

void decline(TransferSession &session, TransfersTable &table, int transfer_id)
{
    // On false the row keeps the words it has.
    if (session.decline(transfer_id))
        end(table, transfer_id, Ending::Declined);
}

void end(TransfersTable &table, int transfer_id, Ending ending)
{
    table.end_with(transfer_id, ending_text(ending));
}

} // namespace held_file
