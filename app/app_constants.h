#pragma once

#include <QString>

inline const QString APP_NAME = QStringLiteral("Quillmoor");
inline const QString ORG_NAME = QStringLiteral("Ravelstone");
inline const QString APP_USER_MODEL_ID = QStringLiteral("Ravelstone.Quillmoor.1");
// Desktop entry and icon name (com.ravelstone.Quillmoor.desktop, hicolor icons, metainfo).
inline const QString APP_DESKTOP_ID = QStringLiteral("com.ravelstone.Quillmoor");
