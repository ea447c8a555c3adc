#pragma once

// The main window. Its frame lives in app/; the methods of the connection, transfer and
// diagnostics subsystems live in connection/, transfer/ and diag/. State with an owner of its
// own is held here as that object: the settings store, the current connection and the
// transfer session.

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "net/direct_socket.h"
#include "transfer/transfer_session.h"
#include "transfer/transfer_rate.h"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTextEdit;
class QThread;
class FileTransferManager;
class PeerConnection;
class ServerListener;
class SettingsStore;

class Quillmoor : public QMainWindow {
    Q_OBJECT
public:
    Quillmoor();
    ~Quillmoor() override;

    void init_ui();

    // Themes
    void apply_theme();
    void toggle_theme();

    // Connection lifecycle
    void start_server();
    void restart_server();
    void handle_incoming_connection(DirectSocketPtr sock);
    void connect_to_peer();
    void disconnect_peer();
    void handle_connection_lost(const QString &error_msg);
    void handle_server_error(const QString &error);
    void _setup_connection(DirectSocketPtr sock);
    // An accepted connection that passed the probe filter becomes the current one.
    void _accept_connection(DirectSocketPtr sock, const QString &peer_ip);
    void _teardown_connection();
    // The current connection's socket; null when there is none.
    DirectSocketPtr peer_socket() const;

    // Chat and nicknames
    void set_nickname();
    void send_message();
    void handle_incoming_nickname(const QByteArray &data);
    void handle_incoming_message(const QByteArray &data);

    // Transfers table
    void add_transfer_to_table(int transfer_id, const QString &direction, const QString &filename,
                               std::uint64_t size);
    void update_transfer_progress(int transfer_id, std::uint64_t done, std::uint64_t total,
                                  const QString &status = QString());
    void complete_transfer(int transfer_id, bool success, const QString &message = QString());
    void cancel_transfer(int transfer_id);

    // Outgoing transfers
    void select_file();
    // The file to send, chosen with "Browse..." or dropped onto the window.
    void choose_file(const QString &path);
    void send_file();
    void update_send_progress(int transfer_id, qint64 sent, qint64 total);
    void send_complete(int transfer_id);
    void send_error(int transfer_id, const QString &error);

    // Incoming files
    void browse_download_folder();
    void handle_file_start(const QString &filename, quint64 filesize);
    void handle_file_chunk(const QByteArray &data);
    void handle_file_end();
    void handle_file_cancel();
    void handle_file_ack();

    // Diagnostics
    void refresh_local_ips();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    void repair_winsock();

    // State (initial values as the window starts)
    std::unique_ptr<SettingsStore> settings;
    bool is_dark_mode = true;
    QString local_nickname;
    QString download_directory;
    long long server_port = 8000;
    QStringList local_ips;
    QString peer_nickname = QStringLiteral("Peer");
    // The current connection; null when there is none.
    PeerConnection *peer_connection = nullptr;
    ServerListener *server_listener = nullptr;
    QString selected_file_path;
    // The receive slot, the send workers and the transfer ids.
    TransferSession transfer_session;
    std::map<int, int> transfer_rows;
    std::map<int, std::uint64_t> transfer_sizes;
    std::map<int, TransferRate> transfer_rates; // rows still running

    // Frame widgets
    QLabel *local_ip_label = nullptr;
    QLineEdit *local_port_input = nullptr;
    QPushButton *restart_server_btn = nullptr;
    QLineEdit *peer_ip_input = nullptr;
    QLineEdit *peer_port_input = nullptr;
    QPushButton *connect_button = nullptr;
    QPushButton *disconnect_button = nullptr;
    QLabel *status_label = nullptr;
    QTabWidget *tabs = nullptr;

    // Chat tab
    QLineEdit *nickname_input = nullptr;
    QTextEdit *chat_display = nullptr;
    QLineEdit *chat_input = nullptr;
    QPushButton *send_button = nullptr;

    // File Transfer tab
    QLineEdit *download_path_input = nullptr;
    QLineEdit *file_path_input = nullptr;
    QPushButton *send_file_button = nullptr;
    QTableWidget *transfer_table = nullptr;

    // Diagnostics tab
    QPushButton *selftest_btn = nullptr;
    QLabel *selftest_result = nullptr;
    QPushButton *reach_btn = nullptr;
    QLabel *reach_result = nullptr;
    QPushButton *refresh_netinfo_btn = nullptr;
    QLabel *netinfo_label = nullptr;
    QPushButton *winsock_btn = nullptr;
    QLabel *winsock_result = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    // A file dropped onto the window is chosen for sending.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Tab pages, each built by its subsystem.
    QWidget *build_chat_tab();
    QWidget *build_file_transfer_tab();
    QWidget *build_diagnostics_tab();

    // The stop sequence of the window's close.
    void _stop_all();
    // Lets go of a worker thread: deleted now if it has ended, else when it ends.
    void release_thread(QThread *thread);
    void append_chat_line(const QString &html);
    void set_status(const QString &text);
    bool send_registered() const;
    // A row that stopped: no speed or time left any more.
    void end_rate(int transfer_id);

    std::vector<QPointer<QThread>> released_threads;
    bool stopped = false;
};
