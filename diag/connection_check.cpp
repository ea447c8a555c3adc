/*
 * Runs the given check on its own thread; the destructor waits, so run() cannot outlive the
 * members it uses.
 */
#include "diag/connection_check.h"

#include <utility>

ConnectionCheck::ConnectionCheck(Check check_, QObject *parent)
    : QThread(parent), check(std::move(check_))
{
}

ConnectionCheck::~ConnectionCheck()
{
    abandon();
    wait();
}

void ConnectionCheck::abandon()
{
    abandoned = true;
}

void ConnectionCheck::run()
{
    outcome = check(&abandoned);
}
