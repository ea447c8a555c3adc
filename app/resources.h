#pragma once

#include <optional>

#include <QIcon>
#include <QString>

// The folder of the optional resource files. Unpackaged it is the current working directory.
// A packaged build is recognised by a "resources" folder that holds a ".packaged" marker file,
// beside the executable (portable and Windows layouts) or in ../share/quillmoor/ relative to it
// (installed Unix layout); that folder is then the resource directory.
QString resource_directory();

// The resource directory joined with relative_path; no existence check.
QString resource_path(const QString &relative_path);

// "icon.ico", else "splash.png", whichever exists first; nothing when neither exists.
std::optional<QIcon> load_app_icon();
