/*
 * Opens real application windows for tests, connects two of them over loopback and closes one
 * while answering its question. The waits run the event loop, so both windows of a pair make
 * progress in the one test thread. A wait that runs out only logs a warning, so callers have to
 * check the outcome themselves.
 */
#include "support/test_windows.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "app/app_constants.h"
#include "common/settings_store.h"
#include "net/server_listener.h"
#include "support/test_env.h"
#include "ui/ui_hooks.h"

std::unique_ptr<Quillmoor> open_test_window(const QString &nickname, const QString &download_dir,
                                            int port)
{
    // Without its own settings, a window reads and writes the user's, which every other test
    // process shares: its port, its nickname and "Ask before receiving" would change under it.
    if (test_home().isEmpty())
        qFatal("open_test_window: the test's environment is not isolated (QUILLMOOR_TEST_MAIN)");
    // Everything is stored and synced before the window is constructed, so that it starts with
    // these values. A port of 0 or below means any free one.
    SettingsStore settings(ORG_NAME, APP_NAME);
    settings.set_server_port(port > 0 ? port : free_tcp_port());
    settings.set_local_nickname(nickname);
    settings.set_download_directory(download_dir);
    settings.sync();
    auto window = std::make_unique<Quillmoor>();
    if (!QTest::qWaitFor([&] { return server_running(*window); }, 10000))
        qWarning("listen server of the test window did not start");
    // Returned even if the server did not start; server_running() tells the two cases apart.
    return window;
}

bool server_running(const Quillmoor &window)
{
    return window.listen_server && window.listen_server->running() &&
           window.listen_server->listening();
}

bool connect_windows(Quillmoor &from, Quillmoor &to)
{
    from.connection_panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
    from.connection_panel->peer_port_input()->setText(QString::number(to.server_port));
    // Sockets alone are not enough: each side must also show the other's nickname, so with Ann
    // connecting to Bob the wait lasts until Ann's chat names Bob and Bob's names Ann.
    const auto connected_now = [&] {
        return from.peer_socket() && to.peer_socket() &&
               from.chat_tab->peer_nickname() == to.chat_tab->local_nickname() &&
               to.chat_tab->peer_nickname() == from.chat_tab->local_nickname();
    };
    from.connect_to_peer();
    const bool connected = QTest::qWaitFor(connected_now, 20000);
    if (!connected)
        qWarning("not connected: %s / %s",
                 qPrintable(from.connection_panel->status_label()->text()),
                 qPrintable(to.connection_panel->status_label()->text()));
    return connected;
}

bool close_answering_yes(Quillmoor &window)
{
    bool asked = false;
    ui_hooks::QuestionFn before = ui_hooks::question_box;
    // The replacement refers to a local variable, so the previous hook has to be back in place
    // before this function returns.
    ui_hooks::question_box = [&asked](QWidget *, const QString &, const QString &) {
        asked = true;
        return QMessageBox::Yes;
    };
    window.close();
    ui_hooks::question_box = before;
    // Tells whether the question came up, not whether the window closed.
    return asked;
}
