#include "transfer/file_transfer_manager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include "common/console.h"
#include "common/format_file_size.h"
#include "common/tunables.h"
#include "net/packet.h"
#include "transfer/cancel_reasons.h"
#include "transfer/chunk_hasher.h"
#include "transfer/local_file.h"
#include "transfer/part_file.h"
#include "transfer/read_ahead.h"
#include "transfer/resume_offset.h"
#include "transfer/sha256.h"

namespace {

const QString CANCELLED = QStringLiteral("Transfer cancelled");

// From this many bytes still to send, the digest is computed (and, through TLS, the file is
// read) on threads beside the sends.
constexpr std::int64_t AHEAD_MIN_BYTES = 8 << 20;

} // namespace

FileTransferManager::FileTransferManager(DirectSocketPtr s, const QString &path, QObject *parent)
    : QThread(parent), sock(std::move(s)), filepath(path)
{
}

FileTransferManager::~FileTransferManager()
{
    // Destroying a running QThread ends the program; an abort ends any wait at once.
    if (isRunning()) {
        abort();
        wait();
    }
}

bool FileTransferManager::cancel()
{
    bool honoured = false;
    {
        // Under the mutex, so that the pause before FILE_END cannot miss it and the ending
        // is decided once.
        std::lock_guard<std::mutex> guard(ack_mutex);
        is_cancelled = true;
        honoured = !ending;
    }
    ack_cv.notify_all();
    return honoured;
}

void FileTransferManager::set_tree(const QString &relative_path, std::uint32_t tree, bool folder)
{
    tree_path = relative_path;
    tree_id = tree;
    folder_entry = folder;
}

void FileTransferManager::use_extension(std::uint32_t id)
{
    extension_id = id;
}

void FileTransferManager::keep_waiting()
{
    {
        std::lock_guard<std::mutex> guard(ack_mutex);
        wait_again = true;
    }
    ack_cv.notify_all();
}

void FileTransferManager::cancel_by_receiver(std::optional<extension::CancelReason> reason)
{
    {
        // Under the mutex, like abort: a refusal also ends the acknowledgement wait.
        std::lock_guard<std::mutex> guard(ack_mutex);
        if (reason)
            receiver_reason = static_cast<int>(*reason);
        receiver_cancelled = true;
    }
    ack_cv.notify_all();
}

std::optional<extension::Digest> FileTransferManager::sent_digest() const
{
    std::lock_guard<std::mutex> guard(ack_mutex);
    return digest_sent;
}

QString FileTransferManager::refusal_text() const
{
    const int code = receiver_reason;
    if (code < 0)
        return QStringLiteral("Cancelled by receiver");
    return cancel_reasons::receiver_stopped(
        extension::cancel_reason_from_code(static_cast<std::uint8_t>(code)), !is_ack_received());
}

bool FileTransferManager::is_ending() const
{
    std::lock_guard<std::mutex> guard(ack_mutex);
    return ending;
}

void FileTransferManager::acknowledge_received(std::uint64_t offset)
{
    {
        std::lock_guard<std::mutex> guard(ack_mutex);
        if (!ack_received)
            ack_offset = offset;
        ack_received = true;
    }
    ack_cv.notify_all();
}

bool FileTransferManager::is_ack_received() const
{
    std::lock_guard<std::mutex> guard(ack_mutex);
    return ack_received;
}

void FileTransferManager::abort()
{
    {
        // Set under the mutex so that a worker about to wait cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(ack_mutex);
        aborted = true;
    }
    ack_cv.notify_all();
}

bool FileTransferManager::wait_for_ack()
{
    std::unique_lock<std::mutex> guard(ack_mutex);
    // Only the window's thread wakes this wait (the acknowledgement, XFILE_WAITING, a cancel
    // or an abort), and it never waits for this worker while it runs (except at shutdown,
    // after an abort that ends this wait): no cycle of waits.
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(tunables::ack_timeout_ms.load());
        ack_cv.wait_until(guard, deadline,
                          [this] { return ack_received || stopping() || wait_again; });
        if (wait_again && !ack_received && !stopping()) {
            // The receiver's user is still deciding: the wait starts again.
            wait_again = false;
            continue;
        }
        break;
    }
    return ack_received && !aborted;
}

