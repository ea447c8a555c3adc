#include "app/quillmoor.h"

#include <csignal>

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenuBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/app_constants.h"
#include "app/app_version.h"
#include "app/desktop_notifier.h"
#include "app/resources.h"
#include "app/window_geometry.h"
#include "common/settings_store.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/peer_trust.h"
#include "connection/trust_bar.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/queue_summary.h"
#include "transfer/resume_offset.h"
#include "transfer/transfers_table.h"
#include "ui/enter_presses_buttons.h"
#include "ui/ui_hooks.h"

Quillmoor::Quillmoor() : QMainWindow(nullptr)
{
#ifdef SIGXFSZ
    // Crossing a file-size limit while a received file is written fails that write (EFBIG)
    // and so that transfer; it must not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    setWindowTitle(APP_NAME + QStringLiteral(" v") + APP_TITLE_VERSION);
    if (auto icon = load_app_icon())
        setWindowIcon(*icon);

    settings = std::make_unique<SettingsStore>(ORG_NAME, APP_NAME);
    trust = std::make_unique<PeerTrust>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    const QSize minimum(1000, 700);
    const QByteArray geometry = settings->geometry();
    if (!geometry.isEmpty()) {
        // A window that Qt could not restore stays where Qt places it.
        if (restoreGeometry(geometry))
            keep_on_screen(*this, minimum);
    } else {
        // The stated place and size where they fit; on a small screen or at a large scale the
        // lower controls would otherwise lie off-screen.
        setGeometry(first_window_geometry(QRect(100, 100, 1400, 900), minimum));
    }
    setMinimumSize(minimum);

    is_dark_mode = settings->dark_mode();
    local_nickname = settings->local_nickname();
    download_directory = settings->download_directory();
    // The partial files kept for a resume, checked against the download folder.
    transfer_session.load_resume_records(download_directory);
    server_port = settings->server_port();

    local_ips = discover_local_ips();

    init_ui();
    apply_theme();
    start_server();
}

Quillmoor::~Quillmoor()
{
    // The window's close normally ran the stop sequence already; a window destroyed without
    // being closed (tests) runs it here. The threads it let go of are waited for as
    // retired_threads goes.
    _stop_all();
}

