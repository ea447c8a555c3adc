#include "tools/stall_meter.h"

#include <algorithm>

StallMeter::StallMeter(QObject *parent) : QObject(parent)
{
    // A coarse timer may be shifted by up to 5 % to batch wake-ups; the gap has to be the
    // loop's own delay.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &StallMeter::tick);
    timer.start();
    since_tick.start();
}

void StallMeter::reset()
{
    longest_gap = 0;
    since_tick.restart();
}

void StallMeter::tick()
{
    longest_gap = std::max(longest_gap, since_tick.restart());
}
