#pragma once

#include <QString>
#include <QWidget>

#include "connection/connection_trust.h"

class QLabel;
class QPushButton;
class PeerTrust;

// The row under the status line that says how far the current peer can be trusted
// ("Encrypted — verified", a red warning, "Not encrypted — …") for as long as the connection
// lasts, with the actions that go with it: "Mark as verified" for an encrypted peer not yet
// verified, and "Accept new identity" (or "Accept without encryption") under a warning.
// Hidden while there is no connection. The judging is the ConnectionTrust's.
class TrustBar : public QWidget {
    Q_OBJECT
public:
    explicit TrustBar(QWidget *parent = nullptr);

    // See ConnectionTrust; each says its chat line through chat_line.
    void begin(PeerTrust *trust, const QString &peer_device_id, const QString &peer_text);
    void nickname_arrived(const QString &nickname);
    void end();
    bool holds_file(const ConnectionTrust::FileRules &rules) const;
    const ConnectionTrust &state() const { return trust_state; }

    QLabel *text_label() const { return label; }
    QPushButton *mark_verified_button() const { return mark_button; }
    QPushButton *accept_identity_button() const { return accept_button; }

signals:
    void chat_line(const QString &color, const QString &text);
    // The user accepted the peer despite the warning: its files are no longer held for it.
    void identity_accepted();

private:
    void say(const ConnectionTrust::Line &line);
    void refresh();

    ConnectionTrust trust_state;
    QLabel *label;
    QPushButton *mark_button;
    QPushButton *accept_button;
};
