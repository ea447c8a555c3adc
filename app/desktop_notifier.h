#pragma once

#include <cstdint>
#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

// The program's voice outside its window: a tray icon whose tooltip tells the state, with a
// menu to show the window or quit, and desktop notifications (the tray's messages: the
// desktop's notification service on Linux, toasts on Windows) for what happened while the
// user looked elsewhere. Where the desktop has no system tray (or under the offscreen
// platform) there is no icon and nothing is shown; `notified` is emitted all the same.
//
// Files received one after another (a queue) are told once, when nothing more has come in
// for arrival_quiet_ms; a file still coming in holds the notice back.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // `window` is shown by the menu and asked whether it is active; `receiving` says whether
    // a file is coming in now.
    DesktopNotifier(QWidget *window, std::function<bool()> receiving, QObject *parent = nullptr);
    ~DesktopNotifier() override;

    // A system tray was found and the icon is shown.
    bool available() const { return tray != nullptr; }
    QSystemTrayIcon *tray_icon() const { return tray; }
    QMenu *menu() const { return tray_menu; }
    // The tooltip's text, also without a tray.
    QString state_text() const;

    // The state: the peer's nickname, empty while not connected.
    void set_connection(const QString &peer);
    void set_waiting(int count);

    void file_received(const QString &name);
    void file_waits(const QString &name, std::uint64_t size);
    void connection_lost(const QString &error);
    // Told only while the window is not the active one.
    void chat_message(const QString &nickname, const QString &text);

signals:
    void notified(const QString &title, const QString &text);
    // The menu's "Quit": the window closes as with its own Exit.
    void quit_requested();

private:
    void notify(const QString &title, const QString &text);
    void tell_arrivals();
    void show_window();
    void update_state();

    QWidget *window;
    std::function<bool()> receiving;
    QSystemTrayIcon *tray = nullptr;
    QMenu *tray_menu = nullptr;
    QString peer;
    int waiting = 0;
    QStringList arrived; // received since the last notice about arrivals
    QTimer arrival_timer;
};
