#pragma once

#include <memory>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "app/quillmoor.h"
#include "packet_reader.h"

// A hand-driven peer for one real window: connects to the window's listen port, sends its
// nickname and then whatever the test writes; a PacketReader records what the window sends.
class FakePeer {
public:
    // Connects and waits until the window has made the connection current. A timeout_ms of 0
    // or more replaces the socket's timeout before the reader thread starts (changing it
    // later would race with that thread's reads).
    explicit FakePeer(Quillmoor &window, PacketReader::Callback on_packet = {},
                      int timeout_ms = -1);

    void send(DataPacketType type, const QByteArray &payload = QByteArray());
    void send_file_start(const QByteArray &utf8_name, quint64 size);

    DirectSocketPtr sock;
    std::unique_ptr<PacketReader> reader;
};

// Chooses `path` through the file dialog hook and presses "Send File"; returns the id of
// the new send.
int send_path(Quillmoor &window, const QString &path);

// What a row of the transfers table holds, read from its model; column as in TransfersModel.
QVariant row_data(const Quillmoor &window, int transfer_id, int column, int role = Qt::DisplayRole);
QString row_status(const Quillmoor &window, int transfer_id);
QString row_name(const Quillmoor &window, int transfer_id);
int row_progress(const Quillmoor &window, int transfer_id);
bool row_cancel_enabled(const Quillmoor &window, int transfer_id);
// Chooses `text` ("&Accept", "&Decline", "&Cancel", ...) in the row's context menu; false when
// the menu does not offer it.
bool choose_in_row_menu(Quillmoor &window, int transfer_id, const QString &text);
QString chat_text(const Quillmoor &window);
QString chat_html(const Quillmoor &window);

// A file of `size` bytes: random for small sizes, sparse zeros (fast, no disk) otherwise.
QString make_file(const QString &folder, const QString &name, qint64 size, bool random);
QByteArray file_bytes(const QString &path);
// Names of the files in a folder, sorted.
QStringList folder_entries(const QString &folder);
