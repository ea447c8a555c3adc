#pragma once

#include <memory>

#include <QGroupBox>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class PeerTrust;
class TrustBar;

// The "Connection Information" panel above the tabs: this computer's addresses, the listen
// port, the peer's address and port, the status line, and under it how far the current peer
// can be trusted.
class ConnectionPanel : public QGroupBox {
    Q_OBJECT
public:
    ConnectionPanel(const QStringList &local_ips, long long server_port, QWidget *parent = nullptr);
    ~ConnectionPanel() override;

    void show_local_ips(const QStringList &ips);
    void set_status(const QString &text);
    // Connect is offered when there is no connection, Disconnect when there is one.
    void set_connected(bool connected);
    // While an outbound attempt is under way the Connect button reads "Cancel" and gives the
    // attempt up, whatever else happens.
    void set_connecting(bool connecting);
    // "Only connect to peers that encrypt": a peer that does not is refused, in either role.
    bool only_encrypted() const;
    void set_only_encrypted(bool only);
    // Fills the peer fields with the peer connected to last (an empty port keeps the field).
    void offer_peer(const QString &ip, const QString &port);

    QLabel *local_ip_label() const { return ip_label; }
    QLineEdit *local_port_input() const { return listen_port; }
    QPushButton *restart_server_btn() const { return apply_port; }
    QLineEdit *peer_ip_input() const { return peer_ip; }
    QLineEdit *peer_port_input() const { return peer_port; }
    QPushButton *connect_button() const { return connect_btn; }
    QPushButton *disconnect_button() const { return disconnect_btn; }
    QLabel *status_label() const { return status; }
    TrustBar *trust_bar() const { return trust; }
    // This installation's identity and the peers it knows, by which each connection is
    // judged; null until set.
    PeerTrust *peer_trust() const { return installation_trust.get(); }
    void set_peer_trust(std::unique_ptr<PeerTrust> peer_trust);
    QCheckBox *only_encrypted_box() const { return only_encrypted_check; }

signals:
    void refresh_ips_clicked();
    void apply_port_clicked();
    void connect_clicked();
    void disconnect_clicked();
    // The user changed "Only connect to peers that encrypt".
    void only_encrypted_changed(bool only);
    // The connection came up while Connect had the keyboard focus. The button is now off, and
    // the focus is better placed where the user goes next than on Disconnect, where Qt would
    // put it and where the next Enter or Space would end the connection.
    void connected_with_focus();

private:
    void update_connect_button();

    bool connected = false;
    bool connecting = false;
    QLabel *ip_label;
    QLineEdit *listen_port;
    QPushButton *apply_port;
    QLineEdit *peer_ip;
    QLineEdit *peer_port;
    QPushButton *connect_btn;
    QPushButton *disconnect_btn;
    QLabel *status;
    TrustBar *trust;
    QCheckBox *only_encrypted_check;
    std::unique_ptr<PeerTrust> installation_trust;
};
