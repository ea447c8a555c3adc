#include "transfer/receive_slot.h"

#include <exception>

#include "common/format_file_size.h"
#include "transfer/exclusive_file.h"
#include "transfer/receive_names.h"

ReceiveSlot::Begin ReceiveSlot::begin(int transfer_id, const QString &name, std::uint64_t size,
                                      const QString &folder)
{
    Begin begun;
    begun.interrupted = in_progress();
    id = transfer_id;
    file_name = name;
    file_size = size;
    received = 0;
    if (file)
        file->close();
    file.reset();
    in_flight.reset();
    try {
        ExclusiveFile target = create_exclusive_file(folder, receive_names::safe_name(name));
        file = std::move(target.file);
        begun.opened = true;
        begun.path = target.path;
    } catch (const std::exception &e) {
        begun.error = QString::fromUtf8(e.what());
    }
    return begun;
}

std::optional<ReceiveSlot::Interrupted> ReceiveSlot::in_progress() const
{
    if (!file || !id)
        return std::nullopt;
    return Interrupted{*id, received, file_size};
}

QString interrupted_reason(const QString &reason, const ReceiveSlot::Interrupted &file)
{
    return QStringLiteral("%1 (%2 of %3 received)")
        .arg(reason, format_file_size(file.bytes_received), format_file_size(file.size));
}

void ReceiveSlot::mark_in_flight(const DirectSocketPtr &connection)
{
    in_flight = connection;
}

ReceiveSlot::Write ReceiveSlot::write(const QByteArray &data)
{
    if (!file || !id)
        return {};
    // A short write (a disk filling up within the chunk) leaves no error behind; writing the
    // rest again meets the system's own error, so that it can be named.
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = file->write(data.constData() + written, data.size() - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != data.size()) {
        QString error = file->errorString();
        file->close();
        file.reset();
        return {Write::Failed, *id, error};
    }
    received += static_cast<std::uint64_t>(data.size());
    return {Write::Written, *id, QString()};
}

ReceiveSlot::End ReceiveSlot::end()
{
    in_flight.reset();
    if (!file)
        return {};
    const bool flushed = file->flush();
    file->close();
    const bool ok = flushed && file->error() == QFileDevice::NoError;
    const QString error = file->errorString();
    file.reset();
    if (!id)
        return {};
    if (!ok)
        return {End::Failed, *id, error};
    return {End::Received, *id, QString()};
}

ReceiveSlot::PeerCancel ReceiveSlot::peer_cancel(const DirectSocketPtr &connection)
{
    if (file) {
        in_flight.reset();
        file->close();
        file.reset();
        return {PeerCancel::FileCancelled, id};
    }
    const DirectSocketPtr marked = in_flight.lock();
    if (marked && marked == connection) {
        in_flight.reset();
        return {PeerCancel::DroppedFileEnded, std::nullopt};
    }
    return {PeerCancel::ForOurSend, std::nullopt};
}

bool ReceiveSlot::drop(int transfer_id)
{
    if (!file || id != transfer_id)
        return false;
    file->close();
    file.reset();
    return true;
}

void ReceiveSlot::reset()
{
    if (file)
        file->close();
    file.reset();
    id.reset();
    // The peer has moved on from whatever was in flight.
    in_flight.reset();
}

void ReceiveSlot::close_file()
{
    if (file)
        file->close();
}
