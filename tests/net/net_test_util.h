#pragma once

#include <cstddef>
#include <string>

#include <QCoreApplication>
#include <QTest>

#include "net/socket_layer.h"
#include "support/test_env.h"

// Two ends of one real loopback TCP connection.
struct LoopbackPair {
    net::Socket client; // made by tcp_connect
    net::Socket server; // accepted
};
LoopbackPair make_loopback_pair();

// Bytes written as hex pairs ("01 00 ff"); blanks are ignored.
std::string from_hex(const char *hex);

// Reads exactly n bytes from a raw socket (its own time-out applies).
std::string read_exact(net::Socket &sock, std::size_t n);
// Closes with SO_LINGER 0, so that the peer sees a reset instead of an end of stream.
void close_with_reset(net::Socket &sock);
// Bytes received on the socket that nobody has read yet.
std::size_t bytes_waiting(const net::Socket &sock);
// The local port of a socket.
int local_port(const net::Socket &sock);

// For tests without widgets: an event loop for queued signals, the environment isolated first.
#define QUILLMOOR_CORE_TEST_MAIN(TestObject)                                                       \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        isolate_test_environment();                                                                \
        QCoreApplication app(argc, argv);                                                          \
        TestObject tc;                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
