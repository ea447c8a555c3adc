/*
 * Drives a transfers table, alone or inside its tab, with mouse clicks, key presses and direct
 * calls, then checks what the model's roles, the signals, the scroll bar and the accessibility
 * interface report. A test fills the table with rows under ids it chooses and goes back to a row
 * through row_of, because a row's position shifts when finished rows above it are cleared. The
 * helpers at the top turn an id into a status text, a cell value or a point to click. Replaced
 * global state, namely the URL handler and the offer click guard, is put back by cleanup between
 * tests.
 */
#include <QFileInfo>
#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QUrl>

#include "common/tunables.h"
#include "support/test_env.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/transfers_delegate.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

namespace {

using Model = TransfersModel;

// A missing row gives a marker text instead of an empty string, so a failed comparison tells a row
// that is gone from a row without a status.
QString status(const TransfersTable &t, int id)
{
    const int row = t.row_of(id);
    return row < 0 ? QStringLiteral("<no row>")
                   : t.model()->index(row, Model::COL_STATUS).data().toString();
}

// Callers pass an id that has a row. Unlike status, this makes no check, so a missing row (row_of
// gives -1) is not told apart from a cell without data.
QVariant cell(const TransfersTable &t, int id, int column, int role = Qt::DisplayRole)
{
    return t.model()->index(t.row_of(id), column).data(role);
}

// The ids come in row order, so one comparison checks both which rows are left and that they kept
// their order.
QList<int> ids_in_order(const TransfersTable &t)
{
    QList<int> ids;
    for (int row = 0; row < t.model()->rowCount(); ++row)
        ids << t.model()->at(row).id;
    return ids;
}

// The whole name cell has to lie inside the viewport. A row cut off at the edge counts as not
// visible.
bool row_visible(const TransfersTable &t, int id)
{
    QTableView *view = t.table();
    const QRect rect = view->visualRect(t.model()->index(t.row_of(id), Model::COL_NAME));
    return view->viewport()->rect().contains(rect);
}

// Shown with twenty received rows, more than its height holds; true once the last is in view.
bool show_with_twenty_rows(TransfersTable &t)
{
    // The size is set and the window exposed before any row is added, so the view has its real
    // height when it decides whether to scroll.
    t.resize(900, 300);
    t.show();
    if (!QTest::qWaitForWindowExposed(&t))
        return false;
    // Nothing here scrolls by hand: with ids 0 to 19 added, 19 can be in view only if the table
    // followed its new rows.
    for (int id = 0; id < 20; ++id)
        t.add(id, QStringLiteral("Receive"), QStringLiteral("f%1.bin").arg(id), 10);
    return row_visible(t, 19);
}

// Asks through the accessible table, the way a screen reader does, instead of reading the model.
// The two marker texts tell a view without a table interface from a cell that is not there. Row
// and column are positions, so a caller with an id has to know its row.
QString cell_name(QTableView *view, int row, int column, QAccessible::Text text = QAccessible::Name)
{
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(view);
    if (!table || !table->tableInterface())
        return QStringLiteral("<no table>");
    QAccessibleInterface *cell = table->tableInterface()->cellAt(row, column);
    return cell ? cell->text(text) : QStringLiteral("<no cell>");
}

// Where a row's painted action is, in the view's viewport.
QPoint button_point(const TransfersTable &t, int id, TransfersDelegate::Button button)
{
    // The actions are painted, not widgets, so there is no button to click on. The point comes
    // from the delegate's own rectangle for the cell's present action, and holds only until the
    // row moves or its action changes; ask again after either.
    const QModelIndex index = t.model()->index(t.row_of(id), Model::COL_ACTIONS);
    return TransfersDelegate::button_rect(t.table()->visualRect(index),
                                          index.data(Model::ACTION_ROLE).toInt(), button)
        .center();
}

// QVERIFY returns without a value when it fails, so a helper that uses it has to return void.
void show_and_focus(QWidget &window, QTableView *view)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A widget has the keyboard focus only in the active window, so activation comes before
    // setFocus. The focus may arrive with later events, hence the wait instead of a single check.
    QApplication::setActiveWindow(&window);
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
}

// This is the name given to assistive tools, which can differ from the text on the widget: two
// buttons that both read "Browse..." are told apart by it.
QString widget_name(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
}

