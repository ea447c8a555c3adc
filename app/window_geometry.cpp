#include "app/window_geometry.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

// What must show of a window for the user to reach its title bar and drag it back.
constexpr int REACHABLE_WIDTH = 100;
constexpr int REACHABLE_HEIGHT = 40;
// Room left above the client area for the title bar that the system draws around it; its
// real height is known only once the window is shown.
constexpr int TITLE_BAR_ROOM = 32;

int fitted_start(int wanted, int size, int first, int span)
{
    if (size >= span)
        return first;
    return std::clamp(wanted, first, first + span - size);
}

QRect client_area(const QRect &available)
{
    // Never shrunk so far that nothing would be left; a tiny screen gets the whole area.
    if (available.height() <= 2 * TITLE_BAR_ROOM)
        return available;
    return available.adjusted(0, TITLE_BAR_ROOM, 0, 0);
}

QList<QRect> available_areas()
{
    QList<QRect> areas;
    for (const QScreen *screen : QGuiApplication::screens())
        areas << screen->availableGeometry();
    return areas;
}

} // namespace

QRect fit_into(const QRect &wanted, const QSize &minimum, const QRect &available)
{
    if (available.isEmpty() || available.contains(wanted))
        return wanted;
    const QSize size = wanted.size().boundedTo(available.size()).expandedTo(minimum);
    return QRect(fitted_start(wanted.x(), size.width(), available.x(), available.width()),
                 fitted_start(wanted.y(), size.height(), available.y(), available.height()),
                 size.width(), size.height());
}

bool reachable_on(const QRect &window, const QList<QRect> &available)
{
    return std::any_of(available.begin(), available.end(), [&window](const QRect &area) {
        const QRect seen = area.intersected(window);
        return seen.width() >= std::min(REACHABLE_WIDTH, window.width()) &&
               seen.height() >= std::min(REACHABLE_HEIGHT, window.height());
    });
}

QRect first_window_geometry(const QRect &wanted, const QSize &minimum)
{
    const QScreen *screen = QGuiApplication::screenAt(wanted.topLeft());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return wanted;
    return fit_into(wanted, minimum, client_area(screen->availableGeometry()));
}

void keep_on_screen(QWidget &window, const QSize &minimum)
{
    const QList<QRect> areas = available_areas();
    if (areas.isEmpty() || reachable_on(window.geometry(), areas))
        return;
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary)
        return;
    const QRect area = client_area(primary->availableGeometry());
    const QRect placed = fit_into(QRect(area.topLeft(), window.size()), minimum, area);
    window.setGeometry(placed);
}
