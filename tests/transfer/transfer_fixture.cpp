/*
 * Drives a real window from a test, both over the wire and through its interface. FakePeer opens a
 * TCP connection to the window's listen port, while the free functions start sends through the
 * dialog hook and read results back from the transfers table's model and the chat display. The row
 * readers go through row_data, which looks a row up by transfer id. The file helpers build the
 * input and read back what arrived.
 */
#include "transfer_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QRandomGenerator>
#include <QTest>
#include <QTextEdit>

#include "connection/chat_tab.h"
#include "net/packet.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

FakePeer::FakePeer(Quillmoor &window, PacketReader::Callback on_packet, int timeout_ms)
{
    // The listen server's thread runs a moment before its socket listens.
    QDeadlineTimer deadline(10000);
    // Only a refused connection is retried, for up to 10 s; another error, or a refusal after the
    // deadline, leaves the constructor as an exception.
    for (;;) {
        try {
            sock = std::make_shared<DirectSocket>(
                net::tcp_connect("127.0.0.1", window.server_port, 5000));
            break;
        } catch (const net::NetError &e) {
            if (e.kind() != net::ErrorKind::Refused || deadline.hasExpired())
                throw;
            // Waits with the event loop running, so the window, which shares this thread, can go
            // on working between attempts.
            QTest::qWait(20);
        }
    }
    if (timeout_ms >= 0)
        sock->set_timeout_ms(timeout_ms);
    send(DataPacketType::NICKNAME, "fake");
    reader = std::make_unique<PacketReader>(sock, std::move(on_packet));
    // A timeout here only warns: the constructor still returns, and the test goes on with a peer
    // the window has not taken.
    if (!QTest::qWaitFor([&] { return window.peer_connection; }, 10000))
        qWarning("the window did not take the fake peer's connection");
}

void FakePeer::send(DataPacketType type, const QByteArray &payload)
{
    sock->send_data(std::string_view(payload.data(), payload.size()), type);
}

void FakePeer::send_file_start(const QByteArray &utf8_name, quint64 size)
{
    const std::string payload =
        packet::encode_file_start(size, std::string_view(utf8_name.data(), utf8_name.size()));
    send(DataPacketType::FILE_START, QByteArray::fromStdString(payload));
}

int send_path(Quillmoor &window, const QString &path)
{
    ui_hooks::open_file_name = [path](QWidget *, const QString &, const QString &) { return path; };
    window.select_file();
    ui_hooks::open_file_name = nullptr;
    // Read before send_file(), since starting the send may move the next id on.
    const int id = window.transfer_session.next_transfer_id();
    window.send_file();
    return id;
}

QVariant row_data(const Quillmoor &window, int transfer_id, int column, int role)
{
    const TransfersModel *model = window.transfers_table->model();
    const int row = window.transfers_table->row_of(transfer_id);
    // A missing row gives an invalid QVariant, which the readers below turn into "<no row>" or -1,
    // so it can't be mistaken for an empty status or 0 percent.
    return row < 0 ? QVariant() : model->index(row, column).data(role);
}

QString row_status(const Quillmoor &window, int transfer_id)
{
    const QVariant status = row_data(window, transfer_id, TransfersModel::COL_STATUS);
    return status.isValid() ? status.toString() : QStringLiteral("<no row>");
}

QString row_name(const Quillmoor &window, int transfer_id)
{
    const QVariant name = row_data(window, transfer_id, TransfersModel::COL_NAME);
    return name.isValid() ? name.toString() : QStringLiteral("<no row>");
}

int row_progress(const Quillmoor &window, int transfer_id)
{
    const QVariant percent =
        row_data(window, transfer_id, TransfersModel::COL_PROGRESS, TransfersModel::PERCENT_ROLE);
    return percent.isValid() ? percent.toInt() : -1;
}

bool row_cancel_enabled(const Quillmoor &window, int transfer_id)
{
    return row_data(window, transfer_id, TransfersModel::COL_ACTIONS, TransfersModel::ACTION_ROLE)
               .toInt() == TransfersModel::ACTION_CANCEL;
}

bool choose_in_row_menu(Quillmoor &window, int transfer_id, const QString &text)
{
    QMenu *menu = window.transfers_table->context_menu(window.transfers_table->row_of(transfer_id));
    bool found = false;
    for (QAction *action : menu->actions()) {
        // The text must match with its mnemonic: "&Cancel" is found, "Cancel" is not. A disabled
        // action counts as not offered.
        if (action->text() == text && action->isEnabled()) {
            action->trigger();
            found = true;
            break;
        }
    }
    // The caller owns the menu, so it is freed whether or not an action matched.
    delete menu;
    return found;
}

QString chat_text(const Quillmoor &window)
{
    return window.chat_tab->chat_display()->toPlainText();
}

QString chat_html(const Quillmoor &window)
{
    return window.chat_tab->chat_display()->toHtml();
}

QString make_file(const QString &folder, const QString &name, qint64 size, bool random)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    // WriteOnly empties an existing file first. Failure shows only as an empty path.
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    if (random) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            bytes[i] = char(QRandomGenerator::global()->generate());
        file.write(bytes);
    } else {
        file.resize(size);
    }
    return path;
}

QByteArray file_bytes(const QString &path)
{
    QFile file(path);
    // A file that can't be opened reads the same as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList folder_entries(const QString &folder)
{
    // Subfolders are left out, as QDir::Dirs is not asked for; hidden files are listed.
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}