void FileTransferManager::pause(int ms)
{
    std::unique_lock<std::mutex> guard(ack_mutex);
    ack_cv.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping(); });
}

bool FileTransferManager::commit_ending()
{
    std::lock_guard<std::mutex> guard(ack_mutex);
    if (stopping())
        return false;
    ending = true;
    return true;
}

bool FileTransferManager::stopping() const
{
    return is_cancelled || receiver_cancelled || aborted;
}

void FileTransferManager::run()
{
    try {
        if (!QFileInfo::exists(filepath)) {
            emit transfer_error(QStringLiteral("File not found"));
            return;
        }
        const QString filename = local_file_name(filepath);
        const std::int64_t filesize = folder_entry ? 0 : local_file_size(filepath);
        console_line(
            QStringLiteral("FILE SEND: Starting %1, %2").arg(filename, format_file_size(filesize)));

        try {
            announce(filename, filesize);
        } catch (const std::exception &e) {
            connection_failed = true;
            emit transfer_error(QStringLiteral("Failed to send file info: ") +
                                QString::fromUtf8(e.what()));
            return;
        }
        console_line(QStringLiteral("FILE SEND: Waiting for ACK..."));
        if (!wait_for_ack()) {
            if (aborted) {
                emit transfer_error(CANCELLED);
                return;
            }
            // Refused: the receiver has no file for this announcement, so nothing follows it.
            if (receiver_cancelled && !is_ack_received()) {
                emit transfer_error(refusal_text());
                return;
            }
            // The receiver may only be slow: its FILE_START is in its stream, and it will open
            // the file late. Closing the file on the wire keeps it from waiting for the file
            // for good, and from taking a later FILE_CANCEL (of either side) for its end.
            send_cancel_ignoring_errors(is_cancelled ? extension::CancelReason::User
                                                     : extension::CancelReason::NoAnswer);
            // Cancelled by the user: a queue behind this send goes on at once instead of
            // waiting out the acknowledgement's time-out. An acknowledgement that comes after
            // the cancel has woken the wait changes nothing: it is still the user's cancel.
            if (is_cancelled) {
                emit transfer_error(CANCELLED);
                return;
            }
            emit transfer_error(
                QStringLiteral("Receiver did not acknowledge - transfer cancelled"));
            return;
        }
        console_line(QStringLiteral("FILE SEND: ACK received, transferring..."));
        const std::uint64_t offset = ack_offset;
        const resume::OffsetCheck check =
            resume::check_ack_offset(filename, offset, static_cast<std::uint64_t>(filesize));
        if (!check.ok) {
            console_line(check.console);
            send_cancel_ignoring_errors(extension::CancelReason::BadResume);
            emit transfer_error(check.reason);
            return;
        }

        const std::int64_t bytes_sent = stream(filesize);
        if (bytes_sent >= 0)
            finish(bytes_sent);
    } catch (const std::exception &e) {
        emit transfer_error(QString::fromUtf8(e.what()));
    }
}

