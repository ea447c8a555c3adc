#include "transfer/transfer_session.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <stdexcept>
#include <string_view>

#include <QDir>

#include "common/console.h"
#include "common/tunables.h"
#include "transfer/cancel_reasons.h"
#include "transfer/disk_space.h"
#include "transfer/download_folder.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/receive_names.h"
#include "transfer/resume_offset.h"
#include "transfer/sha256.h"
#include "transfer/tree_folders.h"
#include "transfer/tree_paths.h"

namespace {

void send_empty(const DirectSocketPtr &sock, DataPacketType type)
{
    if (!sock)
        throw std::runtime_error("Not connected");
    sock->post_data(std::string_view(), type);
}

} // namespace

TransferSession::TransferSession()
{
    QObject::connect(&waiting_timer, &QTimer::timeout, &waiting_timer, [this] { remind_sender(); });
}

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
        offer = Offer{start.transfer_id, start.name, filesize, std::nullopt, std::nullopt};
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
    start.peer_id = offer->peer_id;
    const std::uint64_t size = offer->size;
    const std::optional<extension::FileStart> announced = offer->announced;
    offer.reset();
    open_and_acknowledge(start, size, folder, announced);
    return start;
}

bool TransferSession::decline(int transfer_id)
{
    if (!offer || offer->transfer_id != transfer_id)
        return false;
    Start declined;
    declined.peer_id = offer->peer_id;
    offer.reset();
    refuse(declined, extension::CancelReason::User);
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
                                           const QString &folder,
                                           const std::optional<extension::FileStart> &announced)
{
    // A file this side holds a part of (the same peer, path, size and time) goes on from it.
    ResumeFrom resume;
    if (announced && records) {
        const resume::ReceivePlan plan =
            resume::plan_receive(*records, peer_instance(), *announced, folder);
        if (plan.drop_record && plan.key)
            records->remove(*plan.key);
        resume = ResumeFrom{plan.part, plan.offset, records, plan.key};
        if (plan.key)
            receive_keys[start.transfer_id] = *plan.key;
    }
    // A file that cannot fit is refused before anything is created, as a missing folder is:
    // acknowledged, it would fill the disk and then fail anyway. A resumed one needs room
    // for the rest only.
    if (download_folder_problem(folder).isEmpty()) {
        const std::uint64_t needed = filesize - std::min<std::uint64_t>(resume.offset, filesize);
        const QString no_room = disk_space::refusal(needed, disk_space::free_bytes(folder));
        if (!no_room.isEmpty()) {
            // Whatever was still being received has been given up by its sender.
            start.interrupted = slot.interrupt(true);
            slot.reset();
            progress_clock.invalidate();
            start.error = no_room;
            refuse(start, extension::CancelReason::NoSpace);
            return;
        }
    }
    QString target_folder = folder;
    QString file_name = start.name;
    if (announced && (announced->flags & extension::FileStart::IN_TREE)) {
        target_folder = make_tree_folders(start, *announced, folder, resume);
        if (target_folder.isEmpty() || (announced->flags & extension::FileStart::FOLDER)) {
            // Whatever was still being received has been given up by its sender.
            start.interrupted = slot.interrupt(true);
            slot.reset();
            progress_clock.invalidate();
            if (target_folder.isEmpty()) {
                const QString problem = download_folder_problem(folder);
                if (!problem.isEmpty()) {
                    start.error = problem;
                    start.folder_problem = true;
                }
                refuse(start, start.folder_problem ? extension::CancelReason::FolderMissing
                                                   : extension::CancelReason::CannotCreate);
            } else {
                acknowledge_folder(start, target_folder);
            }
            return;
        }
        file_name = start.name.section(QLatin1Char('/'), -1);
    }
    const ReceiveSlot::Begin opened =
        slot.begin(start.transfer_id, file_name, filesize, target_folder, start.peer_id, resume);
    start.resumed_at = opened.offset;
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
        refuse(start, start.folder_problem ? extension::CancelReason::FolderMissing
                                           : extension::CancelReason::CannotCreate);
        return;
    }
    try {
        if (start.peer_id) {
            if (!sock)
                throw std::runtime_error("Not connected");
            // Answered at once: the part's prefix is hashed by the writer meanwhile, while the
            // sender hashes its own, so that neither side's wait for the other runs out.
            sock->post_data(extension::encode_file_ack({*start.peer_id, opened.offset}),
                            DataPacketType::XFILE_ACK);
        } else {
            send_empty(sock, DataPacketType::FILE_ACK);
        }
        slot.mark_in_flight(sock);
        start.ok = true;
        start.error.clear();
    } catch (const std::exception &e) {
        start.error = QString::fromUtf8(e.what());
    }
}

