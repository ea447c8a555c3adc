/*
 * Tries a TCP connection, closes it without sending anything, and turns the result or the
 * exception into a TestResult, so that callers get failures as values.
 */
#include "diag/check_connections.h"

#include <exception>

#include "net/socket_layer.h"

namespace diag {

namespace {

TestResult failure(const net::NetError &error)
{
    switch (error.kind()) {
    case net::ErrorKind::Refused:
        return {TestOutcome::Refused, error.what()};
    case net::ErrorKind::Timeout:
        return {TestOutcome::Timeout, error.what()};
    default:
        return {TestOutcome::Failed, error.what()};
    }
}

} // namespace

TestResult self_test_connection(long long port, int timeout_ms, const std::atomic<bool> *abandon)
{
    // The numeric loopback address needs no name lookup and keeps the test on this machine.
    return reach_test_connection("127.0.0.1", port, timeout_ms, abandon);
}

TestResult reach_test_connection(const std::string &host, long long port, int timeout_ms,
                                 const std::atomic<bool> *abandon)
{
    try {
        net::Socket sock = net::tcp_connect(host, port, timeout_ms, abandon);
        sock.close();
        // The default result is a pass with an empty message.
        return {};
    } catch (const net::NetError &error) {
        return failure(error);
    } catch (const std::exception &error) {
        // Carries no error kind to sort by, so it counts as Failed.
        return {TestOutcome::Failed, error.what()};
    }
}

} // namespace diag
