#pragma once

#include <algorithm>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Measures how long the GUI thread's event loop was unable to serve a 10 ms timer: the
// longest gap between two ticks since the last reset.
class StallMeter : public QObject {
    Q_OBJECT
public:
    explicit StallMeter(QObject *parent = nullptr);

    void reset();
    // A gap still open (the loop has not ticked since) counts too.
    qint64 longest_gap_ms() const { return std::max(longest_gap, since_tick.elapsed()); }

private:
    void tick();

    QTimer timer;
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
};
