#include "transfer_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include "connection/chat_tab.h"
#include "net/packet.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

FakePeer::FakePeer(Quillmoor &window, PacketReader::Callback on_packet)
{
    // The listen server's thread runs a moment before its socket listens.
    QDeadlineTimer deadline(10000);
    for (;;) {
        try {
            sock = std::make_shared<DirectSocket>(
                net::tcp_connect("127.0.0.1", window.server_port, 5000));
            break;
        } catch (const net::NetError &e) {
            if (e.kind() != net::ErrorKind::Refused || deadline.hasExpired())
                throw;
            QTest::qWait(20);
        }
    }
    send(DataPacketType::NICKNAME, "fake");
    reader = std::make_unique<PacketReader>(sock, std::move(on_packet));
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
    const int id = window.transfer_session.next_transfer_id();
    window.send_file();
    return id;
}

namespace {

int row_of(const Quillmoor &window, int transfer_id)
{
    return window.transfers_table->row_of(transfer_id);
}

} // namespace

QString row_status(const Quillmoor &window, int transfer_id)
{
    const int row = row_of(window, transfer_id);
    const QTableWidgetItem *item =
        row < 0 ? nullptr : window.transfers_table->table()->item(row, 4);
    return item ? item->text() : QStringLiteral("<no row>");
}

QString row_name(const Quillmoor &window, int transfer_id)
{
    const int row = row_of(window, transfer_id);
    const QTableWidgetItem *item =
        row < 0 ? nullptr : window.transfers_table->table()->item(row, 1);
    return item ? item->text() : QStringLiteral("<no row>");
}

int row_progress(const Quillmoor &window, int transfer_id)
{
    const int row = row_of(window, transfer_id);
    auto *bar =
        row < 0 ? nullptr
                : qobject_cast<QProgressBar *>(window.transfers_table->table()->cellWidget(row, 3));
    return bar ? bar->value() : -1;
}

bool row_cancel_enabled(const Quillmoor &window, int transfer_id)
{
    const int row = row_of(window, transfer_id);
    QWidget *button = row < 0 ? nullptr : window.transfers_table->table()->cellWidget(row, 5);
    return button && button->isEnabled();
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
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList folder_entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}
