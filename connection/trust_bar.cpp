/*
 * Shows the state of a ConnectionTrust as a row with a text and up to two buttons. Calls from
 * outside and button clicks go to that object first; the line it returns is emitted for the chat
 * unless empty, and the widgets are then redrawn from its view. Accepting an identity redraws
 * before it emits.
 */
#include "connection/trust_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

TrustBar::TrustBar(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    label = new QLabel;
    // Shown literally: a text that happens to look like markup is not rendered as such.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAccessibleName(QStringLiteral("Connection security"));
    row->addWidget(label, 1);
    mark_button = new QPushButton(QStringLiteral("Mark as verified"));
    mark_button->setAccessibleName(QStringLiteral("Mark the peer as verified"));
    mark_button->setToolTip(QStringLiteral(
        "Choose this once you have read the safety code to each other and it matches"));
    connect(mark_button, &QPushButton::clicked, this, [this] {
        say(trust_state.mark_verified());
        refresh();
    });
    row->addWidget(mark_button);
    accept_button = new QPushButton(QStringLiteral("Accept new identity"));
    connect(accept_button, &QPushButton::clicked, this, [this] {
        const ConnectionTrust::Line line = trust_state.accept_identity();
        refresh();
        // An empty line means nothing to announce, so identity_accepted stays unsent as well; the
        // row has been redrawn either way.
        if (line.empty())
            return;
        say(line);
        emit identity_accepted();
    });
    row->addWidget(accept_button);
    // Needs the label and both buttons to exist, so it comes last; it gives the row its look for
    // the state before any connection.
    refresh();
}

void TrustBar::begin(PeerTrust *trust, const QString &peer_device_id, const QString &peer_text)
{
    say(trust_state.begin(trust, peer_device_id, peer_text));
    refresh();
}

void TrustBar::nickname_arrived(const QString &nickname)
{
    say(trust_state.nickname_arrived(nickname));
    refresh();
}

void TrustBar::end()
{
    trust_state.end();
    refresh();
}

bool TrustBar::holds_file(const ConnectionTrust::FileRules &rules) const
{
    return trust_state.holds_file(rules);
}

void TrustBar::say(const ConnectionTrust::Line &line)
{
    if (!line.empty())
        emit chat_line(line.color, line.text);
}

void TrustBar::refresh()
{
    const ConnectionTrust::View &view = trust_state.view();
    setVisible(view.connected);
    label->setText(view.text);
    label->setToolTip(view.advice);
    label->setAccessibleDescription(view.advice);
    // The empty sheet takes the red of an earlier warning away again.
    label->setStyleSheet(view.warning ? QStringLiteral("color: #f44336; font-weight: bold;")
                                      : QString());
    // A button about to be hidden gives its focus to the label rather than to a widget far
    // away, so that the keyboard user stays where the news is.
    const bool had_focus = mark_button->hasFocus() || accept_button->hasFocus();
    mark_button->setVisible(view.can_mark_verified);
    accept_button->setVisible(view.can_accept_identity);
    accept_button->setText(view.accept_text);
    accept_button->setAccessibleName(view.accept_text);
    if (had_focus && !mark_button->isVisible() && !accept_button->isVisible())
        label->setFocus(Qt::OtherFocusReason);
}