void Quillmoor::init_ui()
{
    auto *central = new QWidget;
    auto *main_layout = new QVBoxLayout(central);
    setCentralWidget(central);

    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    auto *exit_action = new QAction(QStringLiteral("Exit"), this);
    exit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);

    QMenu *view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    auto *theme_action = new QAction(QStringLiteral("Toggle Dark/Light Mode"), this);
    connect(theme_action, &QAction::triggered, this, &Quillmoor::toggle_theme);
    view_menu->addAction(theme_action);

    connection_panel = new ConnectionPanel(local_ips, server_port);
    connection_panel->offer_peer(settings->last_peer_ip(), settings->last_peer_port());
    connection_panel->set_only_encrypted(settings->only_encrypted_peers());
    connect(connection_panel, &ConnectionPanel::only_encrypted_changed, this,
            [this](bool only) { settings->set_only_encrypted_peers(only); });
    connect(connection_panel, &ConnectionPanel::refresh_ips_clicked, this,
            &Quillmoor::refresh_local_ips);
    connect(connection_panel, &ConnectionPanel::apply_port_clicked, this,
            &Quillmoor::restart_server);
    connect(connection_panel, &ConnectionPanel::connect_clicked, this, &Quillmoor::connect_to_peer);
    connect(connection_panel, &ConnectionPanel::disconnect_clicked, this,
            &Quillmoor::disconnect_peer);
    main_layout->addWidget(connection_panel);

    chat_tab = new ChatTab(local_nickname);
    connect(chat_tab, &ChatTab::set_nickname_clicked, this, &Quillmoor::set_nickname);
    connect(chat_tab, &ChatTab::send_requested, this, &Quillmoor::send_message);

    file_transfer_tab = new FileTransferTab(download_directory, settings->ask_before_receiving(),
                                            settings->accept_from_verified());
    transfers_table = file_transfer_tab->transfers();
    connect(file_transfer_tab, &FileTransferTab::browse_download_clicked, this,
            &Quillmoor::browse_download_folder);
    connect(file_transfer_tab, &FileTransferTab::browse_file_clicked, this,
            &Quillmoor::select_file);
    connect(file_transfer_tab, &FileTransferTab::browse_folder_clicked, this,
            &Quillmoor::select_folder);
    connect(file_transfer_tab, &FileTransferTab::send_clicked, this, &Quillmoor::send_file);
    connect(transfers_table, &TransfersTable::cancel_clicked, this, &Quillmoor::cancel_transfer);
    connect(file_transfer_tab, &FileTransferTab::ask_before_receiving_changed, this,
            [this](bool ask) { settings->set_ask_before_receiving(ask); });
    connect(file_transfer_tab, &FileTransferTab::accept_from_verified_changed, this,
            [this](bool accept) { settings->set_accept_from_verified(accept); });
    connect(transfers_table, &TransfersTable::accept_clicked, this, &Quillmoor::accept_file);
    FileWriter *writer = transfer_session.receive_slot().writer();
    connect(writer, &FileWriter::finished, this, &Quillmoor::handle_file_written);
    connect(writer, &FileWriter::write_failed, this, &Quillmoor::handle_write_failed);
    connect(writer, &FileWriter::part_finished, this, &Quillmoor::handle_part_written);
    connect(writer, &FileWriter::prefix_mismatch, this, &Quillmoor::handle_prefix_mismatch);
    connect(transfers_table, &TransfersTable::decline_clicked, this, &Quillmoor::decline_file);
    // Said in the chat, so that the status line keeps the connection's state.
    connect(file_transfer_tab, &FileTransferTab::open_failed, this,
            [this](const QString &text) { chat_tab->show_notice(QStringLiteral("red"), text); });
    setAcceptDrops(true);

    tabs = new QTabWidget;
    main_layout->addWidget(tabs);
    tabs->addTab(chat_tab, QStringLiteral("Chat"));
    tabs->addTab(file_transfer_tab, FileTransferTab::title(0));
    diagnostics_tab = new DiagnosticsTab;
    connect(diagnostics_tab, &DiagnosticsTab::self_test_requested, this, &Quillmoor::run_self_test);
    connect(diagnostics_tab, &DiagnosticsTab::reach_test_requested, this,
            &Quillmoor::run_reach_test);
    connect(diagnostics_tab, &DiagnosticsTab::netinfo_requested, this, &Quillmoor::refresh_netinfo);
    tabs->addTab(diagnostics_tab, QStringLiteral("Diagnostics"));
    tabs->setCurrentIndex(0);

    notifier = new DesktopNotifier(
        this, [this] { return transfer_session.receive_slot().receiving(); }, this);
    connect(notifier, &DesktopNotifier::quit_requested, this, &QWidget::close);

    connect_subsystems();
    enter_presses_buttons(this);
    refresh_netinfo();
    if (trust->identity())
        diagnostics_tab->show_device_id(grouped_device_id(trust->identity()->device_id()));
    else
        diagnostics_tab->show_device_id_problem(trust->identity_problem());
}

