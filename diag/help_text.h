#pragma once

#include <QString>

// The "Common Issues" troubleshooting text, as rich text (HTML).
QString common_issues_html();