QString TransferSession::make_tree_folders(Start &start, const extension::FileStart &announced,
                                           const QString &folder, ResumeFrom &resume)
{
    const tree_paths::Checked tree = tree_paths::check(QString::fromStdString(announced.path));
    if (!tree.ok()) {
        start.error = QStringLiteral("the sender's path is refused: ") + tree.error;
        console_line(
            QStringLiteral("FILE RECEIVE: Transfer #%1: %2").arg(announced.id).arg(start.error));
        return QString();
    }
    const bool is_folder = announced.flags & extension::FileStart::FOLDER;
    // The folders below the tree's own: for a file all but its name, for a folder all.
    QStringList below = tree.parts.mid(1, tree.parts.size() - (is_folder ? 1 : 2));
    const auto key = std::make_pair(peer_instance(), announced.tree);
    try {
        QString root;
        // A part held from earlier lies in the tree's folder of that time: the tree goes on
        // there.
        const QString kept_in_tree =
            records ? records->part_in_tree(key.first, announced.tree) : QString();
        if (resume.offset > 0 && resume.part.contains(QLatin1Char('/'))) {
            root = resume.part.section(QLatin1Char('/'), 0, 0);
        } else if (const auto known = tree_roots.find(key); known != tree_roots.end()) {
            root = known->second;
        } else if (!kept_in_tree.isEmpty() &&
                   tree_folders::is_plain_folder(QDir(folder).absolutePath() + QLatin1Char('/') +
                                                 kept_in_tree.section(QLatin1Char('/'), 0, 0))) {
            // This program was closed in the middle of the tree: it goes on in its folder.
            root = kept_in_tree.section(QLatin1Char('/'), 0, 0);
        } else {
            root = tree_folders::make_root(folder, tree.parts.first());
            if (root != tree.parts.first())
                console_line(QStringLiteral("FILE RECEIVE: Folder %1 exists; the folder sent "
                                            "arrives as %2")
                                 .arg(console_escaped(tree.parts.first()), console_escaped(root)));
        }
        // Bounded: a peer sending tree after tree only ever costs the newest ones.
        constexpr std::size_t MAX_TREES = 1024;
        if (tree_roots.size() >= MAX_TREES && !tree_roots.count(key))
            tree_roots.clear();
        tree_roots[key] = root;
        below.prepend(root);
        const QString made = tree_folders::make_folders(folder, below);
        if (!is_folder) {
            if (resume.offset > 0)
                resume.part = resume.part.section(QLatin1Char('/'), -1);
            resume.part_prefix = below.join(QLatin1Char('/')) + QLatin1Char('/');
            resume.tree = announced.tree;
        }
        return made;
    } catch (const std::exception &e) {
        start.error = QString::fromUtf8(e.what());
        return QString();
    }
}

void TransferSession::acknowledge_folder(Start &start, const QString &path)
{
    start.saved_path = path;
    try {
        if (!sock || !start.peer_id)
            throw std::runtime_error("Not connected");
        sock->post_data(extension::encode_file_ack({*start.peer_id, 0}), DataPacketType::XFILE_ACK);
        folder_entries[*start.peer_id] = FolderEntry{start.transfer_id, start.name, path};
        start.ok = true;
        start.error.clear();
    } catch (const std::exception &e) {
        start.error = QString::fromUtf8(e.what());
    }
}

