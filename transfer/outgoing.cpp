/*
 * Lets the user pick a file, by dialog or by drop, and sends it on a worker. Both ways of picking
 * end in choose_file, which stores selected_file_path; send_file then adds a table row, registers
 * a FileTransferManager with transfer_session and starts it. The worker's signals come back
 * through queued connections to update_send_progress, send_complete or send_error. The send button
 * follows this path: it is off while nothing can be sent and while a send is registered.
 */
#include "app/quillmoor.h"

#include <algorithm>
#include <exception>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/ui_hooks.h"
#include "common/format_file_size.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/local_file.h"
#include "transfer/transfer_groups.h"

QGroupBox *build_send_group(Quillmoor &window)
{
    auto *group = new QGroupBox(QStringLiteral("Send File"));
    auto *layout = new QVBoxLayout(group);

    auto *file_row = new QHBoxLayout;
    window.file_path_input = new QLineEdit;
    window.file_path_input->setReadOnly(true);
    window.file_path_input->setPlaceholderText(QStringLiteral("No file selected"));
    window.file_path_input->setAccessibleName(QStringLiteral("File to Send"));
    // Drops are taken by the whole window, not by the field alone; without this call
    // dragEnterEvent and dropEvent would not be reached.
    window.setAcceptDrops(true);
    file_row->addWidget(window.file_path_input, 1);
    auto *browse = new QPushButton(QStringLiteral("Browse..."));
    QObject::connect(browse, &QPushButton::clicked, &window, &Quillmoor::select_file);
    file_row->addWidget(browse);
    layout->addLayout(file_row);

    window.send_file_button = new QPushButton(QStringLiteral("Send File"));
    // Off until choose_file finds both a chosen file and a connected peer.
    window.send_file_button->setEnabled(false);
    QObject::connect(window.send_file_button, &QPushButton::clicked, &window,
                     &Quillmoor::send_file);
    layout->addWidget(window.send_file_button);
    return group;
}

void Quillmoor::select_file()
{
    const QString path = ui_hooks::get_open_file_name(this, QStringLiteral("Select File"));
    // A cancelled dialog gives an empty path and leaves the earlier choice in place.
    if (!path.isEmpty())
        choose_file(path);
}

void Quillmoor::choose_file(const QString &path)
{
    // The path is kept even when its size cannot be read: send_file asks for the size again, so a
    // file that has come back by then can still be sent.
    selected_file_path = path;
    QString size_text;
    try {
        size_text = format_file_size(local_file_size(path));
    } catch (const std::exception &e) {
        // Vanished right after the choice: say so; a send would fail with the same text.
        size_text = QString::fromUtf8(e.what());
    }
    file_path_input->setText(QStringLiteral("%1 (%2)").arg(local_file_name(path), size_text));
    send_file_button->setEnabled(peer_socket() && !send_registered());
}

namespace {

// The one local file (not a folder) that a drag carries, or nothing.
QString dropped_file(const QMimeData *data)
{
    // Several files at once are refused as a whole instead of taking the first: a drag with two
    // URLs gives an empty path.
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return QString();
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile())
        return QString();
    return url.toLocalFile();
}

} // namespace

void Quillmoor::dragEnterEvent(QDragEnterEvent *event)
{
    // A drag that is not accepted here is not offered to dropEvent, and the pointer shows that it
    // is refused.
    if (!dropped_file(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void Quillmoor::dropEvent(QDropEvent *event)
{
    // Looked up again, since the file may have gone between entering the window and the drop.
    const QString path = dropped_file(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    choose_file(path);
}

void Quillmoor::send_file()
{
    if (selected_file_path.isEmpty() || !peer_socket())
        return;
    try {
        const int transfer_id = transfer_session.take_transfer_id();
        // Read before the row is added: when this throws, the table has no row that would never
        // end, and only the id taken above is used up.
        const std::int64_t size = local_file_size(selected_file_path);
        add_transfer_to_table(transfer_id, QStringLiteral("Send"),
                              local_file_name(selected_file_path),
                              static_cast<std::uint64_t>(size));
        send_file_button->setEnabled(false);

        auto *worker = new FileTransferManager(peer_socket(), selected_file_path);
        // Registered and connected before start(), so that the session knows the worker and no
        // early signal is lost.
        transfer_session.add_send(transfer_id, worker);
        // The signals carry no id, so each lambda holds its own copy. The worker emits from
        // another thread; the queued connection with this as context runs the lambda in the
        // window's thread, where widgets may be touched.
        connect(
            worker, &FileTransferManager::progress_update, this,
            [this, transfer_id](qint64 sent, qint64 total) {
                update_send_progress(transfer_id, sent, total);
            },
            Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_complete, this,
            [this, transfer_id] { send_complete(transfer_id); }, Qt::QueuedConnection);
        connect(
            worker, &FileTransferManager::transfer_error, this,
            [this, transfer_id](const QString &error) { send_error(transfer_id, error); },
            Qt::QueuedConnection);
        worker->start();
    } catch (const std::exception &e) {
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") +
                               QString::fromUtf8(e.what()));
        send_file_button->setEnabled(true);
    }
}

void Quillmoor::update_send_progress(int transfer_id, qint64 sent, qint64 total)
{
    const auto size = transfer_sizes.find(transfer_id);
    // Clamped before the cast: -1 would otherwise become 18446744073709551615 bytes.
    const std::uint64_t done = static_cast<std::uint64_t>(std::max<qint64>(0, sent));
    // The size recorded with the row is preferred over the worker's total, so the row keeps to one
    // total while it runs.
    const std::uint64_t actual = size != transfer_sizes.end()
                                     ? size->second
                                     : static_cast<std::uint64_t>(std::max<qint64>(0, total));
    update_transfer_progress(
        transfer_id, done, actual,
        QStringLiteral("Sending %1 / %2").arg(format_file_size(done), format_file_size(actual)));
}

void Quillmoor::send_complete(int transfer_id)
{
    complete_transfer(transfer_id, true);
    // The button comes back only when no send is registered any more.
    send_file_button->setEnabled(!send_registered());
    append_chat_line(QStringLiteral("<span style='color: green;'>--- File sent ---</span>"));
}

void Quillmoor::send_error(int transfer_id, const QString &error)
{
    complete_transfer(transfer_id, false, error);
    send_file_button->setEnabled(!send_registered());
}
