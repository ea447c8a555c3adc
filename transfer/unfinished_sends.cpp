/*
 * Keeps a list of unfinished sends in memory and mirrors it to a JSON file. load fills the list
 * from that file, discarding the file when it is unusable as a whole and skipping single entries
 * that do not decode. The methods that change the list afterwards call persist, which rewrites the
 * whole file. Transfer ids are not saved, so a loaded entry is found by take_peer, but by take_row
 * only after remember has given it a row.
 */
#include "transfer/unfinished_sends.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include "common/console.h"
#include "net/extension_packet.h"

namespace {

constexpr int FILE_VERSION = 1;

std::optional<UnfinishedSend> decode_send(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    UnfinishedSend send;
    const QByteArray peer_hex = object.value(QStringLiteral("peer")).toString().toLatin1();
    send.peer = QByteArray::fromHex(peer_hex);
    send.path = object.value(QStringLiteral("path")).toString();
    bool size_ok = false, mtime_ok = false;
    send.size = object.value(QStringLiteral("size")).toString().toULongLong(&size_ok);
    send.mtime_ms = object.value(QStringLiteral("mtime_ms")).toString().toLongLong(&mtime_ok);
    // fromHex skips characters that are not hex digits, so the bytes are turned back into text and
    // compared: a valid id with "zz" in front decodes to the same bytes but is refused here. toHex
    // writes lower case, hence toLower.
    if (!value.isObject() || send.peer.size() != int(extension::INSTANCE_BYTES) ||
        send.peer.toHex() != peer_hex.toLower() || send.path.isEmpty() ||
        !QDir::isAbsolutePath(send.path) || !size_ok || !mtime_ok)
        return std::nullopt;
    // Where it lies in a chosen folder: absent in a file of an earlier version (flat).
    send.folder = object.value(QStringLiteral("folder")).toString();
    send.relative_path = object.value(QStringLiteral("relative_path")).toString();
    // An absent "tree" keeps the field's default and is valid; one that is present must parse as
    // an unsigned number.
    bool tree_ok = true;
    if (object.contains(QStringLiteral("tree")))
        send.tree = object.value(QStringLiteral("tree")).toString().toUInt(&tree_ok);
    send.is_folder = object.value(QStringLiteral("is_folder")).toBool();
    constexpr int MAX_RELATIVE = 4096;
    // folder and relative_path come together or not at all, and a folder entry needs both.
    if (!tree_ok || send.folder.isEmpty() != send.relative_path.isEmpty() ||
        send.folder.size() > MAX_RELATIVE || send.relative_path.size() > MAX_RELATIVE ||
        (send.is_folder && send.folder.isEmpty()))
        return std::nullopt;
    return send;
}

} // namespace

UnfinishedSends::UnfinishedSends(const QString &file) : file(file) {}

QString UnfinishedSends::default_file()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/unfinished_sends.json");
}

