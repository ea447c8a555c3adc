#pragma once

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
    qint64 longest_gap_ms() const { return longest_gap; }

private:
    void tick();

    QTimer timer;
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
};
