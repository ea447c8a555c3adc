#pragma once

#include <QString>

// What is wrong with the download folder, in words that name it and say what to do:
// "download folder /home/ann/Downloads does not exist - choose another". Empty when it is a
// folder. The program never creates it: a missing folder is the user's to choose again.
QString download_folder_problem(const QString &folder);
