#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "transfer/send_queue.h"

// What the user chose for sending ("Browse...", "Browse Folder..." or a drop) turned into the
// queue's choices: a file as it is, a folder as every file in it (folder_files), and what
// cannot be sent left out in words.
struct SendChoice {
    std::vector<SendQueue::Choice> choices;
    // The status line about the choice, or empty: the folders taken (said once per choice,
    // with how their files arrive) and what was left out.
    QString status;

    QStringList paths() const;
};

SendChoice choose_for_sending(const QStringList &paths);
