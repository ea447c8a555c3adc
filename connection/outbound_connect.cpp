/*
 * Runs one blocking connect on a thread of its own and leaves a socket or an error in the members.
 */
#include "connection/outbound_connect.h"

#include <exception>

OutboundConnect::OutboundConnect(const std::string &host, long long port, int timeout_ms,
                                 QObject *parent)
    : QThread(parent), host(host), port(port), timeout_ms(timeout_ms)
{
}

OutboundConnect::~OutboundConnect()
{
    // The flag comes before the wait, which could otherwise last for the whole time-out.
    abandon();
    wait();
}

void OutboundConnect::abandon()
{
    abandoned = true;
}

void OutboundConnect::run()
{
    try {
        net::Socket connected_sock = net::tcp_connect(host, port, timeout_ms, &abandoned);
        connected_sock.set_timeout_ms(0);
        if (!abandoned)
            sock = std::move(connected_sock);
    } catch (const net::NetError &e) {
        failed_in_net = true;
        kind = e.kind();
        error = e.what();
    } catch (const std::exception &e) {
        error = e.what();
    }
}
