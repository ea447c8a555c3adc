/*
 * Keeps a list of peers in memory, moves it to and from a JSON file, and grades a new connection
 * against it. load fills the list, the calls in between change it in memory alone, and save makes
 * the changes last. classify_meeting looks only at the list, so it has to run before remember
 * records the same meeting: afterwards a newcomer would normally be found and graded as KnownPeer
 * instead of NewPeer. Its result then goes to meeting_text and meeting_is_warning.
 */
#include "connection/known_peers.h"

#include <algorithm>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

constexpr int FORMAT_VERSION = 1;
// 4,194,304 bytes. A full list fits: 1000 peers with two fields of 200 characters, each at most 6
// bytes when escaped in JSON, come to about 2.6 MB with their IDs and keys.
constexpr qint64 MAX_FILE_BYTES = 4 << 20;
constexpr int MAX_FIELD_CHARS = 200;

// Accepts exactly 64 hexadecimal digits in upper case. Lower case is refused because find compares
// IDs character by character, so one device must have one spelling.
bool is_device_id(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

} // namespace

KnownPeers::KnownPeers(QString file_path) : path(std::move(file_path)) {}

bool KnownPeers::load(QString *error)
{
    // Cleared first, so that a failed load leaves no old peers behind and a second load does not
    // add to the first. `error` must not be null; it is written only on failure.
    peers.clear();
    broken = false;
    QFile file(path);
    if (!file.exists())
        return true;
    // The size is checked before readAll, so an oversized file is never taken into memory. Like a
    // file that does not parse, it is marked broken and moved aside by the next save instead of
    // being overwritten.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_FILE_BYTES) {
        *error = QStringLiteral("cannot read %1").arg(path);
        broken = true;
        return false;
    }
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse_error);
    const QJsonObject root = doc.object();
    // toInt gives 0 for a missing or non-numeric version, and an array at the top level gives an
    // empty object, so both are refused here too.
    if (doc.isNull() || root.value(QStringLiteral("version")).toInt() != FORMAT_VERSION) {
        *error = QStringLiteral("%1 is not a list of known peers").arg(path);
        broken = true;
        return false;
    }
    // A missing "peers" gives an empty array and a successful load. Of two entries with the same
    // ID the first wins, and entries after the first MAX_PEERS accepted ones are dropped without
    // an error.
    for (const QJsonValue &value : root.value(QStringLiteral("peers")).toArray()) {
        const QJsonObject o = value.toObject();
        KnownPeer peer;
        peer.device_id = o.value(QStringLiteral("device_id")).toString();
        // An entry that is not one of ours is skipped; the rest stay.
        if (!is_device_id(peer.device_id) || find(peer.device_id) || peers.size() >= MAX_PEERS)
            continue;
        // Missing fields and those of the wrong type become an empty string, false or 0. An
        // unverified peer left with last_seen_ms 0 is thus among the first to make room in
        // remember.
        peer.nickname = o.value(QStringLiteral("nickname")).toString().left(MAX_FIELD_CHARS);
        peer.address = o.value(QStringLiteral("address")).toString().left(MAX_FIELD_CHARS);
        peer.verified = o.value(QStringLiteral("verified")).toBool();
        peer.last_seen_ms =
            static_cast<std::int64_t>(o.value(QStringLiteral("last_seen_ms")).toDouble());
        peers.push_back(peer);
    }
    return true;
}

bool KnownPeers::save(QString *error)
{
    if (broken) {
        // QFile::rename does not overwrite, so an earlier ".broken" file has to go first. Only the
        // latest one is kept.
        QFile::remove(path + QStringLiteral(".broken"));
        QFile::rename(path, path + QStringLiteral(".broken"));
        broken = false;
    }
    QJsonArray list;
    for (const KnownPeer &peer : peers) {
        QJsonObject o;
        o.insert(QStringLiteral("device_id"), peer.device_id);
        o.insert(QStringLiteral("nickname"), peer.nickname);
        o.insert(QStringLiteral("address"), peer.address);
        o.insert(QStringLiteral("verified"), peer.verified);
        o.insert(QStringLiteral("last_seen_ms"), static_cast<double>(peer.last_seen_ms));
        list.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), FORMAT_VERSION);
    root.insert(QStringLiteral("peers"), list);
    // QSaveFile writes to a temporary file and puts it in place in commit. An early return leaves
    // the previous list as it was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) ||
        !out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = out.errorString();
        return false;
    }
    // The result needs no check here: QSaveFile remembers a failed write, and commit then returns
    // false.
    out.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    if (!out.commit()) {
        *error = out.errorString();
        return false;
    }
    return true;
}

// The pointer leads into the vector, so it holds only until the next load or remember, which may
// move or erase entries.
const KnownPeer *KnownPeers::find(const QString &device_id) const
{
    for (const KnownPeer &peer : peers) {
        if (peer.device_id == device_id)
            return &peer;
    }
    return nullptr;
}

