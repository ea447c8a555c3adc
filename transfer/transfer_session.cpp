#include "transfer/transfer_session.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "transfer/disk_space.h"
#include "transfer/download_folder.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/receive_names.h"

namespace {

void send_empty(const DirectSocketPtr &sock, DataPacketType type)
{
    if (!sock)
        throw std::runtime_error("Not connected");
    sock->post_data(std::string_view(), type);
}

} // namespace

void TransferSession::set_socket(DirectSocketPtr socket)
{
    sock = std::move(socket);
}

void TransferSession::set_peer_capabilities(std::optional<extension::Capabilities> caps)
{
    peer_caps = std::move(caps);
}

TransferSession::Start TransferSession::file_start(const QString &filename, std::uint64_t filesize,
                                                   const QString &folder, bool ask)
{
    Start start;
    // What the user sees is the name the file gets: nothing the peer hides in the announced
    // name (controls, a reversed extension) reaches the table or the chat.
    start.name = receive_names::safe_name(receive_names::final_component(filename));
    start.transfer_id = take_transfer_id();
    // A new FILE_START shows that the sender has given up on a file held for an answer.
    start.withdrawn_offer = withdraw_offer();
    if (ask) {
        // Whatever was still being received has been given up by its sender.
        start.interrupted = slot.interrupt(true);
        slot.reset();
        offer = Offer{start.transfer_id, start.name, filesize};
        start.asked = true;
        return start;
    }
    open_and_acknowledge(start, filesize, folder);
    return start;
}

TransferSession::Start TransferSession::accept(int transfer_id, const QString &folder)
{
    Start start;
    if (!offer || offer->transfer_id != transfer_id)
        return start;
    start.transfer_id = offer->transfer_id;
    start.name = offer->name;
    const std::uint64_t size = offer->size;
    offer.reset();
    open_and_acknowledge(start, size, folder);
    return start;
}

bool TransferSession::decline(int transfer_id)
{
    if (!offer || offer->transfer_id != transfer_id)
        return false;
    offer.reset();
    refuse_announced_file();
    return true;
}

std::optional<int> TransferSession::withdraw_offer()
{
    if (!offer)
        return std::nullopt;
    const int id = offer->transfer_id;
    offer.reset();
    return id;
}

void TransferSession::open_and_acknowledge(Start &start, std::uint64_t filesize,
                                           const QString &folder)
{
    // A file that cannot fit is refused before anything is created, as a missing folder is:
    // acknowledged, it would fill the disk and then fail anyway.
    if (download_folder_problem(folder).isEmpty()) {
        const QString no_room = disk_space::refusal(filesize, disk_space::free_bytes(folder));
        if (!no_room.isEmpty()) {
            // Whatever was still being received has been given up by its sender.
            start.interrupted = slot.interrupt(true);
            slot.reset();
            progress_clock.invalidate();
            start.error = no_room;
            refuse_announced_file();
            return;
        }
    }
    const ReceiveSlot::Begin opened = slot.begin(start.transfer_id, start.name, filesize, folder);
    progress_clock.invalidate();
    start.error = opened.error;
    start.saved_path = opened.path;
    start.interrupted = opened.interrupted;
    if (!opened.opened) {
        const QString problem = download_folder_problem(folder);
        if (!problem.isEmpty()) {
            start.error = problem;
            start.folder_problem = true;
        }
        refuse_announced_file();
        return;
    }
    try {
        send_empty(sock, DataPacketType::FILE_ACK);
        slot.mark_in_flight(sock);
        start.ok = true;
        start.error.clear();
    } catch (const std::exception &e) {
        start.error = QString::fromUtf8(e.what());
    }
}

TransferSession::Chunk TransferSession::file_chunk(const QByteArray &data)
{
    const ReceiveSlot::Write written = slot.write(data);
    Chunk chunk;
    chunk.transfer_id = written.transfer_id;
    chunk.bytes_received = slot.bytes_received();
    chunk.announced_size = slot.size();
    if (written.kind == ReceiveSlot::Write::Ignored)
        return chunk;
    chunk.kind = Chunk::Written;
    // The first chunk of a file shows at once (its clock was reset by the file's start).
    if (!progress_clock.isValid() || progress_clock.elapsed() >= PROGRESS_INTERVAL_MS) {
        chunk.show_progress = true;
        progress_clock.start();
    }
    return chunk;
}

TransferSession::Chunk TransferSession::write_failed(int transfer_id, const QString &error)
{
    Chunk chunk;
    const ReceiveSlot::End failed = slot.write_failed(transfer_id, error);
    if (failed.kind != ReceiveSlot::End::Failed)
        return chunk;
    // A file with a hole is not a received file: it has ended; the sender is stopped.
    chunk.kind = Chunk::Failed;
    chunk.transfer_id = transfer_id;
    chunk.bytes_received = slot.bytes_received();
    chunk.announced_size = slot.size();
    chunk.error = error;
    send_receiver_cancel();
    return chunk;
}

