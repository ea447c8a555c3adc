/*
 * Builds the main window, wires its parts together and shuts them down. The constructor loads the
 * stored settings, has init_ui create the connection panel and the tabs from them, and starts the
 * server last. connect_subsystems and connect_file_exchange then form the routing layer: signals
 * from the connector, the send queue and the file exchange end up in table rows, chat lines and
 * the window's own slots. The widget pointers that init_ui fills are shared by nearly all of this
 * code, so they must be set before anything is connected to them. Closing goes through closeEvent,
 * which asks, saves and then stops.
 */
#include "app/quillmoor.h"

#include <csignal>

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabBar>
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
#include "transfer/file_transfer_tab.h"
#include "transfer/held_file.h"
#include "transfer/queue_summary.h"
#include "transfer/resume_offset.h"
#include "transfer/transfers_table.h"
#include "ui/enter_presses_buttons.h"
#include "ui/ui_hooks.h"

// The order of the steps matters: settings come first because the theme, the folder and the port
// are read from them, and init_ui relies on all of these being in place.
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
    // Ownership travels from here through init_ui into the connection panel; later code reaches
    // the object through connection_panel->peer_trust().
    auto trust = std::make_unique<PeerTrust>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));

    const QSize minimum(1000, 700);
    // Empty means that no geometry is stored, as on a first start, and leads to the default
    // placement below.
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

    theme.set_dark(settings->dark_mode());
    // Must come before load_resume_records, which is given the folder as file_exchange reports it.
    file_exchange.set_download_folder(settings->download_directory());
    // The partial files kept for a resume, checked against the download folder.
    transfer_session.load_resume_records(file_exchange.download_folder());
    server_port = settings->server_port();

    // The Diagnostics tab keeps this computer's addresses; the connection panel shows them.
    diagnostics_tab = new DiagnosticsTab;
    // Filled before init_ui runs, because the connection panel is constructed with
    // diagnostics_tab->local_ips().
    diagnostics_tab->refresh_local_ips();

    init_ui(std::move(trust));
    // Needs the finished interface: apply_theme dereferences connection_panel to reach its
    // disconnect button.
    apply_theme();
    // Started last, so that the widgets and signal connections are already there when a peer comes
    // in.
    start_server();
}

// After a normal close this is the second call of _stop_all, so that method has to tolerate being
// run twice.
Quillmoor::~Quillmoor()
{
    // The window's close normally ran the stop sequence already; a window destroyed without
    // being closed (tests) runs it here. The threads it let go of are waited for as
    // retired_threads goes.
    _stop_all();
}