void UnfinishedSends::load()
{
    // Cleared first, so each early return below leaves an empty list.
    sends.clear();
    if (file.isEmpty() || !QFileInfo::exists(file))
        return;
    const auto ignore = [this](const QString &why) {
        console_line(QStringLiteral("FILE SEND: Unfinished sends in %1 ignored and removed: %2")
                         .arg(console_escaped(QFileInfo(file).fileName()), why));
        QFile::remove(file);
    };
    // Read and closed before anything else: Windows removes no file that is still open.
    QByteArray content;
    {
        QFile in(file);
        // open comes last in the condition, so `in` is not open in any of these cases and ignore
        // can remove the file from inside this block.
        if (QFileInfo(file).isSymLink() || QFileInfo(file).size() > MAX_FILE_BYTES ||
            !in.open(QIODevice::ReadOnly))
            return ignore(QStringLiteral("it cannot be read as a list of sends"));
        content = in.readAll();
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(content, &parse);
    const QJsonObject top = document.object();
    if (parse.error != QJsonParseError::NoError || !document.isObject() ||
        !top.value(QStringLiteral("sends")).isArray())
        return ignore(QStringLiteral("it is not a valid list of sends"));
    // A missing or non-numeric version reads as 0 and is refused too.
    if (top.value(QStringLiteral("version")).toDouble() != FILE_VERSION)
        return ignore(QStringLiteral("its version is not known"));
    std::size_t invalid = 0;
    for (const QJsonValue &value : top.value(QStringLiteral("sends")).toArray()) {
        const auto send = decode_send(value);
        if (!send) {
            ++invalid;
            continue;
        }
        // Duplicates and entries beyond MAX_SENDS are dropped without counting as invalid, so they
        // alone cause no rewrite of the file.
        if (sends.size() < MAX_SENDS &&
            std::none_of(sends.begin(), sends.end(),
                         [&](const Taken &known) { return known.send == *send; }))
            sends.push_back(Taken{*send, {}});
    }
    if (invalid > 0) {
        console_line(QStringLiteral("FILE SEND: %1 unfinished sends in %2 ignored: not valid")
                         .arg(invalid)
                         .arg(console_escaped(QFileInfo(file).fileName())));
        // Writes back only what was kept, so the same bad entries are not reported at the next
        // load.
        persist();
    }
}

// A send equal to a known one keeps its place in the list and gains the row; one entry can
// therefore belong to several rows.
void UnfinishedSends::remember(int transfer_id, const UnfinishedSend &send)
{
    auto at = std::find_if(sends.begin(), sends.end(),
                           [&](const Taken &known) { return known.send == send; });
    if (at == sends.end()) {
        // New sends are appended, so the first entry is the one that was added longest ago; it
        // makes room when the list is full.
        if (sends.size() >= MAX_SENDS)
            sends.erase(sends.begin());
        sends.push_back(Taken{send, {}});
        // push_back may move the storage, which would leave the old iterator invalid.
        at = sends.end() - 1;
    }
    if (std::find(at->rows.begin(), at->rows.end(), transfer_id) == at->rows.end())
        at->rows.push_back(transfer_id);
    persist();
}

void UnfinishedSends::forget(const UnfinishedSend &send)
{
    const auto before = sends.size();
    sends.erase(std::remove_if(sends.begin(), sends.end(),
                               [&](const Taken &known) { return known.send == send; }),
                sends.end());
    if (sends.size() != before)
        persist();
}

std::optional<UnfinishedSends::Taken> UnfinishedSends::take_row(int transfer_id)
{
    const auto at = std::find_if(sends.begin(), sends.end(), [&](const Taken &known) {
        return std::find(known.rows.begin(), known.rows.end(), transfer_id) != known.rows.end();
    });
    if (at == sends.end())
        return std::nullopt;
    // Copied before erase, which invalidates `at`. The whole entry goes, along with its other
    // rows.
    Taken taken = *at;
    sends.erase(at);
    persist();
    return taken;
}

std::vector<UnfinishedSends::Taken> UnfinishedSends::take_peer(const QByteArray &peer)
{
    std::vector<Taken> taken;
    if (peer.isEmpty())
        return taken;
    const auto mine = [&](const Taken &known) { return known.send.peer == peer; };
    // The copy has to come before remove_if, which leaves unspecified values behind the kept
    // entries.
    std::copy_if(sends.begin(), sends.end(), std::back_inserter(taken), mine);
    if (taken.empty())
        return taken;
    sends.erase(std::remove_if(sends.begin(), sends.end(), mine), sends.end());
    persist();
    return taken;
}

bool UnfinishedSends::offers_retry(int transfer_id) const
{
    return std::any_of(sends.begin(), sends.end(), [&](const Taken &known) {
        return std::find(known.rows.begin(), known.rows.end(), transfer_id) != known.rows.end();
    });
}

void UnfinishedSends::persist() const
{
    // With an empty file name the list lives in memory only.
    if (file.isEmpty())
        return;
    QJsonArray list;
    for (const Taken &known : sends) {
        QJsonObject object;
        object.insert(QStringLiteral("peer"), QString::fromLatin1(known.send.peer.toHex()));
        object.insert(QStringLiteral("path"), known.send.path);
        // Written as text, which keeps every digit: a JSON number read as a double is exact only
        // up to 2^53. decode_send expects strings here.
        object.insert(QStringLiteral("size"), QString::number(known.send.size));
        object.insert(QStringLiteral("mtime_ms"), QString::number(known.send.mtime_ms));
        // A send without a folder leaves out these four keys, and decode_send accepts their
        // absence.
        if (!known.send.folder.isEmpty()) {
            object.insert(QStringLiteral("folder"), known.send.folder);
            object.insert(QStringLiteral("relative_path"), known.send.relative_path);
            object.insert(QStringLiteral("tree"), QString::number(known.send.tree));
            object.insert(QStringLiteral("is_folder"), known.send.is_folder);
        }
        list.append(object);
    }
    QJsonObject top;
    top.insert(QStringLiteral("version"), FILE_VERSION);
    top.insert(QStringLiteral("sends"), list);
    // QSaveFile does not create missing directories.
    QDir().mkpath(QFileInfo(file).absolutePath());
    // QSaveFile replaces the target only in commit, so a failed write leaves the previous file as
    // it was. The failure is only logged, and the list in memory keeps its change.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(QJsonDocument(top).toJson(QJsonDocument::Compact)) < 0 || !out.commit())
        console_line(QStringLiteral("FILE SEND: Unfinished sends could not be saved: ") +
                     out.errorString());
}
