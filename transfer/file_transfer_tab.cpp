/*
 * Builds the tab's widgets once in the constructor, then changes them through small show_ and set_
 * calls from outside; clicks and toggles leave as signals, so no transfer is started or stopped
 * here. The download folder's state is read again from the file system whenever it may have
 * changed, through check_download_folder(), which all warnings pass through. The "Accept all"
 * button depends on two things, its own checked state and waiting_count, and show_accept_all() is
 * where both are combined.
 */
#include "transfer/file_transfer_tab.h"

#include <cstdint>
#include <exception>

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "common/format_file_size.h"
#include "transfer/download_folder.h"
#include "transfer/local_file.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

FileTransferTab::FileTransferTab(const QString &download_directory, bool ask_before_receiving,
                                 bool accept_from_verified, QWidget *parent)
    : QWidget(parent)
{
    // Without this a QWidget subclass ignores the themes' QWidget background.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QVBoxLayout(this);
    // These widgets are created ahead of build_download_group(), which only arranges them and
    // would otherwise meet uninitialised pointers. They have no parent yet; adding them to a
    // layout gives them one, and with it an owner.
    download_path = new QLineEdit;
    download_warning = new QLabel;
    ask_box = new QCheckBox(QStringLiteral("Ask before receiving files"));
    // Set before the connect below, so that the starting value is not reported as a change made by
    // the user.
    ask_box->setChecked(ask_before_receiving);
    // Drawn by a sheet of its own: under the dark theme the style's box is dark on dark.
    const QString box_sheet = QStringLiteral(
        "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid #888;"
        " border-radius: 2px; }"
        "QCheckBox::indicator:checked { background-color: #14a085; border-color: #14a085; }");
    ask_box->setStyleSheet(box_sheet);
    ask_box->setToolTip(
        QStringLiteral("Each incoming file waits in its row until you accept or decline it"));
    connect(ask_box, &QCheckBox::toggled, this, &FileTransferTab::ask_before_receiving_changed);
    verified_box = new QCheckBox(QStringLiteral("Accept from verified peers"));
    verified_box->setChecked(accept_from_verified);
    // Set by hand once, because the connection to ask_box below acts only when that box changes.
    verified_box->setEnabled(ask_before_receiving);
    verified_box->setStyleSheet(box_sheet);
    verified_box->setAccessibleName(
        QStringLiteral("Accept files without asking from peers marked verified"));
    verified_box->setToolTip(QStringLiteral(
        "Files from a peer whose safety code you have compared and marked as verified arrive "
        "without asking"));
    connect(ask_box, &QCheckBox::toggled, verified_box, &QCheckBox::setEnabled);
    connect(verified_box, &QCheckBox::toggled, this,
            &FileTransferTab::accept_from_verified_changed);
    accept_all = new QPushButton(QStringLiteral("Accept all"));
    accept_all->setCheckable(true);
    accept_all->setEnabled(false);
    accept_all->setToolTip(
        QStringLiteral("Accepts the waiting file and every further file of this peer until its "
                       "files stop coming, or until you press it again"));
    // Reached by a press of the button. The checked state already equals `on` here, so
    // show_accept_all() only works out whether the button stays enabled: switched off with nothing
    // waiting, it greys out at once.
    connect(accept_all, &QPushButton::toggled, this, [this](bool on) {
        show_accept_all(on);
        emit accept_all_toggled(on);
    });
    layout->addWidget(build_download_group());
    // Must follow build_download_group(), which hides the warning label as it places it: called
    // earlier, a missing folder's warning would be hidden again, and the label, still without a
    // parent, would show as a window of its own.
    show_download_folder(download_directory);
    layout->addWidget(build_send_group());
    // The whole queue at a glance, above its rows; only while a queue runs.
    queue_line = new QLabel;
    queue_line->setAccessibleName(QStringLiteral("Send queue"));
    queue_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    queue_line->setVisible(false);
    layout->addWidget(queue_line);
    table = new TransfersTable;
    connect(table, &TransfersTable::waiting_changed, this, &FileTransferTab::show_waiting);
    // The table takes the spare height: the running transfers are what the tab is for.
    layout->addWidget(table, 1);
    // The table names the file it could not open; the reason is added here.
    connect(table, &TransfersTable::open_failed, this, [this](const QString &text) {
        // Has to match the beginning of the table's text, since the path is whatever follows it.
        // "Could not open /tmp/a.txt" gives "/tmp/a.txt", and the message is built anew from that
        // with its reason. A text that begins otherwise is passed on unchanged.
        static const QString prefix = QStringLiteral("Could not open ");
        if (!text.startsWith(prefix)) {
            emit open_failed(text);
            return;
        }
        const QString path = QDir::fromNativeSeparators(text.mid(prefix.size()));
        emit open_failed(could_not_open_text(path));
    });
}

