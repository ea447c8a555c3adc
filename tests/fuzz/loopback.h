#pragma once

#include <utility>

#include "net/socket_layer.h"

// Hands out the two ends of fresh loopback TCP connections from one listening socket.
class LoopbackPairs {
public:
    LoopbackPairs();
    // {connecting end, accepted end}. Throws net::NetError.
    std::pair<net::Socket, net::Socket> make();

private:
    net::Socket listener;
    int port = 0;
};