TransferSession::End TransferSession::folder_end(const extension::FileDigest &end)
{
    const auto found = folder_entries.find(end.id);
    const FolderEntry entry = found->second;
    folder_entries.erase(found);
    // An empty folder holds no bytes: its digest is that of nothing.
    const extension::Digest none = Sha256().finish();
    const bool same = end.digest == none;
    try {
        if (sock)
            sock->post_data(extension::encode_file_confirm({end.id, !same, none}),
                            DataPacketType::XFILE_CONFIRM);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
    End ended;
    ended.kind = same ? End::Received : End::Differs;
    ended.transfer_id = entry.transfer_id;
    ended.name = entry.name;
    ended.digest = none;
    ended.path = entry.path;
    if (!same)
        ended.error = QStringLiteral("the received copy differs");
    return ended;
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

TransferSession::Chunk TransferSession::file_progress()
{
    Chunk chunk;
    const std::optional<ReceiveSlot::Interrupted> file = slot.in_progress();
    if (!file)
        return chunk;
    chunk.kind = Chunk::Written;
    chunk.transfer_id = file->transfer_id;
    chunk.bytes_received = file->bytes_received;
    chunk.announced_size = file->size;
    if (!progress_clock.isValid() || progress_clock.elapsed() >= PROGRESS_INTERVAL_MS) {
        chunk.show_progress = true;
        progress_clock.start();
    }
    return chunk;
}

TransferSession::Chunk TransferSession::write_failed(int transfer_id, const QString &error)
{
    Chunk chunk;
    const std::optional<std::uint32_t> peer_id = slot.peer_id_of(transfer_id);
    const ReceiveSlot::End failed = slot.write_failed(transfer_id, error);
    if (failed.kind != ReceiveSlot::End::Failed)
        return chunk;
    // A file with a hole is not a received file: it has ended; the sender is stopped.
    chunk.kind = Chunk::Failed;
    chunk.transfer_id = transfer_id;
    chunk.bytes_received = slot.bytes_received();
    chunk.announced_size = slot.size();
    chunk.error = error;
    if (peer_id)
        send_extension_cancel(*peer_id, extension::CancelReason::WriteFailed);
    else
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
    case ReceiveSlot::End::Differs:
        end.kind = TransferSession::End::Differs;
        break;
    }
    end.digest = ended.digest;
    end.path = ended.path;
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
        return {PeerCancel::OfferWithdrawn, withdrawn, QString()};
    const ReceiveSlot::PeerCancel cancel = slot.peer_cancel(sock);
    if (cancel.kind == ReceiveSlot::PeerCancel::FileCancelled)
        return {PeerCancel::FileCancelled, cancel.transfer_id, QString()};
    // The end of a file that this side dropped: the peer's own stop, not a cancel of ours.
    if (cancel.kind == ReceiveSlot::PeerCancel::DroppedFileEnded)
        return {PeerCancel::DroppedFileEnded, std::nullopt, QString()};
    // Otherwise the peer, as receiver, has dropped the file that this side is streaming.
    if (sends.cancel_by_receiver())
        return {PeerCancel::SendCancelled, std::nullopt, QString()};
    return {};
}

void TransferSession::file_ack()
{
    sends.route_ack();
}

void TransferSession::add_send(int transfer_id, FileTransferManager *worker)
{
    // A peer that speaks the extension knows the file by our transfer id.
    if (extension() && transfer_id >= 0 && !worker->isRunning())
        worker->use_extension(static_cast<std::uint32_t>(transfer_id));
    sends.add(transfer_id, worker);
}

FileTransferManager *TransferSession::take_send(int transfer_id, int wait_ms)
{
    FileTransferManager *worker = sends.take(transfer_id, wait_ms);
    // A file of ours sent whole to a peer that confirms: its digest waits for the receiver's.
    if (worker && worker->extension()) {
        if (const std::optional<extension::Digest> digest = worker->sent_digest())
            awaiting[transfer_id].ours = digest;
        else
            awaiting.erase(transfer_id);
    }
    return worker;
}

TransferSession::Cancel TransferSession::cancel(int transfer_id)
{
    Cancel cancel;
    if (FileTransferManager *worker = sends.find(transfer_id)) {
        cancel.send_cancelled = worker->cancel();
        cancel.too_late = !cancel.send_cancelled;
    }
    // The sender stops at this; the rest of the file's packets are dropped on arrival. A file
    // of the extension is named: its sender is told also when it waits for the confirmation.
    const std::optional<std::uint32_t> peer_id = slot.peer_id_of(transfer_id);
    // A file of the extension cancelled by the user keeps nothing: no part, no record.
    const bool dropped = slot.drop(transfer_id, peer_id.has_value());
    receive_keys.erase(transfer_id);
    if (peer_id)
        send_extension_cancel(*peer_id, extension::CancelReason::User);
    if (dropped) {
        cancel.receive_dropped = true;
        if (!peer_id)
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

void TransferSession::refuse(const Start &start, extension::CancelReason reason)
{
    if (start.peer_id)
        send_extension_cancel(*start.peer_id, reason);
    else
        refuse_announced_file();
}

void TransferSession::send_extension_cancel(std::uint32_t peer_id, extension::CancelReason reason)
{
    if (!sock)
        return;
    try {
        sock->post_data(extension::encode_file_cancel({peer_id, extension::Side::Receiver, reason}),
                        DataPacketType::XFILE_CANCEL);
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
    const std::vector<SendRegistry::Entry> registered = sends.workers();
    std::vector<QThread *> workers = sends.cancel_and_take_all(wait_ms);
    // Sends whose XFILE_END went out and whose end the window has not handled yet: their
    // confirmation will not come.
    for (const SendRegistry::Entry &entry : registered) {
        if (entry.worker->sent_digest())
            lost_confirmations.insert(entry.transfer_id);
    }
    for (auto &[transfer_id, waiting] : awaiting)
        waiting.lost = true;
    peer_ids.clear();
    folder_entries.clear();
    waiting_timer.stop();
    offer.reset();
    slot.reset();
    slot.set_chunk_route(nullptr);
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

// The extension: every file packet but the chunks names its file by the sender's id.

TransferSession::Start TransferSession::xfile_start(const extension::FileStart &announced,
                                                    const QString &folder, bool ask)
{
    Start start;
    start.name = receive_names::safe_name(
        receive_names::final_component(QString::fromStdString(announced.path)));
    // A file of a tree shows where it lies in it (checked again when it is created).
    bool refused_path = false;
    if (announced.flags & extension::FileStart::IN_TREE) {
        const tree_paths::Checked tree = tree_paths::check(QString::fromStdString(announced.path));
        if (tree.ok())
            start.name = tree.parts.join(QLatin1Char('/'));
        refused_path = !tree.ok();
    }
    start.transfer_id = take_transfer_id();
    start.peer_id = announced.id;
    remember_peer_id(announced.id);
    // The time only matters to a resume: a file announced with an impossible one is received
    // all the same.
    if (!extension::plausible_mtime(announced.mtime_ms))
        console_line(QStringLiteral("FILE RECEIVE: Transfer #%1 announces an impossible "
                                    "modification time (%2 ms); the file is received all the "
                                    "same")
                         .arg(announced.id)
                         .arg(announced.mtime_ms));
    start.withdrawn_offer = withdraw_offer();
    // A path that is refused is refused at once: the user is not asked about a file that
    // could never be received.
    if (ask && !refused_path) {
        start.interrupted = slot.interrupt();
        slot.reset();
        offer = Offer{start.transfer_id, start.name, announced.size, announced.id, announced};
        start.asked = true;
        // The sender hears every so often that the user has not answered yet.
        waiting_timer.start(tunables::waiting_interval_ms.load());
        return start;
    }
    open_and_acknowledge(start, announced.size, folder, announced);
    return start;
}

void TransferSession::load_resume_records(const QString &folder)
{
    records = std::make_shared<ResumeRecords>(ResumeRecords::default_folder());
    records->load(folder);
}

QByteArray TransferSession::peer_instance() const
{
    if (!peer_caps || peer_caps->instance.size() != extension::INSTANCE_BYTES)
        return QByteArray();
    return QByteArray(peer_caps->instance.data(), static_cast<int>(peer_caps->instance.size()));
}

void TransferSession::xfile_prefix(const extension::FileDigest &prefix)
{
    if (!slot.prefix(prefix.id, prefix.digest))
        console_line(QStringLiteral("FILE RECEIVE: Prefix digest of transfer #%1, which is not "
                                    "being resumed, ignored")
                         .arg(prefix.id));
}

std::optional<int> TransferSession::prefix_mismatch(int transfer_id)
{
    const std::optional<std::uint32_t> peer_id = slot.peer_id_of(transfer_id);
    if (const auto key = receive_keys.find(transfer_id); key != receive_keys.end()) {
        if (records)
            records->remove(key->second);
        receive_keys.erase(key);
    }
    // The part goes: this program made it for this peer's file of this name, and it is not
    // that file's beginning, so no resume can ever use it; left behind, it would only lie
    // beside the complete file as "name.part". The file comes again from 0 into a new part.
    if (!slot.drop(transfer_id, true))
        return std::nullopt;
    if (peer_id)
        send_extension_cancel(*peer_id, extension::CancelReason::PrefixMismatch);
    return transfer_id;
}

void TransferSession::remind_sender()
{
    if (!offer || !offer->peer_id || !sock) {
        waiting_timer.stop();
        return;
    }
    try {
        sock->post_data(extension::encode_file_id(*offer->peer_id), DataPacketType::XFILE_WAITING);
    } catch (const std::exception &) {
        // The connection is gone; its loss is reported by the packet listener.
    }
}

void TransferSession::xfile_ack(const extension::FileAck &ack)
{
    if (!sends.acknowledge(ack.id, ack.offset))
        console_line(QStringLiteral("FILE SEND: Acknowledgement for transfer #%1, which is not "
                                    "waiting for one, ignored")
                         .arg(ack.id));
}

void TransferSession::xfile_waiting(std::uint32_t id)
{
    if (sends.keep_waiting(id))
        console_line(QStringLiteral("FILE SEND: The receiver has not answered yet; waiting "
                                    "again for transfer #%1")
                         .arg(id));
    else
        console_line(QStringLiteral("FILE SEND: Waiting notice for transfer #%1, which is not "
                                    "waiting for an answer, ignored")
                         .arg(id));
}

TransferSession::End TransferSession::xfile_end(const extension::FileDigest &end)
{
    const std::optional<int> receiving = slot.receiving() ? slot.transfer_id() : std::nullopt;
    if (receiving && slot.peer_id_of(*receiving) == end.id)
        return session_end(slot.end(end.digest));
    if (folder_entries.count(end.id))
        return folder_end(end);
    // The end of a file that this side dropped, refused or gave up is no news.
    if (!known_peer_id(end.id))
        console_line(
            QStringLiteral("FILE RECEIVE: End of unknown transfer #%1 ignored").arg(end.id));
    return {};
}

TransferSession::End TransferSession::xfile_written(int transfer_id, const QString &error,
                                                    const QByteArray &digest, bool same,
                                                    const QString &path)
{
    const ReceiveSlot::End ended = slot.part_written(transfer_id, error, digest, same, path);
    const End result = session_end(ended);
    // Renamed, or removed as not the sender's: no part is left to resume.
    if (ended.kind == ReceiveSlot::End::Received || ended.kind == ReceiveSlot::End::Differs) {
        if (const auto key = receive_keys.find(transfer_id); key != receive_keys.end()) {
            if (records)
                records->remove(key->second);
            receive_keys.erase(key);
        }
    }
    if (ended.kind == ReceiveSlot::End::Ignored || !ended.peer_id || !sock)
        return result;
    try {
        if (ended.kind == ReceiveSlot::End::Failed) {
            send_extension_cancel(*ended.peer_id, extension::CancelReason::WriteFailed);
        } else {
            extension::FileConfirm confirm;
            confirm.id = *ended.peer_id;
            confirm.differs = ended.kind == ReceiveSlot::End::Differs;
            confirm.digest = ended.digest.value_or(extension::Digest{});
            sock->post_data(extension::encode_file_confirm(confirm), DataPacketType::XFILE_CONFIRM);
        }
    } catch (const std::exception &) {
        // The connection is gone; the sender's row says that its file was not confirmed.
    }
    return result;
}

TransferSession::PeerCancel TransferSession::xfile_cancel(const extension::FileCancel &cancel)
{
    if (cancel.side == extension::Side::Sender) {
        // The sender stops a file of its own: held, being received, or already over here.
        if (offer && offer->peer_id == cancel.id) {
            const std::optional<int> withdrawn = withdraw_offer();
            return {PeerCancel::OfferWithdrawn, withdrawn, QString()};
        }
        const std::optional<int> receiving = slot.receiving() ? slot.transfer_id() : std::nullopt;
        if (receiving && slot.peer_id_of(*receiving) == cancel.id) {
            // Its user's cancel keeps nothing here either; any other reason keeps the part.
            const ReceiveSlot::PeerCancel ended =
                slot.peer_cancel(sock, cancel.reason == extension::CancelReason::User);
            if (ended.transfer_id && cancel.reason == extension::CancelReason::User)
                receive_keys.erase(*ended.transfer_id);
            return {PeerCancel::FileCancelled, ended.transfer_id,
                    cancel_reasons::sender_stopped(cancel.reason)};
        }
        // An empty folder stopped before its end: the folder made for it stays (it is empty).
        if (const auto folder = folder_entries.find(cancel.id); folder != folder_entries.end()) {
            const int transfer_id = folder->second.transfer_id;
            folder_entries.erase(folder);
            return {PeerCancel::FileCancelled, transfer_id,
                    cancel_reasons::sender_stopped(cancel.reason)};
        }
        if (!known_peer_id(cancel.id))
            console_line(QStringLiteral("FILE RECEIVE: Cancel of unknown transfer #%1 ignored")
                             .arg(cancel.id));
        return {};
    }
    // The receiver stops a file of ours: still running, or sent whole and awaiting its word.
    const int id = static_cast<int>(cancel.id);
    if (cancel.id <= static_cast<std::uint32_t>(INT32_MAX)) {
        // Its end is on its way (the worker may have ended, its report not yet handled): the
        // refusal is shown once the worker has been taken out.
        FileTransferManager *worker = sends.find(id);
        if (worker && worker->is_ending()) {
            awaiting[id].refused = cancel.reason;
            return {};
        }
        if (sends.cancel_by_receiver(cancel.id, cancel.reason))
            return {PeerCancel::SendCancelled, std::nullopt, QString()};
        const auto found = awaiting.find(id);
        if (found != awaiting.end() && found->second.ours && !found->second.confirm) {
            awaiting.erase(found);
            return {PeerCancel::SentFileRefused, id,
                    cancel_reasons::receiver_stopped(cancel.reason, false)};
        }
    }
    console_line(
        QStringLiteral("FILE SEND: Cancel for unknown transfer #%1 ignored").arg(cancel.id));
    return {};
}

std::optional<TransferSession::Confirmation>
TransferSession::xfile_confirm(const extension::FileConfirm &confirm)
{
    const int id = static_cast<int>(confirm.id);
    if (confirm.id <= static_cast<std::uint32_t>(INT32_MAX)) {
        const auto found = awaiting.find(id);
        if (found != awaiting.end() && !found->second.confirm && !found->second.refused) {
            found->second.confirm = confirm;
            if (!found->second.ours)
                return std::nullopt; // shown when the worker's end is handled
            const Confirmation done = resolve(id, found->second);
            awaiting.erase(found);
            return done;
        }
        // The worker has sent XFILE_END and its end is still on its way to this thread.
        FileTransferManager *worker = sends.find(id);
        if (found == awaiting.end() && worker && worker->is_ending()) {
            awaiting[id].confirm = confirm;
            return std::nullopt;
        }
    }
    console_line(
        QStringLiteral("FILE SEND: Confirmation for unknown transfer #%1 ignored").arg(confirm.id));
    return std::nullopt;
}

TransferSession::Confirmation TransferSession::resolve(int transfer_id,
                                                       const Awaiting &waiting) const
{
    Confirmation result;
    result.transfer_id = transfer_id;
    result.ours = waiting.ours.value_or(extension::Digest{});
    if (waiting.refused) {
        result.kind = Confirmation::Refused;
        result.reason = cancel_reasons::receiver_stopped(*waiting.refused, false);
    } else if (waiting.confirm) {
        result.theirs = waiting.confirm->digest;
        // Delivered only when the receiver found its copy the same and its digest is ours.
        const bool same = !waiting.confirm->differs && waiting.confirm->digest == result.ours;
        result.kind = same ? Confirmation::Delivered : Confirmation::Differs;
    } else if (waiting.lost) {
        result.kind = Confirmation::NotConfirmed;
    }
    return result;
}

std::optional<TransferSession::Confirmation> TransferSession::sent(int transfer_id)
{
    const auto found = awaiting.find(transfer_id);
    if (lost_confirmations.erase(transfer_id) != 0) {
        Confirmation lost;
        lost.kind = Confirmation::NotConfirmed;
        lost.transfer_id = transfer_id;
        if (found != awaiting.end()) {
            lost.ours = found->second.ours.value_or(extension::Digest{});
            awaiting.erase(found);
        }
        return lost;
    }
    if (found == awaiting.end() || !found->second.ours)
        return std::nullopt;
    const Confirmation result = resolve(transfer_id, found->second);
    if (result.kind != Confirmation::Pending)
        awaiting.erase(found);
    return result;
}

std::vector<TransferSession::Confirmation> TransferSession::take_unconfirmed()
{
    std::vector<Confirmation> lost;
    for (auto it = awaiting.begin(); it != awaiting.end();) {
        if (it->second.lost && it->second.ours) {
            Confirmation c = resolve(it->first, it->second);
            c.kind = Confirmation::NotConfirmed;
            lost.push_back(c);
            it = awaiting.erase(it);
        } else if (it->second.lost) {
            // Its worker's end is still on its way: that report says it.
            lost_confirmations.insert(it->first);
            it = awaiting.erase(it);
        } else {
            ++it;
        }
    }
    return lost;
}

void TransferSession::remember_peer_id(std::uint32_t id)
{
    // Enough for the files whose late packets can still be on their way.
    constexpr std::size_t KEPT = 256;
    peer_ids.push_back(id);
    if (peer_ids.size() > KEPT)
        peer_ids.pop_front();
}

bool TransferSession::known_peer_id(std::uint32_t id) const
{
    return std::find(peer_ids.begin(), peer_ids.end(), id) != peer_ids.end();
}
