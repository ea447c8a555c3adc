#include "connection/device_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

const QString FILE_NAME = QStringLiteral("identity.pem");
constexpr QFileDevice::Permissions USER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The certificate and the key, one after the other, as one PEM file.
std::optional<net::TlsIdentity> parse(const QByteArray &pem)
{
    const int key_at = pem.indexOf("-----BEGIN PRIVATE KEY-----");
    if (key_at <= 0)
        return std::nullopt;
    net::TlsIdentity identity;
    identity.certificate_pem = pem.left(key_at).toStdString();
    identity.private_key_pem = pem.mid(key_at).toStdString();
    if (net::certificate_der(identity.certificate_pem).empty())
        return std::nullopt;
    try {
        // A key that does not belong to the certificate is refused here.
        net::TlsChannel check(net::TlsChannel::Role::Server, identity);
    } catch (const net::TlsError &) {
        return std::nullopt;
    }
    return identity;
}

} // namespace

std::optional<DeviceIdentity> DeviceIdentity::load_or_create(const QString &folder, QString *error)
{
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create %1").arg(folder);
        return std::nullopt;
    }
    const QString path = dir.filePath(FILE_NAME);
    std::optional<net::TlsIdentity> identity;
    QFile file(path);
    if (file.exists()) {
        if (file.open(QIODevice::ReadOnly))
            identity = parse(file.readAll());
        file.close();
        if (!identity) {
            QFile::remove(path + QStringLiteral(".broken"));
            QFile::rename(path, path + QStringLiteral(".broken"));
        }
    }
    if (!identity) {
        try {
            identity = net::make_self_signed_identity("Quillmoor device");
        } catch (const net::TlsError &e) {
            *error = QString::fromStdString(e.what());
            return std::nullopt;
        }
        QSaveFile out(path);
        // The key never exists on disk with wider permissions than the user's own.
        if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(USER_ONLY)) {
            *error = out.errorString();
            return std::nullopt;
        }
        out.write(QByteArray::fromStdString(identity->certificate_pem));
        out.write(QByteArray::fromStdString(identity->private_key_pem));
        if (!out.commit()) {
            *error = out.errorString();
            return std::nullopt;
        }
    }
    QFile::setPermissions(path, USER_ONLY);
    DeviceIdentity made;
    made.identity = *identity;
    made.id = device_id_of_certificate(net::certificate_der(identity->certificate_pem));
    return made;
}

QString device_id_of_certificate(const std::string &der)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray::fromStdString(der), QCryptographicHash::Sha256)
            .toHex()
            .toUpper());
}

QString grouped_device_id(const QString &device_id)
{
    QStringList groups;
    for (int i = 0; i < device_id.size(); i += 8)
        groups << device_id.mid(i, 8);
    return groups.join(QLatin1Char('-'));
}

QString safety_code(const QString &device_id_a, const QString &device_id_b)
{
    // The same on both screens: the two IDs in a fixed order.
    const QString first = std::min(device_id_a, device_id_b);
    const QString second = std::max(device_id_a, device_id_b);
    const QByteArray digest = QCryptographicHash::hash(
        (first + QLatin1Char(':') + second).toLatin1(), QCryptographicHash::Sha256);
    // 40 bits of the digest as twelve decimal digits: 12 digits keep an attacker who grinds
    // keys for a matching code at about 10^12 tries.
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i)
        value = (value << 8) | static_cast<unsigned char>(digest[i]);
    const QString digits =
        QStringLiteral("%1").arg(value % 1000000000000ull, 12, 10, QLatin1Char('0'));
    return digits.left(4) + QLatin1Char('-') + digits.mid(4, 4) + QLatin1Char('-') +
           digits.mid(8, 4);
}