// Updates a known peer in place and leaves its verified mark alone; a new one starts unverified.
// device_id must have the form that is_device_id accepts, or the saved entry is skipped by the
// next load.
void KnownPeers::remember(const QString &device_id, const QString &nickname, const QString &address,
                          std::int64_t now_ms)
{
    auto found = std::find_if(peers.begin(), peers.end(),
                              [&](const KnownPeer &p) { return p.device_id == device_id; });
    if (found == peers.end()) {
        if (peers.size() >= MAX_PEERS) {
            // The unverified peer seen longest ago makes room; verified ones stay.
            auto oldest = peers.end();
            // With an unverified peer seen at 300, a verified one at 100 and an unverified one at
            // 200, the one at 200 goes. On a tie the earlier in the list goes.
            for (auto it = peers.begin(); it != peers.end(); ++it) {
                if (!it->verified &&
                    (oldest == peers.end() || it->last_seen_ms < oldest->last_seen_ms))
                    oldest = it;
            }
            // All places are held by verified peers: the newcomer is not remembered, and find will
            // not know it later.
            if (oldest == peers.end())
                return;
            peers.erase(oldest);
        }
        peers.push_back(KnownPeer{device_id, QString(), QString(), false, 0});
        // push_back may have moved the vector's storage, so the iterator is taken anew.
        found = peers.end() - 1;
    }
    // An empty nickname or address means that nothing new was learned, so the old value stays.
    if (!nickname.isEmpty())
        found->nickname = nickname.left(MAX_FIELD_CHARS);
    if (!address.isEmpty())
        found->address = address.left(MAX_FIELD_CHARS);
    found->last_seen_ms = now_ms;
}

// An unknown ID changes nothing, so a peer must have been remembered before it can be marked.
void KnownPeers::set_verified(const QString &device_id, bool verified)
{
    for (KnownPeer &peer : peers) {
        if (peer.device_id == device_id)
            peer.verified = verified;
    }
}

// Either match is enough. The result holds copies, which stay usable when the list changes.
std::vector<KnownPeer> KnownPeers::verified_others(const QString &device_id, const QString &address,
                                                   const QString &nickname) const
{
    std::vector<KnownPeer> found;
    for (const KnownPeer &peer : peers) {
        if (!peer.verified || peer.device_id == device_id)
            continue;
        if ((!address.isEmpty() && peer.address == address) ||
            (!nickname.isEmpty() && peer.nickname == nickname))
            found.push_back(peer);
    }
    return found;
}

// Only the field that matches is cleared: a peer at the given address under another nickname loses
// the address and can still be matched by its nickname. A cleared field matches nothing in
// verified_others, which ends the warnings it caused.
void KnownPeers::give_up_place(const QString &device_id, const QString &address,
                               const QString &nickname)
{
    for (KnownPeer &peer : peers) {
        if (!peer.verified || peer.device_id == device_id)
            continue;
        if (!address.isEmpty() && peer.address == address)
            peer.address.clear();
        if (!nickname.isEmpty() && peer.nickname == nickname)
            peer.nickname.clear();
    }
}

Meeting classify_meeting(const KnownPeers &known, const QString &device_id, const QString &address,
                         const QString &nickname)
{
    if (device_id.isEmpty()) {
        // Without an ID there is nobody to leave out, so the address and nickname are compared
        // with those of all verified peers.
        return known.verified_others(QString(), address, nickname).empty() ? Meeting::NotEncrypted
                                                                           : Meeting::Downgrade;
    }
    const KnownPeer *peer = known.find(device_id);
    // The order of the tests decides. A verified device that moves to another verified peer's
    // address gets no warning, while a known but unverified one there is ChangedIdentity, not
    // KnownPeer, until it is verified or give_up_place is called.
    if (peer && peer->verified)
        return Meeting::VerifiedPeer;
    if (!known.verified_others(device_id, address, nickname).empty())
        return Meeting::ChangedIdentity;
    return peer ? Meeting::KnownPeer : Meeting::NewPeer;
}

QString meeting_text(Meeting meeting, const QString &code)
{
    // There is no default case, so that compilers can point out a new Meeting without a text. The
    // return after the switch serves values outside the enum.
    switch (meeting) {
    case Meeting::NewPeer:
        return QStringLiteral("Encrypted — new peer, safety code ") + code;
    case Meeting::KnownPeer:
        return QStringLiteral("Encrypted — not verified yet, safety code ") + code;
    case Meeting::VerifiedPeer:
        return QStringLiteral("Encrypted — verified");
    case Meeting::ChangedIdentity:
        return QStringLiteral("Warning: this is not the computer you verified at this address "
                              "or under this name. Compare the safety code ") +
               code + QStringLiteral(" before you trust it; its files wait for your Accept.");
    case Meeting::Downgrade:
        return QStringLiteral("Warning: a peer you verified here before now connects without "
                              "encryption. It may not be that computer; its files wait for your "
                              "Accept.");
    case Meeting::NotEncrypted:
        return QStringLiteral("Not encrypted — the peer does not support encryption");
    }
    return QString();
}

bool meeting_is_warning(Meeting meeting)
{
    return meeting == Meeting::ChangedIdentity || meeting == Meeting::Downgrade;
}
