#pragma once

#include <atomic>
#include <string>

// The Diagnostics tab's two test connections. Qt-free: each blocks the calling thread for at
// most its time-out per step and reports how it ended.
namespace diag {

constexpr int SELF_TEST_TIMEOUT_MS = 3000;
constexpr int REACH_TEST_TIMEOUT_MS = 5000;

enum class TestOutcome { Pass, Refused, Timeout, Failed };

struct TestResult {
    TestOutcome outcome = TestOutcome::Pass;
    std::string message; // the system's text; empty on a pass
};

// Connects to 127.0.0.1:port and closes without sending a byte. Our own listen server's
// probe filter then drops the connection as an empty probe: a byte would make it take the
// test for a new peer and replace the live connection with it.
TestResult self_test_connection(long long port, int timeout_ms = SELF_TEST_TIMEOUT_MS,
                                const std::atomic<bool> *abandon = nullptr);

// Connects to host:port (dotted address or a name) and closes at once without sending, so
// that a peer running this program drops it as a probe and keeps its own connection.
TestResult reach_test_connection(const std::string &host, long long port,
                                 int timeout_ms = REACH_TEST_TIMEOUT_MS,
                                 const std::atomic<bool> *abandon = nullptr);

} // namespace diag