namespace {

TransferSession::End session_end(const ReceiveSlot::End &ended)
{
    TransferSession::End end;
    end.transfer_id = ended.transfer_id;
    end.name = ended.name;
    end.error = ended.error;
    switch (ended.kind) {
    case ReceiveSlot::End::Ignored:
        end.kind = TransferSession::End::Ignored;
        break;
    case ReceiveSlot::End::Finishing:
        end.kind = TransferSession::End::Finishing;
        break;
    case ReceiveSlot::End::Received:
        end.kind = TransferSession::End::Received;
        break;
    case ReceiveSlot::End::Failed:
        end.kind = TransferSession::End::Failed;
        break;
    }
    return end;
}

} // namespace

TransferSession::End TransferSession::file_end()
{
    return session_end(slot.end());
}

TransferSession::End TransferSession::file_written(int transfer_id, const QString &error)
{
    return session_end(slot.written(transfer_id, error));
}

TransferSession::PeerCancel TransferSession::file_cancel()
{
    // While a file waits for the user's answer, its sender is the one waiting: a cancel can
    // only be its own (a receiver's cancel is held back while its send is announced).
    if (const std::optional<int> withdrawn = withdraw_offer())
        return {PeerCancel::OfferWithdrawn, withdrawn};
    const ReceiveSlot::PeerCancel cancel = slot.peer_cancel(sock);
    if (cancel.kind == ReceiveSlot::PeerCancel::FileCancelled)
        return {PeerCancel::FileCancelled, cancel.transfer_id};
    // The end of a file that this side dropped: the peer's own stop, not a cancel of ours.
    if (cancel.kind == ReceiveSlot::PeerCancel::DroppedFileEnded)
        return {PeerCancel::DroppedFileEnded, std::nullopt};
    // Otherwise the peer, as receiver, has dropped the file that this side is streaming.
    if (sends.cancel_by_receiver())
        return {PeerCancel::SendCancelled, std::nullopt};
    return {};
}

void TransferSession::file_ack()
{
    sends.route_ack();
}

void TransferSession::add_send(int transfer_id, FileTransferManager *worker)
{
    sends.add(transfer_id, worker);
}

FileTransferManager *TransferSession::take_send(int transfer_id, int wait_ms)
{
    return sends.take(transfer_id, wait_ms);
}

TransferSession::Cancel TransferSession::cancel(int transfer_id)
{
    Cancel cancel;
    if (FileTransferManager *worker = sends.find(transfer_id)) {
        cancel.send_cancelled = worker->cancel();
        cancel.too_late = !cancel.send_cancelled;
    }
    // The sender stops at this; the rest of the file's packets are dropped on arrival.
    if (slot.drop(transfer_id)) {
        cancel.receive_dropped = true;
        send_receiver_cancel();
    }
    return cancel;
}

void TransferSession::send_receiver_cancel()
{
    // FILE_CANCEL names no direction. While a send of ours is announced (its FILE_START on the
    // wire, its end not yet), the peer is receiving from us and would take the cancel for the
    // end of our file: then the rest of the peer's file is only dropped here.
    if (sends.any_running() || !sock)
        return;
    try {
        sock->post_data(std::string_view(), DataPacketType::FILE_CANCEL);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
}

void TransferSession::refuse_announced_file()
{
    // When the refusal cannot be told, the peer's file stays announced until its sender gives
    // up, and the FILE_CANCEL with which it may then close the file must not stop a send of
    // ours: it is marked in flight, as a dropped file is.
    const bool told = sock && !sends.any_running();
    send_receiver_cancel();
    if (!told)
        slot.mark_in_flight(sock);
}

std::vector<QThread *> TransferSession::teardown(int wait_ms)
{
    std::vector<QThread *> workers = sends.cancel_and_take_all(wait_ms);
    offer.reset();
    slot.reset();
    sock.reset();
    peer_caps.reset();
    return workers;
}

std::vector<QThread *> TransferSession::stop(int wait_ms)
{
    // A worker still waiting for its acknowledgement would hold the program for up to 90 s:
    // it is woken as well, and sends nothing more.
    sends.abort_all();
    FileWriter *writer = slot.take_writer();
    sends.wait_all(wait_ms);
    std::vector<QThread *> threads = sends.take_all();
    if (writer) {
        writer->wait(static_cast<unsigned long>(wait_ms));
        threads.push_back(writer);
    }
    return threads;
}
