#pragma once

// The peers this installation has met over encrypted connections: device ID, last nickname,
// last address, and whether the user has marked the peer verified (after comparing the
// safety code). Kept as a small JSON file beside the settings, readable by the user alone.
// GUI thread only.

#include <cstdint>
#include <vector>

#include <QString>

struct KnownPeer {
    QString device_id;
    QString nickname;
    QString address; // the IP address, without a port
    bool verified = false;
    std::int64_t last_seen_ms = 0;
};

class KnownPeers {
public:
    // Beyond this the peer seen longest ago is forgotten, unless verified.
    static constexpr std::size_t MAX_PEERS = 1000;

    explicit KnownPeers(QString file_path);

    // Reads the file; a missing one is an empty store. A file that does not parse leaves the
    // store empty, says why in `error`, and is set aside as "*.broken" at the next save.
    bool load(QString *error);
    bool save(QString *error);

    const KnownPeer *find(const QString &device_id) const;
    // Remembers this meeting (the peer is added when new).
    void remember(const QString &device_id, const QString &nickname, const QString &address,
                  std::int64_t now_ms);
    void set_verified(const QString &device_id, bool verified);
    // The verified peers other than device_id that were last seen at `address` or under
    // `nickname` (an empty one matches nothing).
    std::vector<KnownPeer> verified_others(const QString &device_id, const QString &address,
                                           const QString &nickname) const;
    // The verified peers other than device_id give up `address` and `nickname`: the user has
    // accepted device_id in their place. They stay verified under their own device IDs.
    void give_up_place(const QString &device_id, const QString &address, const QString &nickname);
    const std::vector<KnownPeer> &all() const { return peers; }

private:
    QString path;
    std::vector<KnownPeer> peers;
    bool broken = false;
};

// What a connection is, as far as trust goes.
enum class Meeting {
    NewPeer,         // encrypted, a device ID never seen
    KnownPeer,       // encrypted, seen before, not verified
    VerifiedPeer,    // encrypted, marked verified
    ChangedIdentity, // encrypted, but a verified peer was known at this address or nickname
    Downgrade,       // not encrypted, from an address or nickname of a verified peer
    NotEncrypted,    // not encrypted, nothing known against it
};

// device_id empty: the connection is not encrypted.
Meeting classify_meeting(const KnownPeers &known, const QString &device_id, const QString &address,
                         const QString &nickname);
// The words for the status line and the chat. `code` is the safety code (encrypted only).
QString meeting_text(Meeting meeting, const QString &code);
// A warning (ChangedIdentity, Downgrade) comes first, in red, and holds incoming files.
bool meeting_is_warning(Meeting meeting);
