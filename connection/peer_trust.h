#pragma once

// What this side knows for judging a peer: its own device identity and the peers it has met.
// The connection code asks it how a new connection stands (the meeting and its words) and
// tells it whom it met; the window only shows the answers. GUI thread only.

#include <optional>

#include <QString>

#include "connection/device_identity.h"
#include "connection/known_peers.h"

class PeerTrust {
public:
    struct Verdict {
        Meeting meeting = Meeting::NotEncrypted;
        QString device_id; // the peer's; empty when not encrypted
        QString code;      // the safety code; empty when not encrypted
        QString text;      // for the status line and the chat
        bool warning = false;
    };

    // Reads (or makes) the identity and reads the known peers kept in `folder`.
    explicit PeerTrust(const QString &folder);

    const std::optional<DeviceIdentity> &identity() const { return own; }
    // Why there is no identity (encryption is then not offered); empty when there is one.
    const QString &identity_problem() const { return problem; }
    // A problem with the stored peers (they were set aside); empty when none.
    const QString &known_peers_problem() const { return peers_problem; }

    Verdict judge(const QString &peer_device_id, const QString &address,
                  const QString &nickname) const;
    // Remembers the peer of an encrypted connection (and saves the list).
    void remember(const QString &peer_device_id, const QString &nickname, const QString &address);
    // The user compared the safety code: the peer is verified from now on.
    void mark_verified(const QString &peer_device_id);
    // The user accepts a changed identity: it is remembered, and the verified peers known at
    // this address or under this nickname no longer stand for them (they stay verified).
    void accept_identity(const QString &peer_device_id, const QString &nickname,
                         const QString &address);
    const KnownPeers &known() const { return peers; }

private:
    void save();

    std::optional<DeviceIdentity> own;
    QString problem;
    KnownPeers peers;
    QString peers_problem;
};
