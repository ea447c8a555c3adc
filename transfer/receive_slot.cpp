/*
 * Keeps the state of one incoming file and hands its bytes to a writer thread, whose reports later
 * settle how the file ended. begin() opens a file, chunks then arrive through write() or straight
 * from the listener by the route, and end() moves the file into the finishing map. Its result
 * comes back through written() or part_written(), looked up there by transfer id, so a new file
 * can begin while earlier ones are still being closed. The flag open marks the current file, while
 * id outlives it until reset() or the next begin(). Steps that end a file close the route first,
 * because that moves the routed byte count into received.
 */
#include "transfer/receive_slot.h"

#include <algorithm>
#include <exception>

#include <QFileInfo>

#include "common/format_file_size.h"
#include "transfer/exclusive_file.h"
#include "transfer/part_file.h"
#include "transfer/receive_names.h"
#include "transfer/resume_offset.h"

// The backlog is read from the new writer, so file_writer must stay declared before backlog in the
// class: members are initialised in declaration order.
ReceiveSlot::ReceiveSlot(std::int64_t backlog_limit)
    : file_writer(new FileWriter(backlog_limit)), backlog(file_writer->backlog())
{
    file_writer->start();
}

ReceiveSlot::~ReceiveSlot()
{
    // The route's callback holds the raw writer pointer, so it is closed before the writer is
    // deleted. After take_writer() the pointer is null and the delete does nothing.
    close_route();
    delete file_writer;
}

ReceiveSlot::Begin ReceiveSlot::begin(int transfer_id, const QString &name, std::uint64_t size,
                                      const QString &folder, std::optional<std::uint32_t> peer_id,
                                      const ResumeFrom &resume)
{
    Begin begun;
    // Must run before the fields below are overwritten, since it reads the old file's id, size and
    // count. It also leaves open false, so when creating the new file throws, write() ignores the
    // chunks that follow.
    begun.interrupted = interrupt(true);
    id = transfer_id;
    file_name = name;
    file_size = size;
    received = 0;
    peer = peer_id;
    in_flight.reset();
    try {
        const QString safe = receive_names::safe_name(name);
        ExclusiveFile target;
        // A part that cannot be reopened is no error: target stays empty, begun.offset stays 0 and
        // a new file is created below.
        if (peer_id && resume.offset > 0 && !resume.part.isEmpty()) {
            PartFile kept = open_part(folder, resume.part, resume.offset);
            if (kept.file) {
                target.file = std::move(kept.file);
                target.path = kept.path;
                begun.offset = resume.offset;
            }
        }
        if (!target.file)
            target = create_exclusive_file(folder, peer_id ? resume::part_name(safe) : safe);
        begun.path = target.path;
        // Resumed bytes count as received, so the later comparison with the announced size holds.
        // With 2 MB kept of a 5 MB file, the count starts at 2 MB and reaches the size after 3 MB
        // more.
        received = begun.offset;
        if (file_writer) {
            // The record takes the name actually created, which may differ from the wanted one
            // when that was taken. It is registered before the writer gets the file, because
            // progress saved for an unknown key is not written.
            if (peer_id && resume.records && resume.key) {
                ResumeRecord record{*resume.key, begun.offset,
                                    resume.part_prefix + QFileInfo(target.path).fileName(), 0};
                record.tree = resume.tree;
                resume.records->begin(record);
            }
            if (peer_id)
                file_writer->open_part(transfer_id, std::move(target.file), target.path, safe,
                                       begun.offset, resume.records, resume.key);
            else
                file_writer->open(transfer_id, std::move(target.file), target.path);
            open = true;
            // Comes after the writer has been given the file, so that no routed chunk reaches it
            // ahead of the open.
            open_route();
        }
        begun.opened = true;
    } catch (const std::exception &e) {
        begun.error = QString::fromUtf8(e.what());
    }
    return begun;
}

bool ReceiveSlot::prefix(std::uint32_t peer_id, const extension::Digest &digest)
{
    // An empty peer compares unequal to any id, so a file from a peer that confirms nothing is
    // refused here too.
    if (!open || !id || peer != peer_id || !file_writer)
        return false;
    file_writer->check_prefix(*id, digest);
    return true;
}

std::optional<ReceiveSlot::Interrupted> ReceiveSlot::in_progress() const
{
    if (!open || !id)
        return std::nullopt;
    return Interrupted{*id, bytes_received(), file_size};
}