// Returns -1 when the run has already ended with its error.
std::int64_t FileTransferManager::stream(std::int64_t filesize)
{
    // The peer is receiving from here on: a file that cannot be read to its end is closed on
    // the wire, so that the peer does not go on waiting for it (and does not take a later
    // FILE_CANCEL of its own side's business for this file's end).
    const auto read_failed = [this](const QString &error) {
        send_cancel_ignoring_errors(extension::CancelReason::ReadFailed);
        emit transfer_error(error);
    };
    // The digest of what is read, for XFILE_END, as the chunks go out (beside them for a
    // large file).
    std::optional<Sha256> hash;
    if (extension_id)
        hash.emplace();
    // An empty folder has no bytes to read: its digest is that of nothing.
    if (folder_entry) {
        if (hash)
            read_digest = hash->finish();
        return 0;
    }
    QFile file(filepath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        read_failed(file.errorString());
        return -1;
    }
    std::int64_t bytes_sent = 0;
    // A resume: the receiver holds the first `offset` bytes. Their digest goes first (it
    // appends nothing unless it matches), and this file's digest goes on from them. Read
    // here at disk speed, while the receiver reads its part; nobody waits on a time-out.
    if (const std::uint64_t offset = ack_offset; offset > 0 && hash) {
        const QString error = hash_prefix(file, offset, *hash, &is_cancelled);
        if (!error.isEmpty()) {
            read_failed(error);
            return -1;
        }
        try {
            sock->send_data(extension::encode_file_digest({*extension_id, hash->so_far()}),
                            DataPacketType::XFILE_PREFIX);
        } catch (const std::exception &) {
            connection_failed = true;
            emit transfer_error(QStringLiteral("Connection lost at %1 bytes").arg(offset));
            return -1;
        }
        bytes_sent = static_cast<std::int64_t>(offset);
        console_line(QStringLiteral("FILE SEND: ") + resume::resumed_text(offset));
        emit resumed(bytes_sent);
    }
    // A large file is hashed on a thread beside the sends; a small one here, where a thread
    // would cost more than it saves. On an encrypted connection a large file is also read on a
    // thread of its own, so that the worker encrypts and sends while the next chunks are read;
    // in the clear the send is only a copy, and reading here measured faster than a thread.
    // The hasher is declared last, so that it stops before the buffers it hashes go.
    const bool large = filesize - bytes_sent >= AHEAD_MIN_BYTES;
    // The worker's own buffers: two when the hasher reads one while the next chunk is read
    // into the other.
    std::vector<char> buffers[2];
    std::optional<ReadAhead> ahead;
    std::optional<ChunkHasher> hasher;
    if (large && sock->tls_channel()) {
        ahead.emplace(file, filesize - bytes_sent, static_cast<std::size_t>(chunk_size));
    } else {
        buffers[0].resize(static_cast<std::size_t>(chunk_size));
        if (large && hash)
            buffers[1].resize(static_cast<std::size_t>(chunk_size));
    }
    if (large && hash) {
        hasher.emplace(std::move(*hash));
        hash.reset();
    }
    // Read-ahead buffers handed out and not given back: the chunks just sent, while they may
    // still be hashed. The hasher may be HASH_LAG chunks behind the sends.
    constexpr std::size_t HASH_LAG = 3;
    static_assert(HASH_LAG + 1 < ReadAhead::DEPTH, "buffers must be left to read ahead into");
    std::size_t held = 0;
    std::size_t chunk_number = 0;
    while (bytes_sent < filesize && !stopping()) {
        const char *data = nullptr;
        qint64 got = 0;
        if (ahead) {
            // The chunks sent before the last HASH_LAG have been hashed: their buffers go back.
            if (hasher)
                hasher->wait_until_pending(HASH_LAG);
            for (; held > (hasher ? HASH_LAG : 0); --held)
                ahead->release();
            const ReadAhead::Chunk chunk = ahead->next();
            ++held;
            if (chunk.size < 0) {
                read_failed(chunk.error);
                return -1;
            }
            data = chunk.data;
            got = chunk.size;
        } else {
            std::vector<char> &buffer = buffers[hasher ? chunk_number++ % 2 : 0];
            // This buffer's last chunk has been hashed; the other one's may still be.
            if (hasher)
                hasher->wait_until_pending(1);
            // A file that has grown since it was announced is cut at the announced size.
            got = file.read(buffer.data(), std::min(chunk_size, filesize - bytes_sent));
            if (got < 0) {
                read_failed(file.errorString());
                return -1;
            }
            data = buffer.data();
        }
        // The file is shorter than announced: the peer would get fewer bytes than it was
        // promised under a FILE_END, so the file is closed on the wire as a failure.
        if (got == 0) {
            read_failed(QStringLiteral("the file shrank while it was sent"));
            return -1;
        }
        if (hasher)
            hasher->add(data, static_cast<std::size_t>(got));
        else if (hash)
            hash->update(data, static_cast<std::size_t>(got));
        try {
            sock->send_data(std::string_view(data, static_cast<std::size_t>(got)),
                            DataPacketType::FILE_CHUNK);
        } catch (const std::exception &) {
            connection_failed = true;
            emit transfer_error(QStringLiteral("Connection lost at %1 bytes").arg(bytes_sent));
            return -1;
        }
        bytes_sent += got;

        const int percent = transfer_percent(static_cast<std::uint64_t>(bytes_sent),
                                             static_cast<std::uint64_t>(filesize));
        if (progress_due(percent, last_progress_percent)) {
            emit progress_update(bytes_sent, filesize);
            last_progress_percent = percent;
            if (percent % 10 == 0)
                console_line(QStringLiteral("FILE SEND: %1% (%2)")
                                 .arg(percent)
                                 .arg(format_file_size(bytes_sent)));
        }
    }
    if (hasher)
        read_digest = hasher->finish();
    else if (hash)
        read_digest = hash->finish();
    return bytes_sent;
}

