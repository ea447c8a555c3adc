#pragma once

// Loopback stand-ins for an address that never answers and for a window that must stay live.

#include <algorithm>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "net/socket_layer.h"

// A loopback port whose connection attempts are never answered: it listens with a backlog
// that is already full, and Linux drops the handshakes beyond it instead of refusing them.
// ok() is false where the system refuses them instead (then skip).
class SilentPort {
public:
    SilentPort()
    {
        try {
            listener = net::Socket::tcp();
            listener.bind(0, true);
            listener.listen(0);
            number = listener.local_port();
            for (int filled = 0; filled < 4 && !silent; ++filled) {
                try {
                    fillers.push_back(net::tcp_connect("127.0.0.1", number, 500));
                } catch (const net::NetError &e) {
                    silent = e.kind() == net::ErrorKind::Timeout;
                    break;
                }
            }
        } catch (const net::NetError &) {
            silent = false;
        }
    }

    bool ok() const { return silent; }
    int port() const { return number; }

private:
    net::Socket listener;
    std::vector<net::Socket> fillers;
    int number = 0;
    bool silent = false;
};

// The longest gap between two ticks of a 10 ms timer on the GUI thread while it lives.
class GapMeter : public QObject {
public:
    GapMeter()
    {
        since_tick.start();
        connect(&timer, &QTimer::timeout, this,
                [this] { longest_gap = std::max(longest_gap, since_tick.restart()); });
        timer.start(10);
    }
    qint64 longest() const { return std::max(longest_gap, since_tick.elapsed()); }

private:
    QTimer timer;
    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
};
