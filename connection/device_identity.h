#pragma once

// This installation's identity for encrypted connections: an Ed25519 key and a self-signed
// certificate, created once and kept beside the settings, readable by the user alone. Its
// device ID is the SHA-256 of the certificate, and is what peers remember and verify.

#include <optional>

#include <QString>

#include "net/tls_channel.h"

class DeviceIdentity {
public:
    // The identity kept in `folder` (made when missing, with the folder); nothing when it can
    // neither be read nor made, with the reason in `error`. A stored identity that does not
    // parse is set aside as "identity.pem.broken" and a new one is made: the user's peers then
    // see a new identity, which is what it is.
    static std::optional<DeviceIdentity> load_or_create(const QString &folder, QString *error);

    const net::TlsIdentity &tls() const { return identity; }
    // 64 hex digits, upper case.
    const QString &device_id() const { return id; }

private:
    net::TlsIdentity identity;
    QString id;
};

// The device ID of a DER-encoded certificate.
QString device_id_of_certificate(const std::string &der);
// A device ID as people read it: eight groups of eight digits.
QString grouped_device_id(const QString &device_id);
// The code that both sides of one connection show, whichever side computes it: twelve digits
// from the two device IDs, "1234-5678-9012".
QString safety_code(const QString &device_id_a, const QString &device_id_b);
