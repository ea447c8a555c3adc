/*
 * Helpers for socket tests: a connected pair of loopback sockets, bytes from hex text, exact
 * reads, and thin wrappers around socket calls. A failed accept or an early end of stream becomes
 * an exception, so a test cannot go on with half a result.
 */
#include "net_test_util.h"

#include <stdexcept>

LoopbackPair make_loopback_pair()
{
    net::Socket listener = net::Socket::tcp();
    listener.bind(0, true);
    listener.listen(1);
    LoopbackPair pair;
    // The connection completes against the listen backlog, so one thread can connect first and
    // accept afterwards.
    pair.client = net::tcp_connect("127.0.0.1", listener.local_port(), 5000);
    pair.server = listener.accept();
    if (!pair.server.valid())
        throw std::runtime_error("accept failed");
    return pair;
}

std::string from_hex(const char *hex)
{
    std::string bytes;
    std::string digits;
    for (const char *p = hex; *p; ++p) {
        if (*p == ' ')
            continue;
        digits += *p;
        if (digits.size() == 2) {
            bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return bytes;
}

std::string read_exact(net::Socket &sock, std::size_t n)
{
    std::string data(n, '\0');
    std::size_t got = 0;
    // One receive may return fewer bytes than asked for, so reading goes on until n are there.
    // With n of 0 the socket is not touched.
    while (got < n) {
        const std::size_t r = sock.recv_some(&data[got], n - got);
        if (r == 0)
            throw std::runtime_error("end of stream after " + std::to_string(got) + " bytes");
        got += r;
    }
    return data;
}

void close_with_reset(net::Socket &sock)
{
    sock.reset_on_close();
    sock.close();
}

std::size_t bytes_waiting(const net::Socket &sock)
{
    return sock.bytes_waiting();
}

int local_port(const net::Socket &sock)
{
    return sock.local_port();
}
