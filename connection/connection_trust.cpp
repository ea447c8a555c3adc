/*
 * Keeps the judgement of the current connection and the view that goes with it: texts, warning
 * flag and which buttons are offered. begin sets the state and asks PeerTrust for a verdict,
 * nickname_arrived judges again once the peer has named itself, and the user's answers go through
 * mark_verified or accept_identity. Each of these returns a line for the chat, left at its
 * defaults when there is nothing to tell. show is the one place that fills the view, and end
 * clears everything. The PeerTrust pointer is borrowed, so the object must outlive the connection
 * or end must be called first.
 */
#include "connection/connection_trust.h"

#include "connection/device_identity.h"
#include "connection/peer_trust.h"

namespace {

// Warnings are tested first, so red wins over the other colours; orange is left for a meeting that
// is neither a warning nor verified.
QString color_of(Meeting meeting)
{
    if (meeting_is_warning(meeting))
        return QStringLiteral("red");
    return meeting == Meeting::VerifiedPeer ? QStringLiteral("green") : QStringLiteral("orange");
}

// The status words and the advice as one chat line.
QString joined(const QString &text, const QString &advice)
{
    if (advice.isEmpty())
        return text;
    // Adds a full stop only where one is missing: "A" and "B" give "A. B", and so do "A." and "B".
    return text + (text.endsWith(QLatin1Char('.')) ? QStringLiteral(" ") : QStringLiteral(". ")) +
           advice;
}

} // namespace

QString address_of_peer_text(const QString &peer_text)
{
    const int colon = peer_text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return QString();
    return peer_text.left(colon);
}

QString meeting_advice(Meeting meeting)
{
    switch (meeting) {
    case Meeting::NewPeer:
    case Meeting::KnownPeer:
        return QStringLiteral("Read the safety code to each other, by phone or face to face: when "
                              "both screens show the same code, nobody is in between. Then "
                              "choose \"Mark as verified\".");
    case Meeting::ChangedIdentity:
        return QStringLiteral("Choose \"Accept new identity\" only if you know why it changed, "
                              "such as a new computer or a new installation.");
    case Meeting::Downgrade:
        return QStringLiteral("Choose \"Accept without encryption\" only if you know why the "
                              "peer no longer encrypts.");
    case Meeting::NotEncrypted:
        return QStringLiteral("Anyone on this network can read what is sent.");
    // A verified peer needs no advice. The empty result makes joined return the status text alone.
    case Meeting::VerifiedPeer:
        break;
    }
    return QString();
}

ConnectionTrust::Line ConnectionTrust::begin(PeerTrust *trust_in, const QString &peer_device_id,
                                             const QString &peer_text)
{
    trust = trust_in;
    // Without an identity of our own nothing can be encrypted or judged by device ID.
    device_id = trust && trust->identity() ? peer_device_id : QString();
    address = address_of_peer_text(peer_text);
    nickname.clear();
    accepted = false;
    code.clear();
    Meeting meeting = Meeting::NotEncrypted;
    if (trust) {
        // The peer has not named itself yet, so this verdict rests on device ID and address;
        // nickname_arrived repeats it with the name.
        const PeerTrust::Verdict verdict = trust->judge(device_id, address, QString());
        meeting = verdict.meeting;
        code = verdict.code;
    }
    // show reads device_id and code, so both must be set by now. Without a PeerTrust object the
    // meeting stays NotEncrypted.
    show(meeting);
    return Line{color_of(meeting), joined(shown.text, shown.advice)};
}

ConnectionTrust::Line ConnectionTrust::nickname_arrived(const QString &name)
{
    if (!shown.connected)
        return Line{};
    nickname = name;
    Line line;
    // A warning that already stands, or one the user has accepted, is not judged again, so a new
    // name cannot replace or revive it.
    if (trust && !accepted && !shown.warning) {
        const PeerTrust::Verdict verdict = trust->judge(device_id, address, nickname);
        // Only a warning changes the view. Any other verdict leaves the present one as it is,
        // including a peer just marked as verified.
        if (verdict.warning) {
            show(verdict.meeting);
            line = Line{color_of(verdict.meeting), joined(shown.text, shown.advice)};
        }
    }
    // A peer under a warning is remembered only once the user has accepted it.
    if (trust && !device_id.isEmpty() && (!shown.warning || accepted))
        trust->remember(device_id, nickname, address);
    return line;
}

ConnectionTrust::Line ConnectionTrust::mark_verified()
{
    // can_mark_verified is set only with a device ID, so the calls below never store an empty one.
    if (!shown.can_mark_verified || !trust)
        return Line{};
    // The peer may not have named itself yet: it is known from here on either way.
    trust->remember(device_id, nickname, address);
    trust->mark_verified(device_id);
    // Also switches can_mark_verified off, so a second call returns an empty line.
    show(Meeting::VerifiedPeer);
    return Line{color_of(Meeting::VerifiedPeer),
                QStringLiteral("Peer marked as verified (safety code %1)").arg(code)};
}

ConnectionTrust::Line ConnectionTrust::accept_identity()
{
    if (!shown.can_accept_identity)
        return Line{};
    // From here on nickname_arrived skips judging and may remember the peer. The flag lasts until
    // the next begin or end.
    accepted = true;
    // Nothing is stored in this branch: the acceptance covers this connection alone.
    if (shown.meeting == Meeting::Downgrade) {
        show(Meeting::NotEncrypted);
        return Line{QStringLiteral("orange"),
                    QStringLiteral("Accepted without encryption for this connection")};
    }
    if (trust)
        trust->accept_identity(device_id, nickname, address);
    // The accepted identity counts as known, not verified, so with a device ID the user is offered
    // "Mark as verified" again.
    show(Meeting::KnownPeer);
    return Line{QStringLiteral("orange"),
                QStringLiteral("New identity accepted: it is remembered in place of the one "
                               "verified before")};
}

void ConnectionTrust::end()
{
    trust = nullptr;
    device_id.clear();
    code.clear();
    address.clear();
    nickname.clear();
    accepted = false;
    // The fresh view also resets connected, so a nickname that arrives late is ignored.
    shown = View{};
}

bool ConnectionTrust::holds_file(const FileRules &rules) const
{
    // Tested before the rules, so a standing warning holds the file even when accept_all is set.
    if (shown.warning)
        return true;
    if (!rules.ask_before_receiving || rules.accept_all)
        return false;
    // With asking on, accept_all off and accept_from_verified on, a connected verified peer's file
    // is not held, but a known peer's is.
    return !(rules.accept_from_verified && shown.meeting == Meeting::VerifiedPeer &&
             shown.connected);
}

void ConnectionTrust::show(Meeting meeting)
{
    shown.connected = true;
    shown.meeting = meeting;
    shown.text = meeting_text(meeting, code);
    shown.advice = meeting_advice(meeting);
    shown.warning = meeting_is_warning(meeting);
    // A non-empty device ID stands for encryption here; begin leaves it empty when there is no
    // identity of our own.
    const bool encrypted = !device_id.isEmpty();
    shown.can_mark_verified =
        encrypted && (meeting == Meeting::NewPeer || meeting == Meeting::KnownPeer);
    shown.can_accept_identity = shown.warning;
    shown.accept_text = meeting == Meeting::Downgrade ? QStringLiteral("Accept without encryption")
                                                      : QStringLiteral("Accept new identity");
}
