#include "transfer/accept_all.h"

#include <algorithm>

#include "common/tunables.h"
#include "transfer/receive_slot.h"

AcceptAll::AcceptAll(const ReceiveSlot &slot, QObject *parent) : QObject(parent), slot(slot)
{
    connect(&poll, &QTimer::timeout, this, &AcceptAll::check);
}

void AcceptAll::turn_on()
{
    is_on = true;
    quiet.start();
    // A few looks per gap are enough: the gap is long beside the sender's step between files.
    poll.start(std::max(20, tunables::accept_all_gap_ms.load() / 5));
}

void AcceptAll::turn_off()
{
    is_on = false;
    poll.stop();
}

void AcceptAll::file_offered()
{
    if (is_on)
        quiet.start();
}

void AcceptAll::check()
{
    if (!is_on)
        return;
    // A file still coming in, or still being written, is part of the run.
    if (slot.receiving() || !slot.settled()) {
        quiet.start();
        return;
    }
    if (quiet.elapsed() < tunables::accept_all_gap_ms)
        return;
    turn_off();
    emit ended();
}