// The text has to match exactly, with the "&" of its shortcut. A null result is a proper answer:
// tests use it to show that a menu does not offer an action, so a misspelled text would make such
// a check pass for the wrong reason.
QAction *menu_action(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

// The transfers table and the File Transfer tab on their own, shown offscreen.
class TestTransfersTable : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function, also after one that failed. The URL handlers set
    // in this class capture locals of their test by reference, so one left in place would reach
    // dead variables when a later test opens something.
    void cleanup()
    {
        ui_hooks::reset();
        tunables::reset();
    }

    void table_takes_the_spare_height()
    {
        QTemporaryDir folder;
        FileTransferTab tab(folder.path());
        tab.resize(1000, 800);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        TransfersTable *table = tab.transfers();
        // Nothing but the group's margin below it.
        QVERIFY2(tab.height() - table->geometry().bottom() < 30,
                 qPrintable(QStringLiteral("table ends at %1 of %2")
                                .arg(table->geometry().bottom())
                                .arg(tab.height())));
        // The view inside has to get more than half of the 800 pixels, so a table that reaches the
        // bottom but gives its rows little room does not pass.
        QVERIFY(table->table()->height() > 400);
    }

    // The table follows new rows while the view is at its end, and stops as soon as the user has
    // scrolled away from it.
    void new_and_starting_rows_come_into_view_unless_scrolled_away()
    {
        TransfersTable t;
        QVERIFY(show_with_twenty_rows(t));
        QVERIFY(!row_visible(t, 0));

        // The user scrolls to the top: new rows no longer pull the view down.
        QScrollBar *bar = t.table()->verticalScrollBar();
        // triggerAction moves the bar as a user's action does and emits actionTriggered. A plain
        // setValue would report nothing but the new value.
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        t.add(20, QStringLiteral("Receive"), QStringLiteral("late.bin"), 10);
        QCOMPARE(bar->value(), 0);
        QVERIFY(!row_visible(t, 20));

        // Back at the end, they do again; so does a queued row that starts.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        // Ids 21 to 39 are queued at the end and the view follows down to 39. Starting 21, the
        // first of them, must then bring that earlier row into view.
        for (int id = 21; id < 40; ++id)
            t.add_queued(id, QStringLiteral("q%1.bin").arg(id), 10);
        QVERIFY(row_visible(t, 39));
        t.mark_started(21);
        QVERIFY(row_visible(t, 21));
        QCOMPARE(status(t, 21), QStringLiteral("Waiting for ACK..."));
        QCOMPARE(status(t, 22), QStringLiteral("Queued"));
    }

    // Covers three tooltips: no saved path gives the name, a file saved under another name adds a
    // second line, and one saved under its own name adds nothing.
    void long_names_elide_in_the_middle_with_the_whole_name_in_a_tooltip()
    {
        TransfersTable t;
        // The name is far wider than its column. A cut in the middle keeps both its start and its
        // ending with the file type readable.
        const QString longname = QStringLiteral("quarterly report ") +
                                 QString(200, QLatin1Char('x')) + QStringLiteral(" final.pdf");
        t.add(0, QStringLiteral("Send"), longname, 10);
        t.add(1, QStringLiteral("Receive"), QStringLiteral("report.pdf"), 10);
        t.add(2, QStringLiteral("Receive"), QStringLiteral("same.pdf"), 10);
        QTableView *view = t.table();
        QCOMPARE(view->textElideMode(), Qt::ElideMiddle);
        QVERIFY(!view->wordWrap());
        QCOMPARE(cell(t, 0, Model::COL_NAME, Qt::ToolTipRole).toString(), longname);
        // The saved name report_1.pdf differs from report.pdf, so the tooltip adds it, without its
        // folder.
        t.set_saved_path(1, QStringLiteral("/downloads/report_1.pdf"));
        QCOMPARE(cell(t, 1, Model::COL_NAME, Qt::ToolTipRole).toString(),
                 QStringLiteral("report.pdf\nSaved as report_1.pdf"));
        t.set_saved_path(2, QStringLiteral("/downloads/same.pdf"));
        QCOMPARE(cell(t, 2, Model::COL_NAME, Qt::ToolTipRole).toString(),
                 QStringLiteral("same.pdf"));
    }

    // Seven rows cover the ways a row can stand. 0, 1, 4 and 6 have completed, failed, been
    // cancelled or been declined, and go; 2 is queued, 3 is running and 5 is still stopping, and
    // they stay in that order.
    void clear_finished_keeps_running_and_queued_rows()
    {
        TransfersTable t;
        t.add(0, QStringLiteral("Send"), QStringLiteral("done.bin"), 10);
        t.complete(0, true);
        t.add(1, QStringLiteral("Receive"), QStringLiteral("failed.bin"), 10);
        t.complete(1, false, QStringLiteral("No space left on device"));
        t.add_queued(2, QStringLiteral("queued.bin"), 10);
        t.add(3, QStringLiteral("Receive"), QStringLiteral("running.bin"), 100);
        t.show_progress(3, QStringLiteral("Receiving"), 40, 100);
        t.add(4, QStringLiteral("Receive"), QStringLiteral("dropped.bin"), 10);
        t.mark_cancelled(4);
        // A cancelled send still runs until its worker reports its end.
        t.add(5, QStringLiteral("Send"), QStringLiteral("stopping.bin"), 10);
        // The false keeps the row unfinished, unlike the plain call for 4. So 5 outlives the first
        // clear and goes with the second, after complete has ended it.
        t.mark_cancelled(5, false);
        t.end_with(6, QStringLiteral("Declined")); // no row: nothing happens
        t.add(6, QStringLiteral("Receive"), QStringLiteral("declined.bin"), 10);
        t.end_with(6, QStringLiteral("Declined"));

        QTest::mouseClick(t.clear_finished_button(), Qt::LeftButton);
        QCOMPARE(ids_in_order(t), (QList<int>{2, 3, 5}));
        QVERIFY(!t.has_row(0));
        QCOMPARE(status(t, 3), QStringLiteral("Receiving 40.00 B / 100.00 B"));
        // The rows that stayed are still found by their ids.
        t.complete(5, false, QStringLiteral("Transfer cancelled"));
        t.show_progress(3, QStringLiteral("Receiving"), 60, 100);
        QCOMPARE(status(t, 3), QStringLiteral("Receiving 60.00 B / 100.00 B"));
        QCOMPARE(status(t, 5), QStringLiteral("Failed: Transfer cancelled"));

        // With -1 the menu is for no row and still offers the clear action. Each menu asked for is
        // deleted by the test.
        QMenu *menu = t.context_menu(-1);
        QAction *clear = menu_action(menu, QStringLiteral("&Clear finished"));
        QVERIFY(clear && clear->isEnabled());
        clear->trigger();
        delete menu;
        QCOMPARE(ids_in_order(t), (QList<int>{2, 3}));
        // With just the queued 2 and the running 3 left, the action is disabled, not left out, so
        // the lookup still finds it.
        menu = t.context_menu(-1);
        QVERIFY(!menu_action(menu, QStringLiteral("&Clear finished"))->isEnabled());
        delete menu;
    }

    void finished_receive_row_opens_and_shows_its_file()
    {
        QList<QUrl> opened;
        bool opens = true;
        // Takes the place of the system's opener. It records each request and returns the value of
        // opens, read at the time of the call, so the test can turn success into failure later on.
        ui_hooks::open_url_handler = [&](const QUrl &url) {
            opened << url;
            return opens;
        };
        TransfersTable t;
        QSignalSpy failures(&t, &TransfersTable::open_failed);
        t.add(0, QStringLiteral("Receive"), QStringLiteral("a.pdf"), 10,
              QStringLiteral("/downloads"));
        t.set_saved_path(0, QStringLiteral("/downloads/a_1.pdf"));
        // The saved path is already set here, yet a running receive has no "Open". Only the
        // successful end below brings it.
        QMenu *running = t.context_menu(0);
        QVERIFY(!menu_action(running, QStringLiteral("&Open")));
        delete running;
        t.complete(0, true);
        t.add(1, QStringLiteral("Send"), QStringLiteral("b.pdf"), 10);
        t.complete(1, true);

        QMenu *menu = t.context_menu(0);
        menu_action(menu, QStringLiteral("&Open"))->trigger();
        menu_action(menu, QStringLiteral("&Show in folder"))->trigger();
        delete menu;
        // The folder is the saved file's own, as the system spells it (with a drive on Windows).
        const QString folder = QFileInfo(QStringLiteral("/downloads/a_1.pdf")).absolutePath();
        QCOMPARE(opened, (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/downloads/a_1.pdf")),
                                      QUrl::fromLocalFile(folder)}));
        QVERIFY(failures.isEmpty());
        // This row ended well too, but it is a send, so a successful end alone does not bring
        // "Open".
        QMenu *send_menu = t.context_menu(1);
        QVERIFY(!menu_action(send_menu, QStringLiteral("&Open")));
        delete send_menu;

        // What the system cannot open is said, not passed over.
        opens = false;
        // Emitting the view's signal stands in for a double click on the name. It asks for the
        // folder, not the file, and as the handler now returns false, open_failed carries the
        // folder in the system's own spelling.
        emit t.table()->doubleClicked(t.model()->index(0, Model::COL_NAME));
        QCOMPARE(opened.last(), QUrl::fromLocalFile(QStringLiteral("/downloads")));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.at(0).at(0).toString(),
                 QStringLiteral("Could not open ") +
                     QDir::toNativeSeparators(QStringLiteral("/downloads")));
    }

    void open_download_folder_button()
    {
        QTemporaryDir folder;
        QList<QUrl> opened;
        bool opens = false;
        ui_hooks::open_url_handler = [&](const QUrl &url) {
            opened << url;
            return opens;
        };
        FileTransferTab tab(folder.path());
        QSignalSpy failures(&tab, &FileTransferTab::open_failed);
        QPushButton *open = nullptr;
        // The button is found by its exact text, so a change of the label ends in the QVERIFY
        // below.
        for (QPushButton *button : tab.findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Open download folder"))
                open = button;
        QVERIFY(open);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures.at(0).at(0).toString(),
                 QStringLiteral("Could not open %1: no file manager is set up to show it")
                     .arg(QDir::toNativeSeparators(folder.path())));
        // The same click with a handler that succeeds adds a request but no failure: opened grows
        // to 2 while the failures stay at 1.
        opens = true;
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(failures.size(), 1);

        // A folder that does not exist is caught before the handler is asked, so opened stays at
        // the 2 requests from the clicks above. The failure gets its own text, although the
        // handler would have returned true.
        const QString gone = QDir(folder.path()).filePath(QStringLiteral("gone"));
        tab.show_download_folder(gone);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(opened.size(), 2);
        QCOMPARE(failures.size(), 2);
        QCOMPARE(failures.at(1).at(0).toString(),
                 QStringLiteral("Download folder %1 does not exist - choose another")
                     .arg(QDir::toNativeSeparators(gone)));
    }

    // A folder made or removed outside the program is looked at again when the window is
    // activated, instead of the warning staying as it was until the next file.
    void folder_warning_follows_the_folder_on_activation()
    {
        // The folder's parent exists but the folder itself does not yet, so the tab starts with
        // the warning.
        QTemporaryDir parent;
        const QString folder = QDir(parent.path()).filePath(QStringLiteral("later"));
        FileTransferTab tab(folder);
        QLabel *warning = tab.download_folder_warning();
        // The tab is never shown, so isVisible would be false for each of its children. isHidden
        // tells whether the label itself was hidden, which is what counts here.
        QVERIFY(!warning->isHidden());
        QVERIFY(QDir().mkpath(folder));
        // Sending the event directly makes the test independent of real window activation.
        // sendEvent delivers at once and does not take ownership, so one event on the stack serves
        // both calls.
        QEvent activated(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&tab, &activated);
        QVERIFY(warning->isHidden());
        QVERIFY(QDir(folder).removeRecursively());
        QCoreApplication::sendEvent(&tab, &activated);
        QVERIFY(!warning->isHidden());
        QVERIFY(warning->text().contains(QStringLiteral("does not exist - choose another")));
    }

    void several_files_show_their_count_and_total()
    {
        QTemporaryDir folder;
        QStringList paths;
        for (int i = 0; i < 3; ++i) {
            const QString path = QDir(folder.path()).filePath(QStringLiteral("p%1.jpg").arg(i));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The files get 512, 1024 and 1536 bytes, together 3072, which is the 3.00 KB expected
            // below.
            QVERIFY(file.resize(512 * (i + 1)));
            paths << path;
        }
        FileTransferTab tab(folder.path());
        tab.show_chosen_files(paths);
        QCOMPARE(tab.file_path_input()->text(), QStringLiteral("3 files (3.00 KB)"));
        // A single file is shown by its name instead of a count. Its 512 bytes are less than 1 KB
        // and stay in bytes.
        tab.show_chosen_files({paths.first()});
        QCOMPARE(tab.file_path_input()->text(), QStringLiteral("p0.jpg (512.00 B)"));
    }

    void rows_are_named_for_a_screen_reader()
    {
        QTemporaryDir folder;
        FileTransferTab tab(folder.path());
        TransfersTable &t = *tab.transfers();
        QTableView *view = t.table();
        // The ids 7 and 8 differ from their rows 0 and 1 on purpose of the calls below: cell_name
        // takes a row, while the table's own methods take an id.
        t.add(7, QStringLiteral("Send"), QStringLiteral("report.pdf"), 100);
        t.update_progress(7, 42, 100);
        t.add(8, QStringLiteral("Receive"), QStringLiteral("offer.pdf"), 100);
        t.ask(8);
        view = t.table();
        QCOMPARE(widget_name(view), QStringLiteral("Transfers"));
        QCOMPARE(cell_name(view, 0, Model::COL_PROGRESS), QStringLiteral("report.pdf, 42 %"));
        QCOMPARE(cell_name(view, 0, Model::COL_ACTIONS), QStringLiteral("Cancel report.pdf"));
        QCOMPARE(cell_name(view, 0, Model::COL_ACTIONS, QAccessible::Description),
                 QStringLiteral("Space or Enter cancels"));
        QCOMPARE(cell_name(view, 1, Model::COL_ACTIONS), QStringLiteral("Accept offer.pdf"));
        QCOMPARE(cell_name(view, 1, Model::COL_NAME), QStringLiteral("offer.pdf"));
        // The last progress reported was 42 of 100. The successful end alone brings the row to 100
        // %.
        t.complete(7, true);
        QCOMPARE(cell_name(view, 0, Model::COL_PROGRESS), QStringLiteral("report.pdf, 100 %"));
        // An ended row offers nothing, and says nothing about an action.
        QCOMPARE(cell(t, 7, Model::COL_ACTIONS, Model::ACTION_ROLE).toInt(),
                 int(Model::ACTION_NONE));
        QCOMPARE(cell_name(view, 0, Model::COL_ACTIONS), QString());

        // Both buttons show the same text, so only their accessible names say what each browses
        // for. The names are sorted because the order in which the children are found does not
        // matter.
        QStringList browse;
        for (QPushButton *button : tab.findChildren<QPushButton *>())
            if (button->text() == QLatin1String("Browse..."))
                browse << widget_name(button);
        browse.sort();
        QCOMPARE(browse, (QStringList{"Browse for download folder", "Browse for file to send"}));
    }

    void tab_leaves_the_table()
    {
        QTemporaryDir folder;
        FileTransferTab tab(folder.path());
        TransfersTable &t = *tab.transfers();
        for (int id = 0; id < 3; ++id)
            t.add(id, QStringLiteral("Receive"), QStringLiteral("f%1.bin").arg(id), 10);
        QTableView *view = t.table();
        show_and_focus(tab, view);
        view->setCurrentIndex(t.model()->index(0, Model::COL_NAME));
        // Right moves the current cell one column on, from the name to the size, while row 0 stays
        // selected as a whole. The arrows remain the way between cells, since Tab leaves the
        // table.
        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(view->currentIndex().column(), int(Model::COL_SIZE));
        QVERIFY(view->selectionModel()->isRowSelected(0, QModelIndex()));
        // One Tab leaves: the rows hold no widgets to stop at, and Tab never cycles cells.
        QTest::keyClick(view, Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        // The focus must have gone somewhere, and neither to the view itself nor to a widget
        // inside it.
        QVERIFY2(focus && focus != view && !view->isAncestorOf(focus),
                 qPrintable(focus ? widget_name(focus) : QStringLiteral("<none>")));
    }

    // Clearing moves almost all the rows that stay, so the way from an id to its row has to be
    // right again for each of them.
    void ten_thousand_rows_are_found_by_id_also_after_clearing()
    {
        TransfersTable t;
        t.resize(900, 400);
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        constexpr int ROWS = 10000;
        for (int id = 0; id < ROWS; ++id)
            t.add_queued(id, QStringLiteral("f%1.bin").arg(id), 4096);
        QCOMPARE(t.model()->rowCount(), ROWS);
        QVERIFY(row_visible(t, ROWS - 1));
        // Ends 0, 3, 6 and so on up to 9999, which is 3334 rows. Even ids succeed and odd ones
        // fail, so both kinds of ending are cleared.
        for (int id = 0; id < ROWS; id += 3)
            t.complete(id, id % 2 == 0, QStringLiteral("gone"));
        t.clear_finished();
        // row counts the ids that stayed, so it is the position each should now have: 1 is at row
        // 0, 2 at row 1, 4 at row 2. At the end it is 6666, the full row count.
        int row = 0;
        for (int id = 0; id < ROWS; ++id) {
            if (id % 3 == 0) {
                QVERIFY(!t.has_row(id));
                QCOMPARE(t.row_of(id), -1);
            } else {
                QCOMPARE(t.row_of(id), row++);
            }
        }
        QCOMPARE(t.model()->rowCount(), row);
        // 9998 is not divisible by 3, so it stayed, and it is now the last row, 6665. An update by
        // id has to reach it there; 2048 of 4096 bytes make 50 percent.
        t.show_progress(9998, QStringLiteral("Sending"), 2048, 4096);
        QCOMPARE(status(t, 9998), QStringLiteral("Sending 2.00 KB / 4.00 KB"));
        QCOMPARE(cell(t, 9998, Model::COL_PROGRESS, Model::PERCENT_ROLE).toInt(), 50);
    }

    void keyboard_cancels_exactly_the_chosen_row_and_focus_stays()
    {
        QTemporaryDir folder;
        FileTransferTab tab(folder.path());
        TransfersTable &t = *tab.transfers();
        // As the window does: a cancel of a queued send ends its row at once.
        QList<int> cancelled;
        // The handler ends the row while the key press is still being handled, so the next key
        // meets a row that is already cancelled.
        connect(&t, &TransfersTable::cancel_clicked, &t, [&](int id) {
            cancelled << id;
            t.mark_cancelled(id);
        });
        for (int id = 0; id < 50; ++id)
            t.add_queued(id, QStringLiteral("s%1.bin").arg(id, 3, 10, QLatin1Char('0')), 10);
        QTableView *view = t.table();
        show_and_focus(tab, view);
        view->setCurrentIndex(t.model()->index(0, Model::COL_NAME));
        // Ids equal rows here, so 25 steps down from row 0 end on id 25.
        for (int press = 0; press < 25; ++press)
            QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(t.model()->at(view->currentIndex().row()).id, 25);
        // The first Space cancels 25. The second Space and Return meet the same row, now ended,
        // and must neither emit again nor pass to a neighbour, so the list holds 25 once.
        QTest::keyClick(view, Qt::Key_Space);
        QTest::keyClick(view, Qt::Key_Space);
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(cancelled, QList<int>{25});
        for (int id = 0; id < 50; ++id)
            QCOMPARE(status(t, id),
                     id == 25 ? QStringLiteral("Cancelled") : QStringLiteral("Queued"));
        QCOMPARE(t.model()->at(view->currentIndex().row()).id, 25);

        // Rows that end, come and go never take the focus or the choice elsewhere.
        QTest::keyClick(view, Qt::Key_Up);
        const int chosen = t.model()->at(view->currentIndex().row()).id;
        QCOMPARE(chosen, 24);
        // Clearing removes 0 to 9 and the cancelled 25. The chosen 24 thereby moves from row 24 to
        // row 14, and the current index and selection have to move with it. It is ended only after
        // the clear, so it is still there for the checks.
        for (int id = 0; id < 10; ++id)
            t.complete(id, true);
        t.add_queued(50, QStringLiteral("late.bin"), 10);
        t.clear_finished();
        t.complete(chosen, false, QStringLiteral("Connection lost"));
        t.add_queued(51, QStringLiteral("later.bin"), 10);
        t.table();
        QVERIFY(view->hasFocus());
        QCOMPARE(t.model()->at(view->currentIndex().row()).id, chosen);
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(view->selectionModel()->selectedRows().first().row(), t.row_of(chosen));
        // The ended row offers nothing: Space does nothing, not even to a neighbour.
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(cancelled, QList<int>{25});
        // Now the chosen row itself goes. The view is left without a current row instead of taking
        // a neighbour, so the next Space has nothing to act on.
        t.clear_finished();
        QVERIFY(!view->currentIndex().isValid());
        QTest::keyClick(view, Qt::Key_Space);
        QCOMPARE(cancelled, QList<int>{25});
    }

    void context_menu_offers_the_rows_actions()
    {
        TransfersTable t;
        QSignalSpy cancels(&t, &TransfersTable::cancel_clicked);
        QSignalSpy accepts(&t, &TransfersTable::accept_clicked);
        QSignalSpy declines(&t, &TransfersTable::decline_clicked);
        // Id 3 sits in row 0 and id 4 in row 1, so the arguments checked at the end show that the
        // signals carry ids, not rows.
        t.add_queued(3, QStringLiteral("q.bin"), 10);
        t.add(4, QStringLiteral("Receive"), QStringLiteral("offer.bin"), 10);
        t.ask(4);
        QMenu *menu = t.context_menu(t.row_of(3));
        QVERIFY(!menu_action(menu, QStringLiteral("&Accept")));
        menu_action(menu, QStringLiteral("&Cancel"))->trigger();
        delete menu;
        menu = t.context_menu(t.row_of(4));
        QVERIFY(!menu_action(menu, QStringLiteral("&Cancel")));
        // Nothing answers the signals in this test, so the row stays an offer and both entries of
        // one menu can be triggered in turn.
        menu_action(menu, QStringLiteral("&Decline"))->trigger();
        menu_action(menu, QStringLiteral("&Accept"))->trigger();
        delete menu;
        QCOMPARE(cancels.size(), 1);
        QCOMPARE(cancels.at(0).at(0).toInt(), 3);
        QCOMPARE(declines.size(), 1);
        QCOMPARE(accepts.size(), 1);
        QCOMPARE(accepts.at(0).at(0).toInt(), 4);
    }

    void send_that_ended_without_its_end_offers_retry()
    {
        TransfersTable t;
        t.resize(900, 300);
        QSignalSpy retries(&t, &TransfersTable::retry_clicked);
        t.add(0, QStringLiteral("Send"), QStringLiteral("big.iso"), 10);
        // A running row keeps its Cancel.
        t.offer_retry(0);
        QCOMPARE(cell(t, 0, Model::COL_ACTIONS, Model::ACTION_ROLE).toInt(),
                 int(Model::ACTION_CANCEL));
        // The order counts: the same offer_retry call that changed nothing on the running row
        // takes effect once the row has failed.
        t.complete(0, false, QStringLiteral("Connection lost at 5 bytes"));
        t.offer_retry(0);
        QCOMPARE(cell(t, 0, Model::COL_ACTIONS, Model::ACTION_ROLE).toInt(),
                 int(Model::ACTION_RETRY));
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        QCOMPARE(cell_name(t.table(), 0, Model::COL_ACTIONS), QStringLiteral("Retry big.iso"));
        // The painted button and the menu entry each emit retry_clicked once, which makes the 2
        // below. Nothing reacts to the signal here, so the row still offers Retry after the click.
        QTest::mouseClick(t.table()->viewport(), Qt::LeftButton, {},
                          button_point(t, 0, TransfersDelegate::BUTTON_RETRY));
        QMenu *menu = t.context_menu(t.row_of(0));
        menu_action(menu, QStringLiteral("&Retry"))->trigger();
        delete menu;
        QCOMPARE(retries.size(), 2);
        QCOMPARE(retries.at(0).at(0).toInt(), 0);
        // False takes the offer back. Only the action goes: the status still tells why the send
        // failed.
        t.offer_retry(0, false);
        menu = t.context_menu(t.row_of(0));
        QVERIFY(!menu_action(menu, QStringLiteral("&Retry")));
        delete menu;
        QCOMPARE(status(t, 0), QStringLiteral("Failed: Connection lost at 5 bytes"));
        // Queued again, it goes on in the same row: no second row, its Cancel back.
        t.add_queued(0, QStringLiteral("big.iso"), 10);
        QCOMPARE(t.table()->model()->rowCount(), 1);
        QCOMPARE(status(t, 0), QStringLiteral("Queued"));
        QCOMPARE(cell(t, 0, Model::COL_ACTIONS, Model::ACTION_ROLE).toInt(),
                 int(Model::ACTION_CANCEL));
        QVERIFY(!t.finished(0));
    }

    void new_offer_ignores_clicks_at_first()
    {
        // Long enough that the first click always falls inside it, however busy the machine.
        tunables::offer_click_guard_ms = 60 * 1000;
        TransfersTable t;
        t.resize(900, 300);
        QSignalSpy accepts(&t, &TransfersTable::accept_clicked);
        QSignalSpy cancels(&t, &TransfersTable::cancel_clicked);
        // Answers the offer as soon as it is accepted, which turns the row's action into Cancel
        // before the second half of the double click arrives.
        connect(&t, &TransfersTable::accept_clicked, &t, [&](int id) { t.answered(id); });
        t.add(0, QStringLiteral("Receive"), QStringLiteral("trojan.exe"), 10);
        t.ask(0);
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        QWidget *viewport = t.table()->viewport();
        // Taken while the row is an offer and used for three clicks, so that the last one lands on
        // the same spot after the action there has changed.
        const QPoint accept = button_point(t, 0, TransfersDelegate::BUTTON_ACCEPT);
        QVERIFY(!cell(t, 0, Model::COL_ACTIONS, Model::OFFER_READY_ROLE).toBool());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, accept);
        QCOMPARE(accepts.size(), 0);
        QCOMPARE(status(t, 0), QStringLiteral("Waiting for your answer"));

        // The guard is read when readiness is asked for, not stored with the offer, so setting it
        // to 0 makes the waiting offer ready at once.
        tunables::offer_click_guard_ms = 0;
        QVERIFY(cell(t, 0, Model::COL_ACTIONS, Model::OFFER_READY_ROLE).toBool());
        // A double click acts once: its second click does not cancel what the first accepted.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, accept);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, accept);
        QCOMPARE(accepts.size(), 1);
        QCOMPARE(accepts.at(0).at(0).toInt(), 0);
        QCOMPARE(cancels.size(), 0);
        // Now the row's Cancel is where Accept was, and takes a click.
        QTest::mouseClick(viewport, Qt::LeftButton, {},
                          button_point(t, 0, TransfersDelegate::BUTTON_CANCEL));
        QCOMPARE(cancels.size(), 1);
    }

    void progress_is_shown_in_rounds_and_endings_at_once()
    {
        TransfersTable t;
        t.add(0, QStringLiteral("Receive"), QStringLiteral("big.bin"), 1000);
        TransfersModel *model = t.model();
        QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
        // Fifty updates, from 10 to 500 bytes, run without returning to the event loop.
        for (std::uint64_t done = 10; done <= 500; done += 10)
            t.show_progress(0, QStringLiteral("Receiving"), done, 1000);
        // Kept at once, shown with the next round.
        QCOMPARE(status(t, 0), QStringLiteral("Receiving 500.00 B / 1000.00 B"));
        QCOMPARE(changes.size(), 0);
        // The wait runs the event loop, which lets the round come due. All fifty updates come out
        // as a single change of row 0.
        QTRY_COMPARE(changes.size(), 1);
        QCOMPARE(changes.at(0).at(0).toModelIndex().row(), 0);
        // This update is held back for a round, but the ending does not wait for one. The count is
        // 2 right after complete, with no event loop in between, so one change covers both.
        t.show_progress(0, QStringLiteral("Receiving"), 1000, 1000);
        t.complete(0, true);
        QCOMPARE(changes.size(), 2);
        QCOMPARE(status(t, 0), QStringLiteral("Complete"));
        QCOMPARE(cell(t, 0, Model::COL_PROGRESS, Model::PERCENT_ROLE).toInt(), 100);
    }

    void hidden_table_follows_new_rows_once_shown()
    {
        QTemporaryDir folder;
        QTabWidget tabs;
        // The tab widget takes ownership of both pages, so they are not deleted here. The first
        // page added is the current one, which keeps the transfers hidden while rows come in.
        auto *chat = new QLabel(QStringLiteral("chat"));
        auto *files = new FileTransferTab(folder.path());
        tabs.addTab(chat, QStringLiteral("Chat"));
        tabs.addTab(files, QStringLiteral("File Transfer"));
        tabs.resize(900, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        TransfersTable &t = *files->transfers();
        for (int id = 0; id < 40; ++id)
            t.add(id, QStringLiteral("Receive"), QStringLiteral("f%1.bin").arg(id), 10);
        t.table();
        // The rows were added while the table was not on screen. The view may need a few events
        // after it is shown to reach its end, so the check waits.
        tabs.setCurrentIndex(1);
        QTRY_VERIFY(row_visible(t, 39));
    }

    void rows_hold_still_under_a_resting_pointer()
    {
        TransfersTable t;
        QVERIFY(show_with_twenty_rows(t));
        QWidget *viewport = t.table()->viewport();
        QScrollBar *bar = t.table()->verticalScrollBar();
        const int before = bar->value();
        QTest::mouseMove(viewport, QPoint(50, 50));
        // underMouse turns true when the enter event arrives. Without this wait, rows could be
        // added before the view knows that the pointer is over it.
        QTRY_VERIFY(viewport->underMouse());
        for (int id = 20; id < 30; ++id)
            t.add(id, QStringLiteral("Receive"), QStringLiteral("f%1.bin").arg(id), 10);
        t.table();
        QCOMPARE(bar->value(), before);
        // The pointer leaves the rows: the view catches up.
        QTest::mouseMove(t.clear_finished_button());
        QTRY_VERIFY(row_visible(t, 29));
    }
};

// The class is declared in a .cpp file, so the output of moc has to be included below for Q_OBJECT
// to link.
QUILLMOOR_TEST_MAIN(TestTransfersTable)
#include "test_transfers_table.moc"
