#pragma once

// How the current connection stands as far as trust goes, and what follows from it for the
// user: the words shown while it lasts, the chat line when it starts or turns into a warning,
// the actions offered ("Mark as verified", "Accept new identity"), and whether the peer's
// files wait for an answer. The peer is judged when the connection starts (by its device ID
// and address) and again when its nickname arrives, since a changed identity can also show
// under a nickname. No widgets; GUI thread only.

#include <QString>

#include "connection/known_peers.h"

class PeerTrust;

class ConnectionTrust {
public:
    struct View {
        bool connected = false; // false: there is nothing to show
        Meeting meeting = Meeting::NotEncrypted;
        QString text;   // "Encrypted — verified", or a warning
        QString advice; // what to do about it; empty when nothing
        bool warning = false;
        bool can_mark_verified = false;
        bool can_accept_identity = false;
        QString accept_text; // the words of that action
    };
    // A line for the chat: its colour and its words.
    struct Line {
        QString color;
        QString text;
        bool empty() const { return text.isEmpty(); }
    };
    // The settings that hold a file beside the trust.
    struct FileRules {
        bool ask_before_receiving = false;
        bool accept_all = false;           // "Accept all" is on
        bool accept_from_verified = false; // verified peers' files are taken without asking
    };

    // A new connection. `trust` may be null (there is then no identity: nothing is encrypted);
    // `peer_device_id` is empty when the connection is not encrypted; `peer_text` is the
    // peer's "address:port". Returns the connection's first chat line.
    Line begin(PeerTrust *trust, const QString &peer_device_id, const QString &peer_text);
    // The peer named itself. A meeting that this turns into a warning is shown at once (the
    // returned line); otherwise the meeting stands as judged and the line is empty. The peer
    // of an encrypted connection is remembered under this nickname unless a warning holds.
    Line nickname_arrived(const QString &nickname);
    // The user compared the safety code; the peer is verified from now on.
    Line mark_verified();
    // The user accepts the peer despite the warning: a changed identity is remembered in the
    // place of the one verified before; a connection without encryption is accepted for as
    // long as it lasts. Files are no longer held for the warning.
    Line accept_identity();
    // The connection has ended.
    void end();

    const View &view() const { return shown; }
    // Whether a file the peer offers now waits for the user's answer.
    bool holds_file(const FileRules &rules) const;

private:
    void show(Meeting meeting);

    PeerTrust *trust = nullptr;
    QString device_id;
    QString code;
    QString address;
    QString nickname;
    bool accepted = false; // a warning the user has accepted
    View shown;
};

// The address of "address:port" (as a connection names its peer); empty for "unknown".
QString address_of_peer_text(const QString &peer_text);
// The words that go with a meeting: what to do with the safety code, or about the warning.
QString meeting_advice(Meeting meeting);