// The reason is deduced after the failure from the file's present state, not taken from the failed
// call. Existence is asked first, because a missing file is not readable either; a path that
// passes both checks leaves only the lack of a program to open it.
QString FileTransferTab::could_not_open_text(const QString &path)
{
    const QFileInfo info(path);
    QString reason;
    if (!info.exists())
        reason = QStringLiteral("it is no longer there");
    else if (!info.isReadable())
        reason = QStringLiteral("it cannot be read");
    else
        reason = info.isDir() ? QStringLiteral("no file manager is set up to show it")
                              : QStringLiteral("no program is set up to open this kind of file");
    return QStringLiteral("Could not open %1: %2").arg(QDir::toNativeSeparators(path), reason);
}

QWidget *FileTransferTab::build_download_group()
{
    auto *group = new QGroupBox(QStringLiteral("Download Folder"));
    auto *column = new QVBoxLayout(group);
    auto *layout = new QHBoxLayout;
    column->addLayout(layout);
    download_path->setReadOnly(true);
    download_path->setAccessibleName(QStringLiteral("Download Folder"));
    layout->addWidget(download_path, 1);
    download_warning->setStyleSheet(QStringLiteral("color: #f44336; font-weight: bold;"));
    download_warning->setTextInteractionFlags(Qt::TextSelectableByMouse);
    download_warning->setVisible(false);
    layout->addWidget(download_warning);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setAccessibleName(QStringLiteral("Browse for download folder"));
    connect(browse, &QPushButton::clicked, this, &FileTransferTab::browse_download_clicked);
    layout->addWidget(browse);
    auto *open = new QPushButton(QStringLiteral("Open download folder"));
    connect(open, &QPushButton::clicked, this, &FileTransferTab::open_download_folder);
    layout->addWidget(open);
    // Added last, so that Tab reaches the box below the folder's row after that row.
    auto *ask_row = new QHBoxLayout;
    ask_row->addWidget(ask_box);
    ask_row->addWidget(verified_box);
    ask_row->addWidget(accept_all);
    ask_row->addStretch();
    column->addLayout(ask_row);
    return group;
}

// file_path and send_button are created here. The button starts disabled, and showing a chosen
// file does not enable it: that takes set_send_enabled().
QWidget *FileTransferTab::build_send_group()
{
    auto *group = new QGroupBox(QStringLiteral("Send File"));
    auto *layout = new QVBoxLayout(group);

    auto *file_row = new QHBoxLayout;
    file_path = new QLineEdit;
    file_path->setReadOnly(true);
    file_path->setPlaceholderText(QStringLiteral("No file selected"));
    file_path->setAccessibleName(QStringLiteral("File to Send"));
    file_row->addWidget(file_path, 1);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setAccessibleName(QStringLiteral("Browse for file to send"));
    connect(browse, &QPushButton::clicked, this, &FileTransferTab::browse_file_clicked);
    file_row->addWidget(browse);
    auto *browse_folder = new QPushButton(QStringLiteral("Browse Folder..."));
    browse_folder->setAccessibleName(QStringLiteral("Browse for folder to send"));
    browse_folder->setToolTip(QStringLiteral("Chooses every file in a folder and its subfolders"));
    connect(browse_folder, &QPushButton::clicked, this, &FileTransferTab::browse_folder_clicked);
    file_row->addWidget(browse_folder);
    layout->addLayout(file_row);

    send_button = new QPushButton(QStringLiteral("Send File"));
    send_button->setEnabled(false);
    connect(send_button, &QPushButton::clicked, this, &FileTransferTab::send_clicked);
    layout->addWidget(send_button);
    return group;
}

void FileTransferTab::show_download_folder(const QString &folder)
{
    download_folder = folder;
    download_path->setText(folder);
    // A new folder has had no problem reported yet, so its first failure counts as news again.
    download_problem_said = false;
    check_download_folder();
}