// Expects diagnostics_tab, server_port, the settings and the download folder to be set by the
// constructor. The widgets are created without a parent and get one when they are put into the
// layout or the tab widget, which then sees to their deletion.
void Quillmoor::init_ui(std::unique_ptr<PeerTrust> trust)
{
    auto *central = new QWidget;
    auto *main_layout = new QVBoxLayout(central);
    setCentralWidget(central);

    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    auto *exit_action = new QAction(QStringLiteral("Exit"), this);
    exit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    // Exit closes the window instead of quitting the application directly, so it passes through
    // closeEvent and gets the same question and saving as the title bar's button.
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);

    QMenu *view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    auto *theme_action = new QAction(QStringLiteral("Toggle Dark/Light Mode"), this);
    connect(theme_action, &QAction::triggered, this, &Quillmoor::toggle_theme);
    view_menu->addAction(theme_action);

    connection_panel = new ConnectionPanel(diagnostics_tab->local_ips(), server_port);
    connection_panel->set_peer_trust(std::move(trust));
    connection_panel->offer_peer(settings->last_peer_ip(), settings->last_peer_port());
    // The stored choice is set before the signal is connected, so loading it cannot trigger a
    // write back to the settings.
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

    chat_tab = new ChatTab(settings->local_nickname());
    connect(chat_tab, &ChatTab::set_nickname_clicked, this, &Quillmoor::set_nickname);
    connect(chat_tab, &ChatTab::send_requested, this, &Quillmoor::send_message);

    file_transfer_tab =
        new FileTransferTab(file_exchange.download_folder(), settings->ask_before_receiving(),
                            settings->accept_from_verified());
    // The table belongs to the file transfer tab; this pointer is a shortcut to it and is valid
    // only as long as the tab lives.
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
    connect(transfers_table, &TransfersTable::decline_clicked, this, &Quillmoor::decline_file);
    // Said in the chat, so that the status line keeps the connection's state.
    connect(file_transfer_tab, &FileTransferTab::open_failed, this,
            [this](const QString &text) { chat_tab->show_notice(QStringLiteral("red"), text); });
    setAcceptDrops(true);

    tabs = new QTabWidget;
    main_layout->addWidget(tabs);
    tabs->addTab(chat_tab, QStringLiteral("Chat"));
    // Zero files wait at the start; the waiting_changed handler in connect_subsystems replaces
    // this title as the count changes.
    tabs->addTab(file_transfer_tab, FileTransferTab::title(0));
    connect(diagnostics_tab, &DiagnosticsTab::self_test_requested, this, &Quillmoor::run_self_test);
    connect(diagnostics_tab, &DiagnosticsTab::reach_test_requested, this,
            &Quillmoor::run_reach_test);
    connect(diagnostics_tab, &DiagnosticsTab::netinfo_requested, this, &Quillmoor::refresh_netinfo);
    tabs->addTab(diagnostics_tab, QStringLiteral("Diagnostics"));
    tabs->setCurrentIndex(0);
    // Once connected from the keyboard, the next thing typed is most likely a message.
    connect(connection_panel, &ConnectionPanel::connected_with_focus, this, [this] {
        // The chat input can take the focus only while its page is the one shown. On another tab
        // the focus goes to the tab bar, from where the arrow keys lead to the chat.
        if (tabs->currentWidget() == chat_tab)
            chat_tab->chat_input()->setFocus(Qt::OtherFocusReason);
        else
            tabs->tabBar()->setFocus(Qt::OtherFocusReason);
    });

    // The receiving state is passed as a function, so the notifier gets the current answer
    // whenever it asks and not the one from start-up.
    notifier = new DesktopNotifier(
        this, [this] { return transfer_session.receive_slot().receiving(); }, this);
    connect(notifier, &DesktopNotifier::quit_requested, this, &QWidget::close);

    // Both calls use the panel, the tabs, the table and the notifier as senders, receivers or in
    // handlers, so they follow the creation of all of these.
    connect_subsystems();
    connect_file_exchange();
    enter_presses_buttons(this);
    // The listen server starts only after init_ui has returned, so this first report describes it
    // as not running.
    refresh_netinfo();
    // The unique_ptr was moved into the panel above, so the object is read back from there. An
    // identity may be absent; the tab then shows the reason in place of the device ID.
    const PeerTrust *peer_trust = connection_panel->peer_trust();
    if (peer_trust->identity())
        diagnostics_tab->show_device_id(grouped_device_id(peer_trust->identity()->device_id()));
    else
        diagnostics_tab->show_device_id_problem(peer_trust->identity_problem());
}

void Quillmoor::connect_subsystems()
{
    connect(&connector, &PeerConnector::connected, this, &Quillmoor::_connected_out);
    connect(&connector, &PeerConnector::failed, this, &Quillmoor::_connect_failed);
    // A refusal ends the attempt, so the panel leaves its connecting state before the text is
    // shown.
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
                // A final cancel closes the row with its text; one that is not final only marks
                // the row, which leaves its ending to a later signal.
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
    // A resumed send does not begin at zero: with an offset of 1048576 the row goes straight to
    // 1048576 bytes. The offset must not be negative, since the cast to unsigned would turn -1
    // into the largest 64-bit value.
    connect(&send_queue, &SendQueue::send_resumed, this, [this](int transfer_id, qint64 offset) {
        transfers_table->update_progress(transfer_id, static_cast<std::uint64_t>(offset), 0,
                                         resume::resumed_text(static_cast<std::uint64_t>(offset)));
    });
    connect(transfers_table, &TransfersTable::retry_clicked, this, [this](int transfer_id) {
        // When retry returns false, the only effect here is the chat notice; the row is left as it
        // is.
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
                // Green needs a queue without a single loss: 5 sent, 0 failed and 0 cancelled is
                // green, while 5 sent, 1 failed and 0 cancelled sums to 1 and is orange.
                chat_tab->show_notice(failed + cancelled == 0 ? QStringLiteral("green")
                                                              : QStringLiteral("orange"),
                                      queue_end_text(sent, failed, cancelled));
            });

    // A queue that arrives speaks in the chat at its start and at its end.
    connect(transfers_table, &TransfersTable::row_ended, &file_exchange.receive_queue_log(),
            &ReceiveQueueLog::file_ended);
    connect(&file_exchange.receive_queue_log(), &ReceiveQueueLog::notice, chat_tab,
            &ChatTab::show_notice);

    // A file waiting for an answer is seen from every tab: in the tab's title and the tray.
    connect(transfers_table, &TransfersTable::waiting_changed, this, [this](int count) {
        // The index is looked up from the widget each time, so the title stays on the right tab
        // even if the order of the tabs changes.
        tabs->setTabText(tabs->indexOf(file_transfer_tab), FileTransferTab::title(count));
        notifier->set_waiting(count);
    });
    connect(file_transfer_tab, &FileTransferTab::accept_all_toggled, this,
            &Quillmoor::accept_all_files);
    // The signal's integer is ignored: the button in a row turns accepting on for all files, not
    // just that one. Turning it off is left to the tab's own toggle.
    connect(transfers_table, &TransfersTable::accept_all_clicked, this,
            [this](int) { accept_all_files(true); });
    // Accepting everything can end without the user touching the toggle, so the tab is told to
    // show it as off.
    connect(&file_exchange.accept_all(), &AcceptAll::ended, file_transfer_tab,
            [this] { file_transfer_tab->show_accept_all(false); });

    // How far the peer can be trusted: its words in the chat, and files held by a warning
    // go on once the user accepts the peer (unless "Ask before receiving files" holds them).
    TrustBar *trust_bar = connection_panel->trust_bar();
    connect(trust_bar, &TrustBar::chat_line, chat_tab, &ChatTab::show_notice);
    connect(trust_bar, &TrustBar::identity_accepted, this, [this] {
        // The rule is asked again at this moment, because accepting the peer may not be enough to
        // release files. If it still says hold, the files keep waiting for their own answers.
        if (hold_offered_file())
            return;
        for (const int transfer_id : transfers_table->waiting())
            accept_file(transfer_id);
    });
}

