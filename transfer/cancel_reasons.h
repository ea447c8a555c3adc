#pragma once

// What a row says when the peer stops a file and names its reason. The texts are this
// program's own, chosen by the reason's code: nothing the peer writes is ever shown.

#include <QString>

#include "net/extension_packet.h"

namespace cancel_reasons {

// The sender's row when the receiver stops or refuses its file ("Failed: " comes before it).
// `before_ack`: the file was refused before its acknowledgement.
QString receiver_stopped(extension::CancelReason reason, bool before_ack);

// The receiver's row when the sender stops its file ("Failed: " comes before it).
QString sender_stopped(extension::CancelReason reason);

} // namespace cancel_reasons
