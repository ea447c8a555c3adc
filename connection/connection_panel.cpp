/*
 * Lays out the address, port and peer fields with their buttons, and turns clicks into signals for
 * the owner to act on. The owner reports back through set_connected and set_connecting, and those
 * two flags together decide what the Connect button says and whether it can be pressed. The panel
 * opens no connection itself. It also owns the PeerTrust object given to it and hands it out as a
 * plain pointer.
 */
#include "connection/connection_panel.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "connection/peer_trust.h"
#include "connection/trust_bar.h"
#include "diag/local_ips.h"

namespace {

// Each field is named after its own label: without a name, a screen reader would announce
// the group's title for all of them.
QLineEdit *labelled_input(QHBoxLayout *row, const QString &label_text, const QString &name,
                          const QString &text = QString())
{
    // The visible label ends in a colon and the accessible name does not, so the two are passed
    // separately. Making the label a buddy ties it to the field.
    auto *label = new QLabel(label_text);
    row->addWidget(label);
    auto *input = new QLineEdit(text);
    label->setBuddy(input);
    input->setAccessibleName(name);
    row->addWidget(input);
    return input;
}

} // namespace

ConnectionPanel::ConnectionPanel(const QStringList &local_ips, long long server_port,
                                 QWidget *parent)
    : QGroupBox(QStringLiteral("Connection Information"), parent)
{
    auto *layout = new QVBoxLayout(this);

    auto *ip_row = new QHBoxLayout;
    ip_label = new QLabel(ips_display_text(local_ips));
    ip_label->setFont(QFont(QStringLiteral("Courier"), 9));
    ip_label->setWordWrap(true);
    // Lets the user select an address with the mouse and copy it.
    ip_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ip_row->addWidget(ip_label, 1);
    auto *refresh_ips_btn = new QPushButton(QStringLiteral("Refresh IPs"));
    refresh_ips_btn->setMaximumWidth(100);
    connect(refresh_ips_btn, &QPushButton::clicked, this, &ConnectionPanel::refresh_ips_clicked);
    ip_row->addWidget(refresh_ips_btn);
    layout->addLayout(ip_row);

    // The same text fills the listen port and the peer port, so the peer is first assumed to
    // listen on the port used here.
    const QString port_text = QString::number(server_port);
    auto *listen_row = new QHBoxLayout;
    listen_port = labelled_input(listen_row, QStringLiteral("Listen Port:"),
                                 QStringLiteral("Listen Port"), port_text);
    listen_port->setMaximumWidth(80);
    apply_port = new QPushButton(QStringLiteral("Apply Port"));
    apply_port->setMaximumWidth(110);
    connect(apply_port, &QPushButton::clicked, this, &ConnectionPanel::apply_port_clicked);
    listen_row->addWidget(apply_port);
    listen_row->addStretch();
    // Off by default: peers that speak only the basic protocol cannot encrypt.
    only_encrypted_check = new QCheckBox(QStringLiteral("Only connect to peers that encrypt"));
    only_encrypted_check->setToolTip(
        QStringLiteral("Refuse connections, in either direction, that would not be encrypted"));
    // Connected to toggled, which also fires when code changes the box; set_only_encrypted blocks
    // it for that reason.
    connect(only_encrypted_check, &QCheckBox::toggled, this,
            &ConnectionPanel::only_encrypted_changed);
    listen_row->addWidget(only_encrypted_check);
    layout->addLayout(listen_row);

    auto *peer_row = new QHBoxLayout;
    peer_ip = labelled_input(peer_row, QStringLiteral("Peer IP:"), QStringLiteral("Peer IP"));
    peer_ip->setPlaceholderText(QStringLiteral("192.168.1.100"));
    peer_port =
        labelled_input(peer_row, QStringLiteral("Port:"), QStringLiteral("Peer Port"), port_text);
    peer_port->setMaximumWidth(80);
    connect_btn = new QPushButton(QStringLiteral("Connect to Peer"));
    connect(connect_btn, &QPushButton::clicked, this, &ConnectionPanel::connect_clicked);
    peer_row->addWidget(connect_btn);
    // Enter in either peer field connects, as the button would while it is offered; it never
    // gives an attempt up.
    for (QLineEdit *field : {peer_ip, peer_port}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            // During an attempt the button is enabled but means Cancel, so testing isEnabled alone
            // would let Enter cancel it.
            if (connect_btn->isEnabled() && !connecting)
                emit connect_clicked();
        });
    }
    disconnect_btn = new QPushButton(QStringLiteral("Disconnect"));
    // Matches the initial value of connected, which is false.
    disconnect_btn->setEnabled(false);
    connect(disconnect_btn, &QPushButton::clicked, this, &ConnectionPanel::disconnect_clicked);
    peer_row->addWidget(disconnect_btn);
    layout->addLayout(peer_row);

    status = new QLabel(QStringLiteral("Status: Server running on port %1, waiting for connection")
                            .arg(server_port));
    status->setFont(QFont(QStringLiteral("Arial"), 10));
    status->setTextFormat(Qt::PlainText); // it quotes typed addresses and system texts
    layout->addWidget(status);
    trust = new TrustBar;
    layout->addWidget(trust);
}

