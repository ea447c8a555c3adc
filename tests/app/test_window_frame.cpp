/*
 * Drives the whole main window as a user would, from first start to exit, and checks its names,
 * focus, menus, themes and stored settings. Cases prepare the settings store first and then build
 * a window, because the window reads its port, theme, folder and geometry while it is constructed.
 * Dialogs and the search for local addresses are replaced through global hooks, which are cleared
 * after each case. What a window saved is read back through a separate store or by building a
 * second window.
 */
#include <QAccessible>
#include <QAction>
#include <QFileInfo>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTextEdit>
#include <QTableView>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/app_constants.h"
#include "app/quillmoor.h"
#include "app/themes.h"
#include "app/window_geometry.h"
#include "common/settings_store.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/listen_server.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"
#include "support/test_env.h"
#include "support/test_windows.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

namespace {

// Looks one level deep and compares the text exactly, so a mnemonic "&" would have to be part of
// `text`. Each entry of the menu bar must own a menu, since it is used without a test. Callers get
// nullptr when nothing matches.
QAction *find_action(Quillmoor &w, const QString &text)
{
    for (QAction *menu_action : w.menuBar()->actions())
        for (QAction *action : menu_action->menu()->actions())
            if (action->text() == text)
                return action;
    return nullptr;
}

// The port is passed in so that a test can compare it with what the window shows.
void fresh_settings(int port)
{
    SettingsStore settings(ORG_NAME, APP_NAME);
    settings.clear();
    settings.set_server_port(port);
}

// A new store for each call, so a check reads what was stored and not a value that the window
// holds.
SettingsStore stored()
{
    return SettingsStore(ORG_NAME, APP_NAME);
}

} // namespace

