#pragma once

#include <QString>

#include "diag/check_connections.h"

// What the Diagnostics tab shows for the outcome of its test connections.

QString self_test_text(const diag::TestResult &result, long long port);
QString reach_test_text(const diag::TestResult &result, const QString &peer_ip, long long port);