void Quillmoor::connect_file_exchange()
{
    // Handed over as a function so that each check sees the current settings and peer;
    // identity_accepted above uses the same rule, which keeps both decisions in step.
    file_exchange.set_hold_rule([this] { return hold_offered_file(); });
    connect(&file_exchange, &FileExchange::file_announced, this, &Quillmoor::show_announced_file);
    connect(&file_exchange, &FileExchange::receive_progress, transfers_table,
            [this](int transfer_id, std::uint64_t received, std::uint64_t size) {
                transfers_table->show_progress(transfer_id, QStringLiteral("Receiving"), received,
                                               size);
            });
    connect(&file_exchange, &FileExchange::file_received, this, &Quillmoor::show_file_received);
    connect(&file_exchange, &FileExchange::verified_end, this, &Quillmoor::show_verified_end);
    connect(&file_exchange, &FileExchange::transfer_failed, this,
            [this](int transfer_id, const QString &reason) {
                complete_transfer(transfer_id, false, reason);
            });
    // A withdrawn offer is a held row and not a failed transfer, so it ends through held_file and
    // not through complete_transfer.
    connect(&file_exchange, &FileExchange::offer_withdrawn, transfers_table,
            [this](int transfer_id) {
                held_file::end(*transfers_table, transfer_id, held_file::Ending::WithdrawnBySender);
            });
    connect(&file_exchange, &FileExchange::cancelled_by_peer, this,
            &Quillmoor::show_cancelled_by_peer);
    connect(&file_exchange, &FileExchange::confirmed, this, &Quillmoor::show_confirmation);
}

// The disconnect button is passed separately from the window, and connection_panel must already
// exist.
void Quillmoor::apply_theme()
{
    theme.apply(*this, *connection_panel->disconnect_button());
}

void Quillmoor::toggle_theme()
{
    theme.toggle();
    // Saved at once, so the choice does not depend on the window being closed normally.
    settings->set_dark_mode(theme.dark());
    apply_theme();
}

// Covers both directions: a send queue that is not idle or a receive in progress is enough.
// closeEvent uses it to decide whether to ask.
bool Quillmoor::transfer_running() const
{
    return !send_queue.is_idle() || transfer_session.receive_slot().receiving();
}

void Quillmoor::closeEvent(QCloseEvent *event)
{
    // The tests run from left to right, so the question appears only when work has not been
    // stopped yet and a transfer is running. Any answer but Yes, including dismissing the box,
    // leaves the window open with nothing saved or stopped.
    if (!stopped && transfer_running() &&
        ui_hooks::question(this, QStringLiteral("Close Quillmoor"),
                           QStringLiteral("Files are still being sent or received. Closing "
                                          "Quillmoor stops them. Close anyway?")) !=
            QMessageBox::Yes) {
        event->ignore();
        return;
    }
    // Everything is saved before _stop_all, while the window and the widgets still hold the values
    // the user last saw. The sync comes after the last setter so that it covers them all.
    settings->set_geometry(saveGeometry());
    settings->set_dark_mode(theme.dark());
    settings->set_local_nickname(chat_tab->local_nickname());
    settings->set_download_directory(file_exchange.download_folder());
    settings->set_server_port(server_port);
    settings->sync();

    // Reached only once closing is certain, because the stopped transfers cannot be kept running
    // by ignoring the event afterwards.
    _stop_all();
    event->accept();
}
