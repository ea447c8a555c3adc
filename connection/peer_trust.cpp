/*
 * Keeps the device's own identity and the list of known peers for one folder, and answers from
 * them how a connection stands. The constructor loads both; a failure of either is kept as text
 * and logged, and the object stays usable. Judging only reads, while the calls that change the
 * list write it back through one save step.
 */
#include "connection/peer_trust.h"

#include <QDateTime>
#include <QDir>

#include "common/console.h"

PeerTrust::PeerTrust(const QString &folder)
    : peers(QDir(folder).filePath(QStringLiteral("known_peers.json")))
{
    own = DeviceIdentity::load_or_create(folder, &problem);
    if (!own)
        console_line(QStringLiteral("Encryption unavailable: ") + problem);
    if (!peers.load(&peers_problem))
        console_line(QStringLiteral("Known peers set aside: ") + peers_problem);
}

PeerTrust::Verdict PeerTrust::judge(const QString &peer_device_id, const QString &address,
                                    const QString &nickname) const
{
    Verdict verdict;
    verdict.device_id = peer_device_id;
    // Without an identity of our own or an id from the peer there is nothing to compare, so the
    // code stays empty and goes into the meeting's text that way.
    if (own && !peer_device_id.isEmpty())
        verdict.code = safety_code(own->device_id(), peer_device_id);
    verdict.meeting = classify_meeting(peers, peer_device_id, address, nickname);
    verdict.text = meeting_text(verdict.meeting, verdict.code);
    verdict.warning = meeting_is_warning(verdict.meeting);
    return verdict;
}

void PeerTrust::remember(const QString &peer_device_id, const QString &nickname,
                         const QString &address)
{
    if (peer_device_id.isEmpty())
        return;
    peers.remember(peer_device_id, nickname, address, QDateTime::currentMSecsSinceEpoch());
    save();
}

void PeerTrust::mark_verified(const QString &peer_device_id)
{
    peers.set_verified(peer_device_id, true);
    save();
}

void PeerTrust::accept_identity(const QString &peer_device_id, const QString &nickname,
                                const QString &address)
{
    if (peer_device_id.isEmpty())
        return;
    // The old holders give up the place first; the one save inside remember then writes both
    // changes.
    peers.give_up_place(peer_device_id, address, nickname);
    remember(peer_device_id, nickname, address);
}

void PeerTrust::save()
{
    QString error;
    if (!peers.save(&error))
        console_line(QStringLiteral("Could not save the known peers: ") + error);
}
