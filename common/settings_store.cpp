/*
 * Wraps one QSettings object, with the fallback for an absent value given at each read. Setters
 * store what they are given without checking it; the limits on the peer address, the port text and
 * the instance id are applied when reading, so a settings file edited by hand is covered too.
 * Reading the instance id can also write, unlike the other getters.
 */
#include "common/settings_store.h"

#include <QDir>
#include <QRandomGenerator>

SettingsStore::SettingsStore(const QString &organization, const QString &application)
    : store(organization, application)
{
}

QByteArray SettingsStore::geometry() const
{
    const QVariant value = store.value(GEOMETRY);
    return value.isValid() ? value.toByteArray() : QByteArray();
}

bool SettingsStore::dark_mode() const
{
    return store.value(DARK_MODE, true).toBool();
}

QString SettingsStore::local_nickname() const
{
    return store.value(LOCAL_NICKNAME, QStringLiteral("Anonymous")).toString();
}

QString SettingsStore::download_directory() const
{
    return store
        .value(DOWNLOAD_DIRECTORY, QDir(QDir::homePath()).filePath(QStringLiteral("Downloads")))
        .toString();
}

long long SettingsStore::server_port() const
{
    bool ok = false;
    const long long port = store.value(SERVER_PORT, DEFAULT_SERVER_PORT).toLongLong(&ok);
    // Text that is no number, such as "abc", gives 8000, while 70000 or -5 is returned as it
    // stands.
    return ok ? port : DEFAULT_SERVER_PORT;
}

bool SettingsStore::ask_before_receiving() const
{
    return store.value(ASK_BEFORE_RECEIVING, false).toBool();
}

bool SettingsStore::accept_from_verified() const
{
    return store.value(ACCEPT_FROM_VERIFIED, false).toBool();
}

bool SettingsStore::only_encrypted_peers() const
{
    return store.value(ONLY_ENCRYPTED_PEERS, false).toBool();
}

namespace {

// A host name has at most 253 characters; a port's text a handful.
constexpr int MAX_PEER_IP_CHARS = 253;
constexpr int MAX_PEER_PORT_CHARS = 16;

} // namespace

QString SettingsStore::last_peer_ip() const
{
    const QString ip = store.value(LAST_PEER_IP).toString();
    // An overlong text is dropped whole, not cut, since a shortened host name would be a different
    // host.
    return ip.size() <= MAX_PEER_IP_CHARS ? ip : QString();
}

QString SettingsStore::last_peer_port() const
{
    const QString port = store.value(LAST_PEER_PORT).toString();
    return port.size() <= MAX_PEER_PORT_CHARS ? port : QString();
}

void SettingsStore::set_last_peer(const QString &ip, const QString &port)
{
    store.setValue(LAST_PEER_IP, ip);
    store.setValue(LAST_PEER_PORT, port);
}

void SettingsStore::set_geometry(const QByteArray &geometry)
{
    store.setValue(GEOMETRY, geometry);
}

void SettingsStore::set_dark_mode(bool dark)
{
    store.setValue(DARK_MODE, dark);
}

void SettingsStore::set_local_nickname(const QString &nickname)
{
    store.setValue(LOCAL_NICKNAME, nickname);
}

void SettingsStore::set_download_directory(const QString &folder)
{
    store.setValue(DOWNLOAD_DIRECTORY, folder);
}

void SettingsStore::set_server_port(long long port)
{
    store.setValue(SERVER_PORT, port);
}

void SettingsStore::set_ask_before_receiving(bool ask)
{
    store.setValue(ASK_BEFORE_RECEIVING, ask);
}

void SettingsStore::set_accept_from_verified(bool accept)
{
    store.setValue(ACCEPT_FROM_VERIFIED, accept);
}

void SettingsStore::set_only_encrypted_peers(bool only)
{
    store.setValue(ONLY_ENCRYPTED_PEERS, only);
}

void SettingsStore::clear()
{
    // Removes the instance id as well, so the next instance_id() call creates a new one.
    store.clear();
}

void SettingsStore::sync()
{
    store.sync();
}

QByteArray SettingsStore::instance_id()
{
    const QString stored = store.value(INSTANCE_ID).toString();
    const QByteArray id = QByteArray::fromHex(stored.toLatin1());
    // fromHex skips characters that aren't hex digits, so its result alone proves little. With one
    // "g" among 32 characters, the 31 digits left still give 16 bytes, but converting them back
    // yields a different text. Upper-case digits are accepted.
    if (stored.size() == 2 * INSTANCE_ID_BYTES && id.size() == INSTANCE_ID_BYTES &&
        QString::fromLatin1(id.toHex()) == stored.toLower())
        return id;
    QByteArray fresh(INSTANCE_ID_BYTES, '\0');
    // fillRange counts 32-bit words, not bytes: 16 / 4 = 4 words. INSTANCE_ID_BYTES must stay a
    // multiple of 4, or the last bytes would remain zero.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(fresh.data()),
                                          INSTANCE_ID_BYTES / sizeof(quint32));
    store.setValue(INSTANCE_ID, QString::fromLatin1(fresh.toHex()));
    // Written out at once, so that a crash soon afterwards doesn't leave the next start with
    // another id.
    store.sync();
    return fresh;
}
