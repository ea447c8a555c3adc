#pragma once

#include <QList>
#include <QRect>
#include <QSize>

class QWidget;

// Where the main window goes on the screens there are.

// `wanted` where it lies inside `available`; otherwise the size shrunk to `available` (never
// below `minimum`) and the position moved just far enough to bring it inside, or to the
// area's top-left corner where even the minimum does not fit.
QRect fit_into(const QRect &wanted, const QSize &minimum, const QRect &available);

// True when enough of `window` lies in one of the `available` areas to be seen and dragged.
bool reachable_on(const QRect &window, const QList<QRect> &available);

// The first start's geometry: `wanted` fitted into the available area (without taskbars and
// docks) of the screen at its top-left corner, or of the primary screen.
QRect first_window_geometry(const QRect &wanted, const QSize &minimum);

// A window whose restored geometry lies off every present screen (a monitor since removed)
// is moved back onto the primary screen's available area, at least `minimum` in size.
void keep_on_screen(QWidget &window, const QSize &minimum);