// Defined here, where PeerTrust is a complete type. The header only declares the class, and
// unique_ptr needs the full type to delete it.
ConnectionPanel::~ConnectionPanel() = default;

void ConnectionPanel::set_peer_trust(std::unique_ptr<PeerTrust> peer_trust)
{
    // A previous object is destroyed here, so pointers obtained earlier from peer_trust() must no
    // longer be used.
    installation_trust = std::move(peer_trust);
}

void ConnectionPanel::show_local_ips(const QStringList &ips)
{
    ip_label->setText(ips_display_text(ips));
}

void ConnectionPanel::set_status(const QString &text)
{
    status->setText(text);
}

void ConnectionPanel::set_connected(bool connected_now)
{
    // Focus is read before the buttons change, because Qt moves it away from a widget that becomes
    // disabled and the answer would be lost.
    const bool connect_focused = connect_btn->hasFocus();
    const bool disconnect_focused = disconnect_btn->hasFocus();
    connected = connected_now;
    disconnect_btn->setEnabled(connected);
    update_connect_button();
    // Emitted after both buttons have been updated, so a slot that moves the focus sees their
    // final state.
    if (connected && connect_focused)
        emit connected_with_focus();
    // Disconnect pressed from the keyboard: the focus stays on the pair of buttons.
    else if (!connected && disconnect_focused && connect_btn->isEnabled())
        connect_btn->setFocus(Qt::OtherFocusReason);
}

void ConnectionPanel::set_connecting(bool connecting_now)
{
    // Leaves connected and the Disconnect button as they are, so an attempt can be under way while
    // a connection exists.
    connecting = connecting_now;
    update_connect_button();
}

void ConnectionPanel::update_connect_button()
{
    connect_btn->setText(connecting ? QStringLiteral("Cancel") : QStringLiteral("Connect to Peer"));
    // An attempt always keeps the button enabled, so that it can be cancelled. Otherwise it
    // follows the connection: idle and connected gives a disabled "Connect to Peer", idle and not
    // connected an enabled one.
    connect_btn->setEnabled(connecting || !connected);
}

bool ConnectionPanel::only_encrypted() const
{
    return only_encrypted_check->isChecked();
}

void ConnectionPanel::set_only_encrypted(bool only)
{
    // Without the blocker, setting the box from code would emit only_encrypted_changed as if the
    // user had clicked it. The blocker ends with the function.
    const QSignalBlocker quiet(only_encrypted_check);
    only_encrypted_check->setChecked(only);
}

void ConnectionPanel::offer_peer(const QString &ip, const QString &port)
{
    // Without an address the port is ignored too, so a port never appears beside another peer's
    // address.
    if (ip.isEmpty())
        return;
    peer_ip->setText(ip);
    if (!port.isEmpty())
        peer_port->setText(port);
}
