#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>

// The program's stored settings: every key with its type and default, read and written only
// here. A stored value of the wrong type reads as the default.
class SettingsStore {
public:
    static constexpr long long DEFAULT_SERVER_PORT = 8000;

    // Tests and the scripted peer also write stored values of the wrong type under these.
    static inline const QString GEOMETRY = QStringLiteral("geometry");
    static inline const QString DARK_MODE = QStringLiteral("dark_mode");
    static inline const QString LOCAL_NICKNAME = QStringLiteral("local_nickname");
    static inline const QString DOWNLOAD_DIRECTORY = QStringLiteral("download_directory");
    static inline const QString SERVER_PORT = QStringLiteral("server_port");
    static inline const QString ASK_BEFORE_RECEIVING = QStringLiteral("ask_before_receiving");
    static inline const QString ACCEPT_FROM_VERIFIED = QStringLiteral("accept_from_verified");
    static inline const QString LAST_PEER_IP = QStringLiteral("last_peer_ip");
    static inline const QString LAST_PEER_PORT = QStringLiteral("last_peer_port");
    static inline const QString INSTANCE_ID = QStringLiteral("instance_id");
    static inline const QString ONLY_ENCRYPTED_PEERS = QStringLiteral("only_encrypted_peers");
    static constexpr int INSTANCE_ID_BYTES = 16;

    SettingsStore(const QString &organization, const QString &application);
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    QByteArray geometry() const; // empty when none is stored
    bool dark_mode() const;
    QString local_nickname() const;
    QString download_directory() const; // default: Downloads in the home folder
    long long server_port() const;      // any number; the listen server judges its range
    bool ask_before_receiving() const;  // default: off
    // With "Ask before receiving files": files of peers marked verified are taken without
    // asking. Default: off.
    bool accept_from_verified() const;
    bool only_encrypted_peers() const; // default: off
    // The address and port of the last peer connected to with "Connect to Peer", as typed;
    // empty when none (or a stored text too long to be one).
    QString last_peer_ip() const;
    QString last_peer_port() const;
    // The 16 random bytes that name this installation to its peers, made the first time they
    // are asked for (or when the stored text is not 32 hex digits) and stored at once.
    QByteArray instance_id();

    void set_geometry(const QByteArray &geometry);
    void set_dark_mode(bool dark);
    void set_local_nickname(const QString &nickname);
    void set_download_directory(const QString &folder);
    void set_server_port(long long port);
    void set_ask_before_receiving(bool ask);
    void set_accept_from_verified(bool accept);
    void set_only_encrypted_peers(bool only);
    void set_last_peer(const QString &ip, const QString &port);

    void clear();
    void sync();

private:
    QSettings store;
};
