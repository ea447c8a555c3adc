#include "app/identity.h"

#include <QApplication>

#include "app/app_constants.h"
#include "app/app_version.h"

void set_application_identity(QApplication &app)
{
    app.setApplicationName(APP_NAME);
    app.setOrganizationName(ORG_NAME);
    app.setApplicationVersion(APP_VERSION);
    // Wayland finds the window's icon and name through the installed desktop entry.
    QGuiApplication::setDesktopFileName(APP_DESKTOP_ID);
}
