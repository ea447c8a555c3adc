#pragma once

// The main window: it owns the connection panel, the tabs and the objects that hold the state
// of the connection and of the transfers, and wires them together. Its methods are the
// program's entry points; each hands the work to the object that owns it.

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "common/retired_threads.h"
#include "connection/hello.h"
#include "connection/peer_connector.h"
#include "net/direct_socket.h"
#include "transfer/accept_all.h"
#include "net/extension_metatypes.h"
#include "transfer/receive_queue_log.h"
#include "transfer/send_queue.h"
#include "transfer/transfer_session.h"

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QTabWidget;
class ChatTab;
class ConnectionPanel;
class DesktopNotifier;
class DiagnosticsTab;
class FileTransferTab;
class ListenServer;
class PeerConnection;
class PeerTrust;
class SettingsStore;
class TransfersTable;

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
    // Starts an attempt with the typed address; while one is under way, gives it up.
    void connect_to_peer();
    void disconnect_peer();
    void handle_connection_lost(const QString &error_msg);
    void handle_server_error(const QString &error);
    // `caps`: what the peer said in the first exchange; nothing for the basic protocol.
    void _setup_connection(DirectSocketPtr sock, const PeerCapabilities &caps = std::nullopt);
    // An accepted connection that passed the probe filter becomes the current one.
    void _accept_connection(DirectSocketPtr sock, const QString &peer_ip,
                            const PeerCapabilities &caps = std::nullopt);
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
    // The files to send, chosen with "Browse..." or "Browse Folder..." or dropped onto the
    // window; a folder brings every file in it, and what cannot be sent is named in the
    // status line.
    void choose_file(const QString &path);
    void choose_files(const QStringList &paths);
    void select_folder();
    // Queues every chosen file, each with its row, and starts the first.
    void send_file();
    void update_send_progress(int transfer_id, qint64 sent, qint64 total);
    void send_complete(int transfer_id);
    void send_error(int transfer_id, const QString &error);

    // Incoming files
    void browse_download_folder();
    void handle_file_start(const QString &filename, quint64 filesize);
    void handle_file_chunk(const QByteArray &data);
    void handle_file_end();
    // The file writer's reports: a file handed over by its FILE_END is closed, or a write
    // of the file being received failed.
    void handle_file_written(int transfer_id, const QString &error);
    void handle_write_failed(int transfer_id, const QString &error);
    void handle_file_cancel();
    void handle_file_ack();
    // The extension's file packets (a peer that speaks it names each file by its id).
    void handle_xfile_start(const extension::FileStart &start);
    void handle_xfile_ack(const extension::FileAck &ack);
    void handle_xfile_waiting(quint32 id);
    void handle_xfile_end(const extension::FileDigest &end);
    void handle_xfile_cancel(const extension::FileCancel &cancel);
    void handle_xfile_confirm(const extension::FileConfirm &confirm);
    void handle_xfile_prefix(const extension::FileDigest &prefix);
    // The writer found a resumed part not to be the beginning of the sender's file.
    void handle_prefix_mismatch(int transfer_id, const QString &why);
    // The file writer's report on a confirmed file: renamed from its ".part", or not.
    void handle_part_written(int transfer_id, const QString &error, const QByteArray &digest,
                             bool same, const QString &path);
    // A confirmed file (or empty folder) has ended: its row, console and chat lines.
    void show_verified_end(const TransferSession::End &ended);
    // The user's answer to a file held by "Ask before receiving files".
    void accept_file(int transfer_id);
    void decline_file(int transfer_id);
    // "Accept all" turned on (the waiting file is accepted, and every further one of this
    // connection until the peer's files stop coming) or off.
    void accept_all_files(bool on);

    // Diagnostics
    void refresh_local_ips();
    void run_self_test();
    void run_reach_test();
    void refresh_netinfo();
    // The listen server started or failed: its line in the network information follows.
    void show_server_state();
    void repair_winsock();

private:
    // Threads let go of: deleted once they have ended, waited for when the window goes.
    // First, so that it outlives every object that hands threads to it.
    RetiredThreads retired_threads;

public:
    // State (initial values as the window starts)
    std::unique_ptr<SettingsStore> settings;
    // This installation's identity and the peers it knows, kept beside the settings.
    std::unique_ptr<PeerTrust> trust;
    bool is_dark_mode = true;
    QString local_nickname;
    QString download_directory;
    long long server_port = 8000;
    QStringList local_ips;
    QString peer_nickname = QStringLiteral("Peer");
    // The current connection; null when there is none.
    PeerConnection *peer_connection = nullptr;
    // The "Connect to Peer" attempts.
    PeerConnector connector{retired_threads};
    // The listen server started last; null while none runs.
    ListenServer *listen_server = nullptr;
    // The receive slot, the send workers and the transfer ids.
    TransferSession transfer_session;
    // The files chosen for sending and those that wait for their turn.
    SendQueue send_queue{transfer_session, retired_threads};
    // "Accept all" for the files that "Ask before receiving files" holds.
    AcceptAll accept_all{transfer_session.receive_slot()};

    // Widgets, each owning its own
    ConnectionPanel *connection_panel = nullptr;
    QTabWidget *tabs = nullptr;
    ChatTab *chat_tab = nullptr;
    FileTransferTab *file_transfer_tab = nullptr;
    TransfersTable *transfers_table = nullptr; // inside the File Transfer tab
    DiagnosticsTab *diagnostics_tab = nullptr;
    // The tray icon and the desktop notifications.
    DesktopNotifier *notifier = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    // A file dropped onto the window is chosen for sending.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // The stop sequence of the window's close.
    void _stop_all();
    void set_status(const QString &text);
    // Chat and file controls for a connection that was set up or has gone.
    void show_connected(bool connected);
    // Wires the connector's and the send queue's reports to what the window shows.
    void connect_subsystems();
    // An outbound connection is made: it becomes the current one.
    void _connected_out(DirectSocketPtr sock, const QString &target, const PeerCapabilities &caps);
    // What this side brings to a first exchange.
    HelloSettings hello_settings();
    // A connection was refused or its first exchange failed: the status line says so while no
    // connection is current, and the chat as well when `in_chat`.
    void show_refusal(const QString &text, bool in_chat);
    // An attempt ended without a connection; while another is current only the chat says so.
    void _connect_failed(const QString &status, const QString &aside);
    // Whether a file the peer offers now waits for the user's answer.
    bool hold_offered_file() const;
    // What a FILE_START (or an accepted one) came to: the row, the console, the chat.
    void show_file_start(const TransferSession::Start &start);
    // A file is being sent, queued or received: closing the window would stop it.
    bool transfer_running() const;
    // A file announced by the peer, held or started: its row, and what it ended before it.
    void show_announced_file(const TransferSession::Start &start, quint64 filesize);
    // The receiver's word on a file that we sent whole (or its absence).
    void show_confirmation(const TransferSession::Confirmation &confirmation);

    bool stopped = false;
    // The chat's lines for a queue of files that the peer announces.
    ReceiveQueueLog receive_queue_log;
};
