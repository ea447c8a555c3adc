#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include "net/direct_socket.h"
#include "tools/stall_meter.h"

class Quillmoor;

// Scripts one Quillmoor window from commands on standard input and reports what the window
// shows as "@ " event lines on standard output (the command set is described in
// quillmoor_peer.cpp).
class PeerDriver : public QObject {
    Q_OBJECT
public:
    PeerDriver();
    ~PeerDriver() override;

    // Replaces the window's dialogs and address discovery; call before the window exists.
    void install_hooks();
    // Starts watching the window and reading commands.
    void attach(Quillmoor &window);

private:
    void read_stdin();
    // A piece of standard input; empty at its end.
    void take_input(const QByteArray &piece);
    void run_queued();
    void run_command(const QString &line);
    void send(const QString &path);
    void chat(const QString &text);
    void watch_chat();
    void connect_to(const QString &host, const QString &port);
    // "Run Self-Test" and "Test Peer Port"; their results as events once shown.
    void self_test();
    void reach_test(const QString &host, const QString &port);
    // Holds the commands that follow until `sender` emits `signal` once, then runs `done`.
    template <typename Sender, typename Signal, typename Done>
    void wait_for(Sender *sender, Signal signal, Done done)
    {
        waiting = true;
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(
            sender, signal, this,
            [this, connection, done] {
                disconnect(*connection);
                done();
                waiting = false;
                run_queued();
            },
            Qt::QueuedConnection);
    }
    void quit();

    void poll();
    void watch_connection();
    void watch_rows(int first, int last);
    void report_row(int row);
    void event(const QString &text);

    Quillmoor *window = nullptr;
    StallMeter stall;
    QTimer poll_timer;
    std::unique_ptr<QSocketNotifier> stdin_notifier;
    // What the standard input thread (Windows) hands its pieces to; emptied when the driver
    // goes, so that a read that ends after that has nobody to call.
    struct InputTarget {
        std::mutex lock;
        PeerDriver *driver = nullptr;
    };
    std::shared_ptr<InputTarget> input_target = std::make_shared<InputTarget>();
    QByteArray stdin_buffer;
    std::deque<QString> commands;
    bool running_command = false;
    bool waiting = false;
    bool quitting = false;

    bool ready_reported = false;
    bool server_error_reported = false;
    std::weak_ptr<DirectSocket> seen_socket;
    bool seen_connected = false;

    int chat_blocks_seen = 0;
    QString chosen_path;
    QString last_message;
    std::map<int, QElapsedTimer> row_clocks;
    std::set<int> reported_rows;
};