class TestWindowFrame : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        discover_ips_hook = [] { return QStringList{"10.0.0.5", "192.168.1.20", "100.64.1.2"}; };
    }
    void cleanup()
    {
        // Runs after failed cases too. The hooks capture local variables of the test by reference,
        // so they must not outlive it.
        ui_hooks::reset();
        discover_ips_hook = nullptr;
    }

    void line_edits_have_their_own_accessible_names()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        QStringList names;
        // Finds fields at any depth, including those on tabs that are not in front. The full list
        // is compared, so a new field without a name of its own fails here as well.
        for (QLineEdit *edit : w.findChildren<QLineEdit *>()) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(edit);
            QVERIFY(face);
            names << face->text(QAccessible::Name);
        }
        // The order in which children are found says nothing about the names, so it is taken out
        // of the comparison.
        names.sort();
        QCOMPARE(names, (QStringList{"Download Folder", "File to Send", "Listen Port", "Message",
                                     "Peer IP", "Peer Port", "Your Nickname"}));
    }

    void keyboard_reaches_every_action()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        QStringList warnings;
        // Stands in for the message box, which would otherwise wait for someone to close it, and
        // keeps its text.
        ui_hooks::message_box = [&warnings](QWidget *, QMessageBox::Icon, const QString &,
                                            const QString &text) { warnings << text; };
        // Enter in either peer field connects (here: asks for the address).
        w.connection_panel->peer_ip_input()->clear();
        QTest::keyClick(w.connection_panel->peer_ip_input(), Qt::Key_Return);
        // Qt reports the main Return key and the keypad's Enter as different keys, so both are
        // tried. The address is still empty, hence one warning per key press.
        QTest::keyClick(w.connection_panel->peer_port_input(), Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(warnings, (QStringList{"Enter peer IP and port", "Enter peer IP and port"}));
        // Enter in the nickname sets it.
        w.chat_tab->nickname_input()->setText(QStringLiteral("Zed"));
        QTest::keyClick(w.chat_tab->nickname_input(), Qt::Key_Return);
        QCOMPARE(w.chat_tab->local_nickname(), QStringLiteral("Zed"));
        // Enter on a focused button presses it, as Space does.
        QPushButton *refresh = nullptr;
        for (QPushButton *button : w.findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Refresh IPs"))
                refresh = button;
        QVERIFY(refresh);
        // The spy keeps counting, so the expected number rises by one with each of the three keys.
        QSignalSpy pressed(refresh, &QPushButton::clicked);
        QTest::keyClick(refresh, Qt::Key_Return);
        QCOMPARE(pressed.size(), 1);
        QTest::keyClick(refresh, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(pressed.size(), 2);
        QTest::keyClick(refresh, Qt::Key_Space);
        QCOMPARE(pressed.size(), 3);
        // Alt+V opens View.
        w.show();
        // The window must be on screen and active before a menu mnemonic can reach its menu bar.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QApplication::setActiveWindow(&w);
        QTest::keyClick(&w, Qt::Key_V, Qt::AltModifier);
        QMenu *view = w.menuBar()->actions().at(1)->menu();
        QTRY_VERIFY(view->isVisible());
        // An open popup grabs the keyboard and mouse, so it is closed before the window goes away.
        view->close();
    }

    // Connect pressed from the keyboard: once connected, the focus is on the message field,
    // not on Disconnect (which Qt would pick, and which the next Enter would press);
    // Disconnect pressed from the keyboard leaves the focus on Connect.
    void keyboard_connect_leaves_focus_where_the_user_goes_next()
    {
        // Two complete windows in one process, connected over loopback; both use the same download
        // folder, as no file is sent.
        QTemporaryDir downloads;
        auto a = open_test_window(QStringLiteral("Alice"), downloads.path());
        auto b = open_test_window(QStringLiteral("Bob"), downloads.path());
        a->show();
        QVERIFY(QTest::qWaitForWindowExposed(a.get()));
        QApplication::setActiveWindow(a.get());
        // hasFocus() is true only inside the active window, so the focus checks below depend on
        // this.
        QTRY_VERIFY(a->isActiveWindow());
        ConnectionPanel *panel = a->connection_panel;
        panel->peer_ip_input()->setText(QStringLiteral("127.0.0.1"));
        panel->peer_port_input()->setText(QString::number(b->server_port));
        panel->connect_button()->setFocus();
        QTRY_VERIFY(panel->connect_button()->hasFocus());
        QTest::keyClick(panel->connect_button(), Qt::Key_Space);
        // The socket alone is not enough: the other side's nickname arrives over the connection,
        // so seeing it shows that both directions have got past the setup.
        QTRY_VERIFY_WITH_TIMEOUT(
            a->peer_socket() && a->chat_tab->peer_nickname() == QLatin1String("Bob"), 20000);
        QTRY_VERIFY(a->chat_tab->chat_input()->hasFocus());
        // Enter in the empty message field must leave the connection up.
        QTest::keyClick(a->chat_tab->chat_input(), Qt::Key_Return);
        QVERIFY(a->peer_socket());

        panel->disconnect_button()->setFocus();
        QTRY_VERIFY(panel->disconnect_button()->hasFocus());
        // Pressing the button disables it while it has the focus, and Qt would then move the focus
        // on by itself; the window has to put it on Connect.
        QTest::keyClick(panel->disconnect_button(), Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!a->peer_socket(), 20000);
        QTRY_VERIFY(panel->connect_button()->hasFocus());
    }

    // Tab goes through the download group as it is laid out: the folder's row, then the box
    // below it.
    void tab_follows_the_download_group_layout()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        QStringList order;
        // The walk starts at the folder's field and follows the focus chain, which links the
        // widgets of a window in a ring.
        QWidget *widget = w.file_transfer_tab->download_path_input();
        for (int i = 0; i < 4; ++i) {
            // Widgets without an accessible name are listed by their "text" property, which serves
            // buttons and check boxes alike without a cast.
            order << (widget->accessibleName().isEmpty() ? widget->property("text").toString()
                                                         : widget->accessibleName());
            // Steps at least once, then passes over whatever Tab would not stop at, such as labels
            // and containers.
            do
                widget = widget->nextInFocusChain();
            while (!(widget->focusPolicy() & Qt::TabFocus));
        }
        QCOMPARE(order, (QStringList{"Download Folder", "Browse for download folder",
                                     "Open download folder", "Ask before receiving files"}));
    }

    void views_and_buttons_have_distinct_names()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        // Asks the accessibility interface, as a screen reader does, instead of reading the
        // widget's property.
        const auto name = [](QWidget *widget) {
            return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
        };
        QCOMPARE(name(w.transfers_table->table()), QStringLiteral("Transfers"));
        QCOMPARE(name(w.chat_tab->chat_display()), QStringLiteral("Chat history"));
        QStringList browse;
        // Both buttons show the same text, so their accessible names are what tells them apart.
        for (QPushButton *button : w.findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Browse..."))
                browse << name(button);
        browse.sort();
        QCOMPARE(browse, (QStringList{"Browse for download folder", "Browse for file to send"}));
    }

    void addresses_and_results_can_be_selected()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        const DiagnosticsTab *tab = w.diagnostics_tab;
        for (QLabel *label : {w.connection_panel->local_ip_label(), tab->selftest_result(),
                              tab->reach_result(), tab->netinfo_label()}) {
            // With an empty text the comparison below would pass without having selected anything.
            QVERIFY(!label->text().isEmpty());
            label->setSelection(0, int(label->text().size()));
            // A selection over several lines comes back with U+2029 between them: "A\nB" is
            // returned as A, U+2029, B. The separator is turned back into a newline before
            // comparing.
            QCOMPARE(label->selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')),
                     label->text());
        }
    }

    // The stated first-start geometry as this screen takes it: exactly 100,100 1400 x 900 on
    // the large screen the test is given here (a screen file the offscreen plugin of the
    // Windows build does not read); test_window_fit covers smaller screens.
    static QRect stated_first_geometry()
    {
        return first_window_geometry(QRect(100, 100, 1400, 900), QSize(1000, 700));
    }

    void first_run()
    {
#ifndef Q_OS_WIN
        // Makes sure that the expected value is the literal one where the large screen is in use;
        // otherwise the window would be compared only with the function's own answer.
        QCOMPARE(stated_first_geometry(), QRect(100, 100, 1400, 900));
#endif
        const int port = free_tcp_port();
        fresh_settings(port);
        Quillmoor w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillmoor v1.5"));
        QCOMPARE(w.geometry(), stated_first_geometry());
        QCOMPARE(w.minimumSize(), QSize(1000, 700));
        QVERIFY(w.dark_mode());
        QCOMPARE(w.styleSheet(), window_style_sheet(true));
        QCOMPARE(w.connection_panel->disconnect_button()->styleSheet(),
                 disconnect_style_sheet(true));
        QCOMPARE(w.chat_tab->local_nickname(), QStringLiteral("Anonymous"));
        QCOMPARE(w.file_exchange.download_folder(),
                 QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")));
        QCOMPARE(w.connection_panel->local_port_input()->text(), QString::number(port));
        // With no peer port stored, the field starts with this window's own listening port.
        QCOMPARE(w.connection_panel->peer_port_input()->text(), QString::number(port));
        QCOMPARE(w.connection_panel->local_ip_label()->text(),
                 QStringLiteral("Your IPs: 10.0.0.5  |  192.168.1.20  |  100.64.1.2"));
        QCOMPARE(w.tabs->count(), 3);
        QCOMPARE(w.tabs->tabText(0), QStringLiteral("Chat"));
        QCOMPARE(w.tabs->tabText(1), QStringLiteral("File Transfer"));
        QCOMPARE(w.tabs->tabText(2), QStringLiteral("Diagnostics"));
        QCOMPARE(w.tabs->currentIndex(), 0);
        // Nothing is connected yet, so connecting is possible and disconnecting is not.
        QVERIFY(!w.connection_panel->disconnect_button()->isEnabled());
        QVERIFY(w.connection_panel->connect_button()->isEnabled());
        QVERIFY(w.connection_panel->restart_server_btn()->isEnabled());
        QCOMPARE(w.connection_panel->peer_ip_input()->placeholderText(),
                 QStringLiteral("192.168.1.100"));

        QStringList menus;
        for (QAction *menu : w.menuBar()->actions())
            menus << menu->text();
        QCOMPARE(menus, (QStringList{"&File", "&View"}));
        QAction *exit = find_action(w, QStringLiteral("Exit"));
        QVERIFY(exit);
        QCOMPARE(exit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        QVERIFY(find_action(w, QStringLiteral("Toggle Dark/Light Mode")));
    }

    void exit_action_saves_and_restores()
    {
        const int port = free_tcp_port();
        fresh_settings(port);
        // Stored before the window exists, and different from the dark default, so that reading it
        // back proves something.
        stored().set_dark_mode(false);
        QByteArray saved_geometry;
        {
            Quillmoor w;
            QVERIFY(!w.dark_mode());
            QCOMPARE(w.styleSheet(), window_style_sheet(false));
            QCOMPARE(w.connection_panel->disconnect_button()->styleSheet(),
                     disconnect_style_sheet(false));
            // Differs from the first-start geometry in position and size, so the second window
            // cannot match by falling back to it.
            w.setGeometry(150, 160, 1200, 800);
            w.show();
            find_action(w, QStringLiteral("Exit"))->trigger();
            QVERIFY(!w.isVisible());
            // Read while the window object still exists: the geometry has to be stored by the exit
            // action, not by the destructor.
            saved_geometry = stored().geometry();
            QVERIFY(!saved_geometry.isEmpty());
        }
        Quillmoor again;
        QCOMPARE(again.geometry(), QRect(150, 160, 1200, 800));
        QVERIFY(!again.dark_mode());
    }

    // A stored geometry that cannot be restored leaves Qt's placement, without the fallback.
    void broken_geometry_and_port_text()
    {
        fresh_settings(free_tcp_port());
        stored().set_geometry(QByteArray("garbage"));
        {
            Quillmoor w;
            // Landing on the stated geometry would mean that the fallback had been applied.
            QVERIFY(w.geometry() != QRect(100, 100, 1400, 900));
        }
        // An empty value counts as no stored geometry, unlike the unreadable one above, so the
        // window below gets the first-start placement.
        stored().set_geometry(QByteArray());
        // Written through QSettings directly, because the store's own setter takes a number. Text
        // that is not a port makes the window use 8000.
        QSettings(ORG_NAME, APP_NAME)
            .setValue(SettingsStore::SERVER_PORT, QStringLiteral("not a port"));
        Quillmoor w;
        QCOMPARE(w.server_port, 8000);
        QCOMPARE(w.geometry(), stated_first_geometry());
    }

    void toggling_the_theme()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        w.toggle_theme();
        QVERIFY(!w.dark_mode());
        // The choice is stored at the moment of the toggle; the window has not been closed at this
        // point.
        QCOMPARE(stored().dark_mode(), false);
        QCOMPARE(w.styleSheet(), window_style_sheet(false));
        QCOMPARE(w.connection_panel->disconnect_button()->styleSheet(),
                 disconnect_style_sheet(false));
        // A second toggle must bring back the same sheet that a window started in dark mode has.
        w.toggle_theme();
        QVERIFY(w.dark_mode());
        QCOMPARE(stored().dark_mode(), true);
        QCOMPARE(w.styleSheet(), window_style_sheet(true));
    }

    void style_sheets_have_every_rule()
    {
        for (bool dark : {true, false}) {
            // One opening brace per rule, so this counts rules: 24 for the window and 3 for the
            // button, in both themes. Adding or removing a rule means changing the number here.
            QCOMPARE(window_style_sheet(dark).count(QLatin1Char('{')), 24);
            QCOMPARE(disconnect_style_sheet(dark).count(QLatin1Char('{')), 3);
        }
        // Compared character by character, so spacing and the order of properties matter too.
        QVERIFY(window_style_sheet(true).contains(
            "QPushButton:disabled { background-color: #555; color: #888; }"));
        QVERIFY(window_style_sheet(false).contains(
            "QPushButton:disabled { background-color: #ccc; color: #666; }"));
        QVERIFY(window_style_sheet(false).contains(
            "QProgressBar { border: 1px solid #ccc; border-radius: 5px; text-align: center; "
            "background-color: #fff; }"));
    }

    void missing_download_folder_is_shown_beside_it()
    {
        fresh_settings(free_tcp_port());
        QTemporaryDir dir;
        // A path inside an existing folder that is never created itself.
        const QString gone = QDir(dir.path()).filePath(QStringLiteral("gone"));
        stored().set_download_directory(gone);
        Quillmoor w;
        // The window is not shown in this test, so isVisible() would be false either way;
        // isHidden() tells whether the label itself was hidden.
        QLabel *warning = w.file_transfer_tab->download_folder_warning();
        // At start-up, and whenever a folder is chosen; never created.
        QVERIFY(!warning->isHidden());
        QCOMPARE(warning->accessibleName(),
                 QStringLiteral("Download folder %1 does not exist - choose another")
                     .arg(QDir::toNativeSeparators(gone)));
        QString chosen = dir.path();
        // `chosen` is captured by reference, so assigning to it later changes what the next folder
        // dialog returns.
        ui_hooks::existing_directory = [&chosen](QWidget *, const QString &, const QString &) {
            return chosen;
        };
        w.browse_download_folder();
        QVERIFY(warning->isHidden());
        chosen = gone;
        w.browse_download_folder();
        QVERIFY(!warning->isHidden());
        // Neither starting up nor choosing the folder may have created it.
        QVERIFY(!QFileInfo::exists(gone));
    }

    void refresh_ips_with_four_addresses()
    {
        fresh_settings(free_tcp_port());
        Quillmoor w;
        // Replaced after the window was built with three addresses, so the new list can only come
        // from the refresh.
        discover_ips_hook = [] { return QStringList{"A", "B", "C", "D"}; };
        w.refresh_local_ips();
        // Four addresses are put one to a line, where the three in first_run() share a single line
        // with " | " between them.
        QCOMPARE(w.connection_panel->local_ip_label()->text(),
                 QStringLiteral("Your IPs: A\nB\nC\nD"));
        // The diagnostics tab must receive the same list, in the same order.
        QCOMPARE(w.diagnostics_tab->local_ips(), (QStringList{"A", "B", "C", "D"}));
    }
};

QUILLMOOR_TEST_MAIN(TestWindowFrame)
#include "test_window_frame.moc"