void FileTransferManager::announce(const QString &filename, std::int64_t filesize)
{
    const QByteArray name = filename.toUtf8();
    if (!extension_id) {
        const std::string payload = packet::encode_file_start(
            static_cast<std::uint64_t>(filesize), std::string_view(name.data(), name.size()));
        sock->send_data(payload, DataPacketType::FILE_START);
        return;
    }
    extension::FileStart start;
    start.id = *extension_id;
    start.size = static_cast<std::uint64_t>(filesize);
    const QDateTime modified = QFileInfo(filepath).lastModified();
    start.mtime_ms = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
    if (no_resume)
        start.flags |= extension::FileStart::NO_RESUME;
    start.path = name.toStdString();
    if (!tree_path.isEmpty()) {
        start.flags |= extension::FileStart::IN_TREE;
        if (folder_entry)
            start.flags |= extension::FileStart::FOLDER;
        start.path = tree_path.toStdString();
        start.tree = tree_id;
    }
    sock->send_data(extension::encode_file_start(start), DataPacketType::XFILE_START);
}

bool FileTransferManager::cancel_with_connection()
{
    connection_ending = true;
    return cancel();
}

void FileTransferManager::send_cancel_ignoring_errors(extension::CancelReason reason)
{
    if (extension_id && connection_ending)
        return;
    try {
        if (extension_id)
            sock->send_data(
                extension::encode_file_cancel({*extension_id, extension::Side::Sender, reason}),
                DataPacketType::XFILE_CANCEL);
        else
            sock->send_data(std::string_view(), DataPacketType::FILE_CANCEL);
    } catch (const std::exception &) {
        // The connection is gone; the peer learns of the end from its loss.
    }
}

void FileTransferManager::finish(std::int64_t bytes_sent)
{
    const auto send_cancel = [this] { send_cancel_ignoring_errors(); };
    // At shutdown nothing more goes out.
    if (aborted) {
        emit transfer_error(CANCELLED);
        return;
    }
    if (is_cancelled) {
        send_cancel();
        emit transfer_error(CANCELLED);
        return;
    }
    // A cancel during the pause wakes it and is honoured; once the ending is committed, none
    // is taken any more (the row's Cancel then changes nothing). Between Quillmoor peers the
    // confirmation says when the file is done: no pause.
    if (!receiver_cancelled && !extension_id)
        pause(tunables::end_pause_ms);
    if (!commit_ending()) {
        if (aborted) {
            emit transfer_error(CANCELLED);
        } else if (is_cancelled) {
            send_cancel();
            emit transfer_error(CANCELLED);
        } else {
            // The receiver may have given up on the last bytes. It knows an extension file
            // by its id: nothing more is sent for it.
            if (!extension_id)
                send_cancel();
            emit transfer_error(refusal_text());
        }
        return;
    }
    try {
        if (extension_id) {
            sock->send_data(extension::encode_file_digest({*extension_id, read_digest}),
                            DataPacketType::XFILE_END);
            std::lock_guard<std::mutex> guard(ack_mutex);
            digest_sent = read_digest;
        } else {
            sock->send_data(std::string_view(), DataPacketType::FILE_END);
        }
    } catch (const std::exception &e) {
        connection_failed = true;
        emit transfer_error(QStringLiteral("Error completing transfer: ") +
                            QString::fromUtf8(e.what()));
        return;
    }
    emit transfer_complete();
    console_line((extension_id ? QStringLiteral("FILE SEND: Sent, waiting for confirmation - ")
                               : QStringLiteral("FILE SEND: Complete - ")) +
                 format_file_size(bytes_sent));
}

int transfer_percent(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return 0;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Converting a double beyond int's range is undefined.
    return static_cast<int>(std::min(percent, static_cast<double>(INT_MAX)));
}
