#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class ReceiveSlot;

// "Accept all" for "Ask before receiving files": while it is on, every file the peer offers
// is taken as if nobody asked. The wire protocol tells nothing of the sender's queue, so its
// end is read from the stream itself: the sender starts its next file right after the last,
// and once nothing has been received or offered for accept_all_gap_ms the files have stopped
// coming and it turns itself off. The user may turn it off sooner; the connection's end turns
// it off too. GUI thread only.
class AcceptAll : public QObject {
    Q_OBJECT
public:
    explicit AcceptAll(const ReceiveSlot &slot, QObject *parent = nullptr);

    void turn_on();
    // Turned off by the user or the connection's end (no `ended` for this).
    void turn_off();
    bool on() const { return is_on; }
    // The peer has offered a file: its files are still coming.
    void file_offered();

signals:
    // Turned off by itself: the peer's files have stopped coming.
    void ended();

private:
    void check();

    const ReceiveSlot &slot;
    bool is_on = false;
    QElapsedTimer quiet; // since the last sign that files are coming
    QTimer poll;
};