QString FileTransferTab::check_download_folder()
{
    const QString problem = download_folder_problem(download_folder);
    // Said beside the field, capitalised as a sentence of its own.
    QString shown = problem;
    // An empty string has no first character to write to, hence the test. Only the copy is
    // capitalised; callers get the text as it came.
    if (!shown.isEmpty())
        shown[0] = shown[0].toUpper();
    download_warning->setText(shown.isEmpty() ? QString() : QStringLiteral("\u26A0 ") + shown);
    // The bare sentence, without the warning sign, for screen readers.
    download_warning->setAccessibleName(shown);
    download_warning->setVisible(!problem.isEmpty());
    return problem;
}

void FileTransferTab::showEvent(QShowEvent *event)
{
    check_download_folder();
    QWidget::showEvent(event);
}

bool FileTransferTab::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        check_download_folder();
    // The activation is only observed, never consumed. The base class must still get each event,
    // as it is also what calls showEvent().
    return QWidget::event(event);
}

bool FileTransferTab::report_download_folder_problem()
{
    check_download_folder();
    // Read before the flag is set: three failed files in a row give true, false, false, until
    // another folder is shown or download_folder_works() clears the flag.
    const bool first = !download_problem_said;
    download_problem_said = true;
    return first;
}

void FileTransferTab::download_folder_works()
{
    download_problem_said = false;
    // Hidden without asking the file system, since a file just created there is proof enough.
    download_warning->setVisible(false);
}

void FileTransferTab::show_chosen_file(const QString &path)
{
    QString size_text;
    try {
        size_text = format_file_size(local_file_size(path));
    } catch (const std::exception &e) {
        // Vanished right after the choice: say so; a send would fail with the same text.
        size_text = QString::fromUtf8(e.what());
    }
    // Both values go in with one arg() call, so a file name that itself contains "%2" is shown as
    // it is, not filled in with the size.
    file_path->setText(QStringLiteral("%1 (%2)").arg(local_file_name(path), size_text));
}

void FileTransferTab::show_chosen_files(const QStringList &paths)
{
    if (paths.isEmpty()) {
        file_path->clear();
        return;
    }
    if (paths.size() == 1) {
        show_chosen_file(paths.constFirst());
        return;
    }
    std::int64_t total = 0;
    for (const QString &path : paths) {
        // Caught per file, so that one failure does not lose the rest: sizes of 10 bytes,
        // unreadable and 20 bytes show as 3 files with a total of 30 bytes.
        try {
            total += local_file_size(path);
        } catch (const std::exception &) {
            // Counted as nothing here; its send says why it cannot be read.
        }
    }
    file_path->setText(
        QStringLiteral("%1 files (%2)").arg(paths.size()).arg(format_file_size(total)));
}

void FileTransferTab::open_download_folder()
{
    QString problem = check_download_folder();
    // A folder with a known problem is never handed to the system; the problem itself becomes the
    // message.
    if (!problem.isEmpty()) {
        problem[0] = problem[0].toUpper();
        emit open_failed(problem);
        return;
    }
    if (!ui_hooks::open_url(QUrl::fromLocalFile(download_folder)))
        emit open_failed(could_not_open_text(download_folder));
}

bool FileTransferTab::ask_before_receiving() const
{
    return ask_box->isChecked();
}

bool FileTransferTab::accept_from_verified() const
{
    // The tick alone, even while the box is greyed out: turning asking off disables the box but
    // does not untick it.
    return verified_box->isChecked();
}

void FileTransferTab::set_send_enabled(bool enabled)
{
    send_button->setEnabled(enabled);
}

void FileTransferTab::show_queue_summary(const QString &text)
{
    queue_line->setText(text);
    queue_line->setVisible(!text.isEmpty());
}

void FileTransferTab::show_accept_all(bool on)
{
    if (accept_all->isChecked() != on) {
        // Without this, setChecked() would emit toggled, and accept_all_toggled would report a
        // change made by the program as the user's.
        const QSignalBlocker quiet(accept_all);
        accept_all->setChecked(on);
    }
    // Offered while a file waits; once on, it stays reachable to be turned off.
    accept_all->setEnabled(on || waiting_count > 0);
}

void FileTransferTab::show_waiting(int count)
{
    // Stored first, because show_accept_all() reads it. Passing the present checked state leaves
    // that as it is and only renews the enabled state: at a count of 0 the button greys out unless
    // it is on.
    waiting_count = count;
    show_accept_all(accept_all->isChecked());
}

QString FileTransferTab::title(int waiting)
{
    return waiting > 0 ? QStringLiteral("File Transfer (%1)").arg(waiting)
                       : QStringLiteral("File Transfer");
}