std::optional<ReceiveSlot::Interrupted> ReceiveSlot::interrupt(bool replaced, bool remove_part)
{
    if (!open || !id)
        return std::nullopt;
    close_route();
    open = false;
    // The last argument is true only for a replaced file without a single byte. It relies on the
    // route being closed above, as routed bytes would otherwise be missing from the count; a
    // resumed part starts at its offset and so does not count as empty.
    const std::uint64_t kept =
        file_writer ? file_writer->discard(*id, remove_part, replaced && received == 0) : received;
    return Interrupted{*id, kept, file_size};
}

QString interrupted_reason(const QString &reason, const ReceiveSlot::Interrupted &file)
{
    // The three values are filled in by one arg() call, so a "%2" inside the reason is not
    // replaced in turn.
    return QStringLiteral("%1 (%2 of %3 received)")
        .arg(reason, format_file_size(file.bytes_received), format_file_size(file.size));
}

QString short_file_reason(std::uint64_t received, std::uint64_t size)
{
    return QStringLiteral("only %1 of %2 arrived")
        .arg(format_file_size(received), format_file_size(size));
}

void ReceiveSlot::set_chunk_route(std::shared_ptr<ChunkRoute> chunk_route)
{
    // Closed before the pointer is replaced, or the bytes of the old route would drop out of
    // bytes_received().
    close_route();
    route = std::move(chunk_route);
    // A file already open (none at a connection's start) goes on through write().
}

void ReceiveSlot::open_route()
{
    if (!route || !file_writer || !id)
        return;
    // Copied for the callback, which then stays tied to this transfer even after id changes.
    const int file = *id;
    // A confirmed file is hashed as it is written: the writer's thread writes it beside the
    // listener and the digest, which is faster than the listener writing it between them.
    const bool write_here = !peer.has_value();
    // The listener's calls pass the writer's gate: a chunk routed as the writer stops finds
    // it closed.
    route->open([writer = file_writer, gate = file_writer->listener_gate(), file,
                 write_here](const QByteArray &data, bool here) {
        const CallGate::Pass pass(*gate);
        if (!pass)
            return;
        if (here && write_here)
            writer->write_here(file, data);
        else
            writer->write(file, data);
    });
}

// The same route can be closed twice, for example by end() and then by set_chunk_route(), so the
// total depends on a repeated close() returning 0.
void ReceiveSlot::close_route()
{
    if (route)
        received += route->close();
}

void ReceiveSlot::mark_in_flight(const DirectSocketPtr &connection)
{
    in_flight = connection;
}

ReceiveSlot::Write ReceiveSlot::write(const QByteArray &data)
{
    if (!open || !id)
        return {};
    // No null check is needed: open is set only when there is a writer, and take_writer() clears
    // it.
    file_writer->write(*id, data);
    received += static_cast<std::uint64_t>(data.size());
    return {Write::Written, *id};
}

ReceiveSlot::End ReceiveSlot::end()
{
    // Cleared even when no file is open, since the closing packet may belong to a file this side
    // has dropped.
    in_flight.reset();
    if (!open || !id)
        return {};
    close_route();
    open = false;
    // A snapshot, because the next begin() overwrites these fields, perhaps before the writer
    // reports.
    finishing[*id] = Finishing{file_name, file_size, received, std::nullopt};
    file_writer->finish(*id);
    return {End::Finishing, *id, file_name, QString(), {}, {}, {}};
}

ReceiveSlot::End ReceiveSlot::end(const extension::Digest &expected)
{
    in_flight.reset();
    if (!open || !id || !peer)
        return {};
    close_route();
    open = false;
    finishing[*id] = Finishing{file_name, file_size, received, peer};
    // The last argument tells the writer whether the count, resumed bytes included, equals the
    // announced size.
    file_writer->finish_part(*id, expected, received == file_size);
    End ended{End::Finishing, *id, file_name, QString(), {}, {}, {}};
    ended.peer_id = peer;
    return ended;
}

