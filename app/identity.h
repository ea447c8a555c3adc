#pragma once

class QApplication;

// Names the application for Qt, the settings store and the desktop: application and
// organisation name, version, and the desktop entry that Wayland takes its icon from.
void set_application_identity(QApplication &app);
