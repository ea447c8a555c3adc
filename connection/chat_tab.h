#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QTextCursor>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTextEdit;

// The Chat tab: the nickname row, the conversation and the message line. It shows lines; the
// window decides what is sent.
class ChatTab : public QWidget {
    Q_OBJECT
public:
    // `nickname`: ours, as stored.
    explicit ChatTab(const QString &nickname, QWidget *parent = nullptr);

    // The typed nickname, trimmed, when it is one that may be set (1 to 50 code points).
    std::optional<QString> typed_nickname() const;
    QString typed_message() const;
    void clear_message();
    void set_send_enabled(bool enabled);
    bool send_enabled() const;

    void append_line(const QString &html);
    // With a `pending` number (the posted packet's, DirectSocket::post_data), the line is marked
    // as still waiting to leave until show_written() reaches that number.
    void show_own_message(const QString &nickname, const QString &message,
                          std::uint64_t pending = 0);
    // Every own line up to this number has left: their marks go.
    void show_written(std::uint64_t count);
    // The connection has ended: the lines still marked never left, and say so.
    void show_unsent();
    inline static const QString PENDING_MARK = QStringLiteral(" (pending)");
    inline static const QString UNSENT_MARK = QStringLiteral(" (not delivered)");
    // A message longer than the message field takes is shown cut, with a mark that says so.
    void show_peer_message(const QString &nickname, const QString &message);
    void show_notice(const QString &color, const QString &text);

    // The names the conversation goes by: ours, as set last, and the peer's, as it said last
    // (kept after its connection, until another peer says its own).
    const QString &local_nickname() const { return own_name; }
    void set_local_nickname(const QString &name) { own_name = name; }
    const QString &peer_nickname() const { return peer_name; }
    void set_peer_nickname(const QString &name) { peer_name = name; }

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

    struct PendingLine {
        std::uint64_t number;
        QTextCursor at; // the line's block; moves with the text before it
        int state;      // the block's user state while it is marked
    };
    // Replaces the line's pending mark by `mark` (nothing: removes it), if the line is still shown.
    void settle(const PendingLine &line, const QString &mark, const QString &color);

    QString own_name;
    QString peer_name = QStringLiteral("Peer");
    QLineEdit *nickname;
    QTextEdit *display;
    QLineEdit *input;
    QPushButton *send;
    bool dropped_lines = false;
    // Own lines still marked, oldest first; never more than the view keeps.
    std::deque<PendingLine> pending_lines;
    int next_pending_state = 1;
};
