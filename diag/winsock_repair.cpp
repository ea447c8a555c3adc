#include "diag/diagnostics_tab.h"

#include <exception>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QStringList>

#include "diag/system_commands.h"
#include "ui/ui_hooks.h"

#ifdef _WIN32
namespace {

// Resets the Winsock catalogue with administrator rights and offers the reboot it needs.
void run_repair(QLabel *result, QWidget *parent)
{
    // By full path: a bare name would be looked up in the current folder first.
    const QString netsh = diag::system_command_path(QStringLiteral("netsh"));
    if (netsh.isEmpty())
        throw std::runtime_error("the system folder cannot be found");
    // ShellExecuteW returns once the user has answered the elevation prompt.
    const auto launched = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"runas", reinterpret_cast<LPCWSTR>(netsh.utf16()),
                        L"winsock reset", nullptr, SW_SHOWNORMAL));
    if (launched <= 32) {
        result->setText(QStringLiteral("❌ Failed to launch elevated command (code %1). Try "
                                       "manually: open PowerShell as Admin and run: netsh winsock "
                                       "reset")
                            .arg(static_cast<long long>(launched)));
        return;
    }

    const QMessageBox::StandardButton answer = ui_hooks::question(
        parent, QStringLiteral("Winsock Reset"),
        QStringLiteral("Winsock reset command sent.\n\nYou MUST reboot for the fix to take "
                       "effect.\n\nReboot now?"));
    if (answer != QMessageBox::Yes) {
        result->setText(QStringLiteral("✅ Winsock reset complete — remember to reboot before "
                                       "retrying the connection."));
        return;
    }

    // QProcess would also search the program's own folder first.
    const QString shutdown_exe = diag::system_command_path(QStringLiteral("shutdown"));
    QProcess shutdown;
    shutdown.start(shutdown_exe, {QStringLiteral("/r"), QStringLiteral("/t"), QStringLiteral("10"),
                                  QStringLiteral("/c"),
                                  QStringLiteral("Rebooting to complete Winsock repair...")});
    if (!shutdown.waitForStarted())
        throw std::runtime_error(shutdown.errorString().toStdString());
    shutdown.waitForFinished(-1);
    result->setText(QStringLiteral("Rebooting in 10 seconds... Save your work!"));
}

} // namespace
#endif

void DiagnosticsTab::repair_winsock()
{
#ifdef _WIN32
    _winsock_result->setText(QStringLiteral("Running repair — a UAC prompt will appear..."));
    QApplication::processEvents();
    try {
        // The question box belongs to the main window, the tab's top level.
        run_repair(_winsock_result, window());
    } catch (const std::exception &error) {
        _winsock_result->setText(QStringLiteral("❌ Error: %1\nRun manually as Admin: netsh winsock "
                                                "reset")
                                     .arg(QString::fromUtf8(error.what())));
    }
#else
    _winsock_result->setText(QStringLiteral("This is Windows-only."));
#endif
}
