#pragma once

#include <QCoreApplication>
#include <QSignalSpy>
#include <QString>

#include "transfer/file_transfer_manager.h"

// How a send worker ended: "complete", its error text, or "still running" after 20 s.
// `errors` spies on its transfer_error signal.
inline QString worker_ending(FileTransferManager *worker, QSignalSpy &errors)
{
    if (!worker->wait(20000))
        return QStringLiteral("still running");
    QCoreApplication::processEvents();
    return errors.isEmpty() ? QStringLiteral("complete") : errors.at(0).at(0).toString();
}
