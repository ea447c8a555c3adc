#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

#include <QApplication>

#include "app/app_constants.h"
#include "app/identity.h"
#include "app/quillmoor.h"
#include "app/resources.h"
#include "app/running_marker.h"
#include "app/splash.h"
#include "app/windows_console.h"
#include "common/tunables.h"
#include "net/socket_closer.h"

int main(int argc, char *argv[])
{
    attach_parent_console();
    mark_program_running();
#ifdef _WIN32
    // Own taskbar identity; a failure changes nothing else.
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(APP_USER_MODEL_ID.utf16()));
#endif

    QApplication app(argc, argv);
    set_application_identity(app);
    if (auto icon = load_app_icon())
        app.setWindowIcon(*icon);

    auto splash = create_splash();
    if (splash) {
        splash->show();
        for (const QString &message : splash_messages()) {
            splash->showMessage(QStringLiteral("\n\n\n\n\n\n\n") + message,
                                Qt::AlignBottom | Qt::AlignCenter, QColor(255, 255, 255));
            app.processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }

    int status = 0;
    {
        Quillmoor window;
        window.show();
        if (splash)
            splash->finish(&window);
        status = app.exec();
    }
    // The last connection is closed in the background once the peer has read our end; the
    // program's exit would reset it and throw our last bytes away.
    net::wait_closed(tunables::close_drain_ms + 500);
    return status;
}