ReceiveSlot::End ReceiveSlot::part_written(int transfer_id, const QString &error,
                                           const QByteArray &digest, bool same, const QString &path)
{
    const auto found = finishing.find(transfer_id);
    // No entry means that drop() or take_writer() removed it meanwhile; the late report is
    // ignored.
    if (found == finishing.end())
        return {};
    const Finishing file = found->second;
    finishing.erase(found);
    End ended{End::Failed, transfer_id, file.name, error, {}, {}, {}};
    ended.peer_id = file.peer_id;
    ended.path = path;
    // A digest of any other length, such as an empty one, leaves ended.digest unset.
    if (digest.size() == static_cast<qsizetype>(extension::DIGEST_BYTES)) {
        extension::Digest value{};
        std::copy(digest.begin(), digest.end(), reinterpret_cast<char *>(value.data()));
        ended.digest = value;
    }
    if (!error.isEmpty())
        return ended;
    if (same) {
        ended.kind = End::Received;
        return ended;
    }
    ended.kind = End::Differs;
    // Fewer bytes than announced: said as such; otherwise the bytes are not the sender's.
    ended.error = file.received < file.size ? short_file_reason(file.received, file.size)
                                            : QStringLiteral("the received copy differs");
    return ended;
}

std::optional<std::uint32_t> ReceiveSlot::peer_id_of(int transfer_id) const
{
    if (open && id == transfer_id)
        return peer;
    const auto found = finishing.find(transfer_id);
    if (found != finishing.end())
        return found->second.peer_id;
    return std::nullopt;
}

// Prefers the open file; among finishing ones the lowest transfer id wins, as the map is ordered
// by it.
std::optional<int> ReceiveSlot::transfer_of_peer(std::uint32_t peer_id) const
{
    if (open && id && peer == peer_id)
        return id;
    for (const auto &[transfer_id, file] : finishing) {
        if (file.peer_id == peer_id)
            return transfer_id;
    }
    return std::nullopt;
}

ReceiveSlot::End ReceiveSlot::written(int transfer_id, const QString &error)
{
    const auto found = finishing.find(transfer_id);
    if (found == finishing.end())
        return {};
    const Finishing file = found->second;
    finishing.erase(found);
    End ended{End::Failed, transfer_id, file.name, error, {}, {}, {}};
    // A sender that announced more than it sent (its file shrank) has not sent the file.
    if (ended.error.isEmpty() && file.received < file.size)
        ended.error = short_file_reason(file.received, file.size);
    if (ended.error.isEmpty())
        ended.kind = End::Received;
    return ended;
}

ReceiveSlot::End ReceiveSlot::write_failed(int transfer_id, const QString &error)
{
    // A report about a file that is no longer open changes nothing, so a newer file in the slot is
    // not ended by it.
    if (!open || id != transfer_id)
        return {};
    // The writer has closed the file and drops the rest of it.
    close_route();
    open = false;
    return {End::Failed, transfer_id, file_name, error, {}, {}, {}};
}

ReceiveSlot::PeerCancel ReceiveSlot::peer_cancel(const DirectSocketPtr &connection,
                                                 bool remove_part)
{
    if (open && remove_part) {
        in_flight.reset();
        interrupt(false, true);
        return {PeerCancel::FileCancelled, id};
    }
    if (open) {
        in_flight.reset();
        // The route closes before the writer is told to close the file, so that routed chunks are
        // queued ahead of that. No finishing entry is made, so written() would ignore a report on
        // this file.
        close_route();
        open = false;
        // What arrived before the cancel stays in the file.
        file_writer->close_when_written(*id);
        return {PeerCancel::FileCancelled, id};
    }
    const DirectSocketPtr marked = in_flight.lock();
    // An expired mark locks to null, which must not match a null connection. Clearing the mark on
    // a match lets the next cancel on this connection count as one for our own send.
    if (marked && marked == connection) {
        in_flight.reset();
        return {PeerCancel::DroppedFileEnded, std::nullopt};
    }
    return {PeerCancel::ForOurSend, std::nullopt};
}

bool ReceiveSlot::drop(int transfer_id, bool remove_part)
{
    // Erasing the entry first makes the writer's later report for this file Ignored.
    if (finishing.erase(transfer_id) != 0) {
        if (file_writer)
            file_writer->discard(transfer_id, remove_part);
        return false;
    }
    if (!open || id != transfer_id)
        return false;
    interrupt(false, remove_part);
    return true;
}

void ReceiveSlot::reset()
{
    // Needs id, so it runs before id is cleared. Files in finishing are left alone and still get
    // their reports.
    interrupt();
    id.reset();
    // The peer has moved on from whatever was in flight.
    in_flight.reset();
}

FileWriter *ReceiveSlot::take_writer()
{
    FileWriter *writer = file_writer;
    // Adds the routed bytes to the count before the route is let go. The caller owns the returned
    // writer from here on.
    close_route();
    route.reset();
    open = false;
    finishing.clear();
    file_writer = nullptr;
    if (writer)
        writer->stop();
    return writer;
}
