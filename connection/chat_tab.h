#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTextEdit;

// The Chat tab: the nickname row, the conversation and the message line. It shows lines; the
// window decides what is sent.
class ChatTab : public QWidget {
    Q_OBJECT
public:
    explicit ChatTab(const QString &nickname, QWidget *parent = nullptr);

    // The typed nickname, trimmed, when it is one that may be set (1 to 50 code points).
    std::optional<QString> typed_nickname() const;
    QString typed_message() const;
    void clear_message();
    void set_send_enabled(bool enabled);
    bool send_enabled() const;

    void append_line(const QString &html);
    void show_own_message(const QString &nickname, const QString &message);
    // A message longer than the message field takes is shown cut, with a mark that says so.
    void show_peer_message(const QString &nickname, const QString &message);
    void show_notice(const QString &color, const QString &text);

    QLineEdit *nickname_input() const { return nickname; }
    QTextEdit *chat_display() const { return display; }
    QLineEdit *chat_input() const { return input; }
    QPushButton *send_button() const { return send; }

    // Strict UTF-8 decoding: nothing when the bytes are not valid UTF-8.
    static std::optional<QString> decode_utf8(const QByteArray &data);

signals:
    void set_nickname_clicked();
    // Enter in the message line, or "Send".
    void send_requested();

private:
    // Keeps the conversation within chat_limits' bounds, oldest lines first.
    void drop_oldest_lines();

    QLineEdit *nickname;
    QTextEdit *display;
    QLineEdit *input;
    QPushButton *send;
    bool dropped_lines = false;
};
