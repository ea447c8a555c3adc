/*
 * Turns program events into desktop notices and keeps the tray tooltip in step with the
 * connection. Most events go straight to notify(), which emits the signal and then shows a tray
 * message if it can. Received files take a detour: their names collect in a list until a timer
 * finds the queue quiet. The peer's nickname and the waiting count are stored first and then
 * rendered by state_text(), so the tooltip is rebuilt whole on each change.
 */
#include "app/desktop_notifier.h"

#include <utility>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/app_constants.h"
#include "app/resources.h"
#include "common/format_file_size.h"
#include "common/tunables.h"

namespace {

// A notification shows a few lines at most; a long chat message is cut.
constexpr int MAX_MESSAGE_CHARS = 200;

// Whitespace runs, line breaks included, become single spaces before the length is measured. A
// text of 200 passes whole; one of 201 keeps 199 and gains the ellipsis, so the result stays
// within 200.
QString cut(const QString &text)
{
    const QString one_line = text.simplified();
    if (one_line.size() <= MAX_MESSAGE_CHARS)
        return one_line;
    return one_line.left(MAX_MESSAGE_CHARS - 1) + QChar(0x2026);
}

} // namespace

DesktopNotifier::DesktopNotifier(QWidget *window, std::function<bool()> receiving, QObject *parent)
    : QObject(parent), window(window), receiving(std::move(receiving))
{
    arrival_timer.setSingleShot(true);
    connect(&arrival_timer, &QTimer::timeout, this, &DesktopNotifier::tell_arrivals);
    // The timer is wired before this return, so arrivals are still announced without a tray; tray
    // and tray_menu then stay null, which later code tests for.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    QIcon icon = window ? window->windowIcon() : QIcon();
    if (icon.isNull()) {
        if (const std::optional<QIcon> app_icon = load_app_icon())
            icon = *app_icon;
        else
            icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    tray_menu = new QMenu;
    connect(tray_menu->addAction(QStringLiteral("Show Quillmoor")), &QAction::triggered, this,
            &DesktopNotifier::show_window);
    tray_menu->addSeparator();
    connect(tray_menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this,
            &DesktopNotifier::quit_requested);
    tray = new QSystemTrayIcon(icon, this);
    tray->setContextMenu(tray_menu);
    connect(tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    show_window();
            });
    update_state();
    tray->show();
}

DesktopNotifier::~DesktopNotifier()
{
    // The menu has no parent: a tray's menu must not be a child of a widget that may go first.
    // The icon goes before its menu.
    delete tray;
    // Without a tray both pointers are null, and deleting null does nothing.
    delete tray_menu;
}

QString DesktopNotifier::state_text() const
{
    // With peer "Ann" and two files waiting this gives "Quillmoor - Connected to Ann" and, on a
    // second line, "2 files wait for Accept". A count of zero adds no line.
    QString text =
        APP_NAME + QStringLiteral(" - ") +
        (peer.isEmpty() ? QStringLiteral("Not connected") : QStringLiteral("Connected to ") + peer);
    if (waiting == 1)
        text += QStringLiteral("\n1 file waits for Accept");
    else if (waiting > 1)
        text += QStringLiteral("\n%1 files wait for Accept").arg(waiting);
    return text;
}

void DesktopNotifier::set_connection(const QString &nickname)
{
    peer = nickname;
    update_state();
}

void DesktopNotifier::set_waiting(int count)
{
    waiting = count;
    update_state();
}

void DesktopNotifier::file_received(const QString &name)
{
    arrived << name;
    // Starting a running timer restarts it, so each file pushes the notice back by the full quiet
    // time.
    arrival_timer.start(tunables::arrival_quiet_ms);
}

void DesktopNotifier::tell_arrivals()
{
    if (arrived.isEmpty())
        return;
    // The next file of a queue is on its way: one notice for all of them, at the end.
    if (receiving && receiving()) {
        arrival_timer.start(tunables::arrival_quiet_ms);
        return;
    }
    // The list is emptied before notify() emits, so a name added by a connected slot belongs to
    // the next notice.
    const QStringList names = std::exchange(arrived, QStringList());
    if (names.size() == 1)
        notify(QStringLiteral("File received"), names.constFirst());
    else
        notify(QStringLiteral("Files received"), QStringLiteral("%1 files").arg(names.size()));
}

void DesktopNotifier::file_waits(const QString &name, std::uint64_t size)
{
    notify(QStringLiteral("File waiting"),
           QStringLiteral("%1 (%2) waits for Accept").arg(name, format_unsigned_file_size(size)));
}

void DesktopNotifier::connection_lost(const QString &error)
{
    // The title already says this, so "Connection lost: timed out" is shown as just "timed out".
    static const QString prefix = QStringLiteral("Connection lost: ");
    notify(QStringLiteral("Connection lost"),
           error.startsWith(prefix) ? error.mid(prefix.size()) : error);
}

void DesktopNotifier::chat_message(const QString &nickname, const QString &text)
{
    // Without a window the message is told regardless.
    if (window && window->isActiveWindow())
        return;
    notify(QStringLiteral("Message from ") + cut(nickname), cut(text));
}

void DesktopNotifier::notify(const QString &title, const QString &text)
{
    emit notified(title, text);
    if (tray && QSystemTrayIcon::supportsMessages())
        tray->showMessage(title, text, QSystemTrayIcon::Information);
}

void DesktopNotifier::show_window()
{
    if (!window)
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

void DesktopNotifier::update_state()
{
    if (tray)
        tray->setToolTip(state_text());
}