void Quillmoor::connect_subsystems()
{
    connect(&connector, &PeerConnector::connected, this, &Quillmoor::_connected_out);
    connect(&connector, &PeerConnector::failed, this, &Quillmoor::_connect_failed);
    connect(&connector, &PeerConnector::refused, this, [this](const QString &text) {
        connection_panel->set_connecting(false);
        show_refusal(text, true);
    });

    connect(&send_queue, &SendQueue::queued, transfers_table, &TransfersTable::add_queued);
    connect(&send_queue, &SendQueue::send_started, transfers_table, &TransfersTable::mark_started);
    connect(&send_queue, &SendQueue::send_progress, this, &Quillmoor::update_send_progress);
    connect(&send_queue, &SendQueue::send_completed, this, &Quillmoor::send_complete);
    connect(&send_queue, &SendQueue::send_failed, this, &Quillmoor::send_error);
    connect(&send_queue, &SendQueue::send_cancelled, transfers_table,
            [this](int transfer_id, bool final) {
                if (final)
                    transfers_table->end_with(transfer_id, QStringLiteral("Cancelled"));
                else
                    transfers_table->mark_cancelled(transfer_id, false);
            });
    connect(&send_queue, &SendQueue::start_failed, this, [this](const QString &error) {
        ui_hooks::critical(this, QStringLiteral("Error"),
                           QStringLiteral("Failed to start transfer: ") + error);
    });
    connect(&send_queue, &SendQueue::send_possible_changed, file_transfer_tab,
            &FileTransferTab::set_send_enabled);
    connect(&send_queue, &SendQueue::retry_offered, transfers_table, &TransfersTable::offer_retry);
    connect(&send_queue, &SendQueue::send_resumed, this, [this](int transfer_id, qint64 offset) {
        transfers_table->update_progress(transfer_id, static_cast<std::uint64_t>(offset), 0,
                                         resume::resumed_text(static_cast<std::uint64_t>(offset)));
    });
    connect(transfers_table, &TransfersTable::retry_clicked, this, [this](int transfer_id) {
        if (!send_queue.retry(transfer_id))
            chat_tab->show_notice(QStringLiteral("red"),
                                  QStringLiteral("Retry needs a connection to the peer"));
    });

    // A queue speaks in the chat at its start and at its end, not for each file.
    connect(&send_queue, &SendQueue::summary_changed, file_transfer_tab,
            &FileTransferTab::show_queue_summary);
    connect(&send_queue, &SendQueue::queue_started, this, [this](int files, std::uint64_t bytes) {
        chat_tab->show_notice(QStringLiteral("green"), queue_start_text(files, bytes));
    });
    connect(&send_queue, &SendQueue::queue_ended, this,
            [this](int sent, int failed, int cancelled) {
                chat_tab->show_notice(failed + cancelled == 0 ? QStringLiteral("green")
                                                              : QStringLiteral("orange"),
                                      queue_end_text(sent, failed, cancelled));
            });

    connect(transfers_table, &TransfersTable::row_ended, &receive_queue_log,
            &ReceiveQueueLog::file_ended);
    connect(&receive_queue_log, &ReceiveQueueLog::notice, chat_tab, &ChatTab::show_notice);

    // A file waiting for an answer is seen from every tab: in the tab's title and the tray.
    connect(transfers_table, &TransfersTable::waiting_changed, this, [this](int count) {
        tabs->setTabText(tabs->indexOf(file_transfer_tab), FileTransferTab::title(count));
        notifier->set_waiting(count);
    });
    connect(file_transfer_tab, &FileTransferTab::accept_all_toggled, this,
            &Quillmoor::accept_all_files);
    connect(transfers_table, &TransfersTable::accept_all_clicked, this,
            [this](int) { accept_all_files(true); });
    connect(&accept_all, &AcceptAll::ended, file_transfer_tab,
            [this] { file_transfer_tab->show_accept_all(false); });

    // How far the peer can be trusted: its words in the chat, and files held by a warning
    // go on once the user accepts the peer (unless "Ask before receiving files" holds them).
    TrustBar *trust_bar = connection_panel->trust_bar();
    connect(trust_bar, &TrustBar::chat_line, chat_tab, &ChatTab::show_notice);
    connect(trust_bar, &TrustBar::identity_accepted, this, [this] {
        if (hold_offered_file())
            return;
        for (const int transfer_id : transfers_table->waiting())
            accept_file(transfer_id);
    });
}

bool Quillmoor::transfer_running() const
{
    return !send_queue.is_idle() || transfer_session.receive_slot().receiving();
}

void Quillmoor::closeEvent(QCloseEvent *event)
{
    if (!stopped && transfer_running() &&
        ui_hooks::question(this, QStringLiteral("Close Quillmoor"),
                           QStringLiteral("Files are still being sent or received. Closing "
                                          "Quillmoor stops them. Close anyway?")) !=
            QMessageBox::Yes) {
        event->ignore();
        return;
    }
    settings->set_geometry(saveGeometry());
    settings->set_dark_mode(is_dark_mode);
    settings->set_local_nickname(local_nickname);
    settings->set_download_directory(download_directory);
    settings->set_server_port(server_port);
    settings->sync();

    _stop_all();
    event->accept();
}
