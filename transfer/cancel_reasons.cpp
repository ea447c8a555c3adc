/*
 * Chooses the row text for a peer's cancel code, with one function for each side of the transfer.
 * A code that does not fit the side falls through to that side's plain cancel text, so the result
 * is never empty.
 */
#include "transfer/cancel_reasons.h"

namespace cancel_reasons {

using extension::CancelReason;

QString receiver_stopped(CancelReason reason, bool before_ack)
{
    // There is no default case: a value that matches no enumerator skips the switch and gets the
    // plain text below it.
    switch (reason) {
    case CancelReason::User:
        break;
    case CancelReason::FolderMissing:
        return QStringLiteral("the receiver's download folder is missing");
    case CancelReason::NoSpace:
        return QStringLiteral("not enough space on the receiver's disk");
    case CancelReason::WriteFailed:
        return QStringLiteral("the receiver could not write the file");
    case CancelReason::CannotCreate:
        return QStringLiteral("the receiver could not create the file");
    case CancelReason::PrefixMismatch:
        return QStringLiteral("the receiver's partial copy is not this file's beginning");
    case CancelReason::ReadFailed:
        // A sender's reason, never a receiver's: read as a plain cancel.
        break;
    case CancelReason::BadResume:
        return QStringLiteral("the receiver asked to resume beyond the file's end");
    case CancelReason::NoAnswer:
        return QStringLiteral("the receiver did not answer in time");
    }
    // A User cancel gives "Declined by receiver" when before_ack is true and "Cancelled by
    // receiver" when it is false.
    return before_ack ? QStringLiteral("Declined by receiver")
                      : QStringLiteral("Cancelled by receiver");
}

QString sender_stopped(CancelReason reason)
{
    if (reason == CancelReason::ReadFailed)
        return QStringLiteral("the sender could not read its file to the end");
    return QStringLiteral("Cancelled by sender");
}

} // namespace cancel_reasons
