#pragma once

#include <atomic>
#include <functional>

#include <QThread>

#include "diag/check_connections.h"

// One test connection of the Diagnostics tab on a thread of its own, so that the window stays
// live while it waits. The result is read once the thread has finished.
class ConnectionCheck : public QThread {
    Q_OBJECT
public:
    using Check = std::function<diag::TestResult(const std::atomic<bool> *abandon)>;

    explicit ConnectionCheck(Check check, QObject *parent = nullptr);
    // Abandons a check still running and waits for its thread (at most about 50 ms, or as
    // long as a name look-up that is under way takes).
    ~ConnectionCheck() override;

    // Ends the check soon; its result is then of no interest.
    void abandon();
    // How the check ended; valid once the thread has finished.
    const diag::TestResult &result() const { return outcome; }

protected:
    void run() override;

private:
    Check check;
    std::atomic<bool> abandoned{false};
    diag::TestResult outcome;
};
