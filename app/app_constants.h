#pragma once

#include <QString>

inline const QString APP_NAME = QStringLiteral("Quillmoor");
inline const QString ORG_NAME = QStringLiteral("Ravelstone");
inline const QString APP_USER_MODEL_ID = QStringLiteral("Ravelstone.Quillmoor.1");
