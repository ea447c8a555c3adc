#include <QFileInfo>
#include <QtTest>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUrl>

#include "support/test_env.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

namespace {

enum Column { COL_DIRECTION, COL_NAME, COL_SIZE, COL_PROGRESS, COL_STATUS, COL_ACTIONS };

QString status(const TransfersTable &t, int id)
{
    const int row = t.row_of(id);
    return row < 0 ? QStringLiteral("<no row>") : t.table()->item(row, COL_STATUS)->text();
}

QList<int> ids_in_order(const TransfersTable &t)
{
    QList<int> ids;
    for (int row = 0; row < t.table()->rowCount(); ++row) {
        for (int id = 0; id < 100; ++id)
            if (t.row_of(id) == row)
                ids << id;
    }
    return ids;
}

bool row_visible(const TransfersTable &t, int id)
{
    QTableWidget *view = t.table();
    const QRect rect = view->visualItemRect(view->item(t.row_of(id), COL_NAME));
    return view->viewport()->rect().contains(rect);
}

QString cell_name(QTableWidget *view, int row, int column)
{
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(view);
    if (!table || !table->tableInterface())
        return QStringLiteral("<no table>");
    QAccessibleInterface *cell = table->tableInterface()->cellAt(row, column);
    return cell ? cell->text(QAccessible::Name) : QStringLiteral("<no cell>");
}

QString widget_name(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QStringLiteral("<none>");
}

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
    void cleanup() { ui_hooks::reset(); }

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
        QVERIFY(table->table()->height() > 400);
    }

    void new_and_starting_rows_come_into_view_unless_scrolled_away()
    {
        TransfersTable t;
        t.resize(900, 300);
        t.show();
        QVERIFY(QTest::qWaitForWindowExposed(&t));
        for (int id = 0; id < 20; ++id)
            t.add(id, QStringLiteral("Receive"), QStringLiteral("f%1.bin").arg(id), 10);
        QVERIFY(row_visible(t, 19));
        QVERIFY(!row_visible(t, 0));

        // The user scrolls to the top: new rows no longer pull the view down.
        QScrollBar *bar = t.table()->verticalScrollBar();
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
        t.add(20, QStringLiteral("Receive"), QStringLiteral("late.bin"), 10);
        QCOMPARE(bar->value(), 0);
        QVERIFY(!row_visible(t, 20));

        // Back at the end, they do again; so does a queued row that starts.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        for (int id = 21; id < 40; ++id)
            t.add_queued(id, QStringLiteral("q%1.bin").arg(id), 10);
        QVERIFY(row_visible(t, 39));
        t.mark_started(21);
        QVERIFY(row_visible(t, 21));
        QCOMPARE(status(t, 21), QStringLiteral("Waiting for ACK..."));
        QCOMPARE(status(t, 22), QStringLiteral("Queued"));
    }

    void long_names_elide_in_the_middle_with_the_whole_name_in_a_tooltip()
    {
        TransfersTable t;
        const QString longname = QStringLiteral("quarterly report ") +
                                 QString(200, QLatin1Char('x')) + QStringLiteral(" final.pdf");
        t.add(0, QStringLiteral("Send"), longname, 10);
        t.add(1, QStringLiteral("Receive"), QStringLiteral("report.pdf"), 10);
        t.add(2, QStringLiteral("Receive"), QStringLiteral("same.pdf"), 10);
        QTableWidget *view = t.table();
        QCOMPARE(view->textElideMode(), Qt::ElideMiddle);
        QVERIFY(!view->wordWrap());
        QCOMPARE(view->item(0, COL_NAME)->toolTip(), longname);
        t.set_saved_path(1, QStringLiteral("/downloads/report_1.pdf"));
        QCOMPARE(view->item(1, COL_NAME)->toolTip(),
                 QStringLiteral("report.pdf\nSaved as report_1.pdf"));
        t.set_saved_path(2, QStringLiteral("/downloads/same.pdf"));
        QCOMPARE(view->item(2, COL_NAME)->toolTip(), QStringLiteral("same.pdf"));
    }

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

        QMenu *menu = t.context_menu(-1);
        QAction *clear = menu_action(menu, QStringLiteral("&Clear finished"));
        QVERIFY(clear && clear->isEnabled());
        clear->trigger();
        delete menu;
        QCOMPARE(ids_in_order(t), (QList<int>{2, 3}));
        menu = t.context_menu(-1);
        QVERIFY(!menu_action(menu, QStringLiteral("&Clear finished"))->isEnabled());
        delete menu;
    }

    void finished_receive_row_opens_and_shows_its_file()
    {
        QList<QUrl> opened;
        bool opens = true;
        ui_hooks::open_url_handler = [&](const QUrl &url) {
            opened << url;
            return opens;
        };
        TransfersTable t;
        QSignalSpy failures(&t, &TransfersTable::open_failed);
        t.add(0, QStringLiteral("Receive"), QStringLiteral("a.pdf"), 10,
              QStringLiteral("/downloads"));
        t.set_saved_path(0, QStringLiteral("/downloads/a_1.pdf"));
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
        QMenu *send_menu = t.context_menu(1);
        QVERIFY(!menu_action(send_menu, QStringLiteral("&Open")));
        delete send_menu;

        // What the system cannot open is said, not passed over.
        opens = false;
        emit t.table()->cellDoubleClicked(0, COL_NAME);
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
        opens = true;
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(failures.size(), 1);

        const QString gone = QDir(folder.path()).filePath(QStringLiteral("gone"));
        tab.show_download_folder(gone);
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(opened.size(), 2);
        QCOMPARE(failures.size(), 2);
        QCOMPARE(failures.at(1).at(0).toString(),
                 QStringLiteral("Download folder %1 does not exist - choose another")
                     .arg(QDir::toNativeSeparators(gone)));
    }

    void several_files_show_their_count_and_total()
    {
        QTemporaryDir folder;
        QStringList paths;
        for (int i = 0; i < 3; ++i) {
            const QString path = QDir(folder.path()).filePath(QStringLiteral("p%1.jpg").arg(i));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(512 * (i + 1)));
            paths << path;
        }
        FileTransferTab tab(folder.path());
        tab.show_chosen_files(paths);
        QCOMPARE(tab.file_path_input()->text(), QStringLiteral("3 files (3.00 KB)"));
        tab.show_chosen_files({paths.first()});
        QCOMPARE(tab.file_path_input()->text(), QStringLiteral("p0.jpg (512.00 B)"));
    }

    void rows_are_named_for_a_screen_reader()
    {
        QTemporaryDir folder;
        FileTransferTab tab(folder.path());
        TransfersTable &t = *tab.transfers();
        QTableWidget *view = t.table();
        t.add(7, QStringLiteral("Send"), QStringLiteral("report.pdf"), 100);
        t.update_progress(7, 42, 100);
        QCOMPARE(widget_name(view), QStringLiteral("Transfers"));
        QCOMPARE(cell_name(view, 0, COL_PROGRESS), QStringLiteral("report.pdf, 42 %"));
        QCOMPARE(widget_name(view->cellWidget(0, COL_PROGRESS)),
                 QStringLiteral("report.pdf, 42 %"));
        QCOMPARE(cell_name(view, 0, COL_ACTIONS), QStringLiteral("Cancel report.pdf"));
        QCOMPARE(widget_name(view->cellWidget(0, COL_ACTIONS)),
                 QStringLiteral("Cancel report.pdf"));
        t.complete(7, true);
        QCOMPARE(cell_name(view, 0, COL_PROGRESS), QStringLiteral("report.pdf, 100 %"));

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
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QApplication::setActiveWindow(&tab);
        QTableWidget *view = t.table();
        view->setFocus();
        view->setCurrentCell(0, COL_NAME);
        QTRY_VERIFY(view->hasFocus());
        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(view->currentColumn(), int(COL_SIZE));
        // Tab may pass the rows' buttons, and then leaves; it never cycles through cells.
        QStringList visited;
        bool left = false;
        for (int press = 0; press < 10 && !left; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            visited << (focus ? widget_name(focus) : QStringLiteral("<none>"));
            left = focus && focus != view && !view->isAncestorOf(focus);
        }
        QVERIFY2(left, qPrintable(visited.join(QStringLiteral(" | "))));
    }
};

QUILLMOOR_TEST_MAIN(TestTransfersTable)
#include "test_transfers_table.moc"
