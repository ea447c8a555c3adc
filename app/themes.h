#pragma once

#include <QString>

// The window-wide style sheets of the two themes and the Disconnect button's own sheets.
QString window_style_sheet(bool dark);
QString disconnect_style_sheet(bool dark);
