#include "app/quillmoor.h"

#include <algorithm>
#include <csignal>

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include "app/app_constants.h"
#include "app/app_version.h"
#include "app/resources.h"
#include "ui/ui_hooks.h"
#include "common/settings_store.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"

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

    const QByteArray geometry = settings->geometry();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    else
        setGeometry(100, 100, 1400, 900);
    setMinimumSize(1000, 700);

    is_dark_mode = settings->dark_mode();
    local_nickname = settings->local_nickname();
    download_directory = settings->download_directory();
    server_port = settings->server_port();

    local_ips = discover_local_ips();

    init_ui();
    apply_theme();
    start_server();
}

Quillmoor::~Quillmoor()
{
    // The window's close normally ran the stop sequence already; a window destroyed without
    // being closed (tests) runs it here. Either way no thread object may outlive this
    // window while its thread still runs.
    _stop_all();
    for (const QPointer<QThread> &thread : released_threads) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
    }
}

void Quillmoor::init_ui()
{
    auto *central = new QWidget;
    auto *main_layout = new QVBoxLayout(central);
    setCentralWidget(central);

    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("File"));
    auto *exit_action = new QAction(QStringLiteral("Exit"), this);
    exit_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);

    QMenu *view_menu = menuBar()->addMenu(QStringLiteral("View"));
    auto *theme_action = new QAction(QStringLiteral("Toggle Dark/Light Mode"), this);
    connect(theme_action, &QAction::triggered, this, &Quillmoor::toggle_theme);
    view_menu->addAction(theme_action);

    auto *conn_group = new QGroupBox(QStringLiteral("Connection Information"));
    auto *conn_layout = new QVBoxLayout(conn_group);

    auto *ip_row = new QHBoxLayout;
    local_ip_label = new QLabel(ips_display_text(local_ips));
    local_ip_label->setFont(QFont(QStringLiteral("Courier"), 9));
    local_ip_label->setWordWrap(true);
    local_ip_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ip_row->addWidget(local_ip_label, 1);
    auto *refresh_ips_btn = new QPushButton(QStringLiteral("Refresh IPs"));
    refresh_ips_btn->setMaximumWidth(100);
    connect(refresh_ips_btn, &QPushButton::clicked, this, &Quillmoor::refresh_local_ips);
    ip_row->addWidget(refresh_ips_btn);
    conn_layout->addLayout(ip_row);

    auto *listen_row = new QHBoxLayout;
    // Each field is named after its own label: without a name, a screen reader would
    // announce the group's title for all of them.
    auto *listen_label = new QLabel(QStringLiteral("Listen Port:"));
    listen_row->addWidget(listen_label);
    local_port_input = new QLineEdit(QString::number(server_port));
    listen_label->setBuddy(local_port_input);
    local_port_input->setAccessibleName(QStringLiteral("Listen Port"));
    local_port_input->setMaximumWidth(80);
    listen_row->addWidget(local_port_input);
    restart_server_btn = new QPushButton(QStringLiteral("Apply Port"));
    restart_server_btn->setMaximumWidth(110);
    connect(restart_server_btn, &QPushButton::clicked, this, &Quillmoor::restart_server);
    listen_row->addWidget(restart_server_btn);
    listen_row->addStretch();
    conn_layout->addLayout(listen_row);

    auto *peer_row = new QHBoxLayout;
    auto *peer_ip_label = new QLabel(QStringLiteral("Peer IP:"));
    peer_row->addWidget(peer_ip_label);
    peer_ip_input = new QLineEdit;
    peer_ip_label->setBuddy(peer_ip_input);
    peer_ip_input->setAccessibleName(QStringLiteral("Peer IP"));
    peer_ip_input->setPlaceholderText(QStringLiteral("192.168.1.100"));
    peer_row->addWidget(peer_ip_input);
    auto *peer_port_label = new QLabel(QStringLiteral("Port:"));
    peer_row->addWidget(peer_port_label);
    peer_port_input = new QLineEdit(QString::number(server_port));
    peer_port_label->setBuddy(peer_port_input);
    peer_port_input->setAccessibleName(QStringLiteral("Peer Port"));
    peer_port_input->setMaximumWidth(80);
    peer_row->addWidget(peer_port_input);
    connect_button = new QPushButton(QStringLiteral("Connect to Peer"));
    connect(connect_button, &QPushButton::clicked, this, &Quillmoor::connect_to_peer);
    peer_row->addWidget(connect_button);
    disconnect_button = new QPushButton(QStringLiteral("Disconnect"));
    disconnect_button->setEnabled(false);
    connect(disconnect_button, &QPushButton::clicked, this, &Quillmoor::disconnect_peer);
    peer_row->addWidget(disconnect_button);
    conn_layout->addLayout(peer_row);

    status_label =
        new QLabel(QStringLiteral("Status: Server running on port %1, waiting for connection")
                       .arg(server_port));
    status_label->setFont(QFont(QStringLiteral("Arial"), 10));
    status_label->setTextFormat(Qt::PlainText); // it quotes typed addresses and system texts
    conn_layout->addWidget(status_label);

    main_layout->addWidget(conn_group);
    tabs = new QTabWidget;
    main_layout->addWidget(tabs);

    tabs->addTab(build_chat_tab(), QStringLiteral("Chat"));
    tabs->addTab(build_file_transfer_tab(), QStringLiteral("File Transfer"));
    diagnostics_tab = new DiagnosticsTab;
    connect(diagnostics_tab, &DiagnosticsTab::self_test_requested, this, &Quillmoor::run_self_test);
    connect(diagnostics_tab, &DiagnosticsTab::reach_test_requested, this,
            &Quillmoor::run_reach_test);
    connect(diagnostics_tab, &DiagnosticsTab::netinfo_requested, this, &Quillmoor::refresh_netinfo);
    tabs->addTab(diagnostics_tab, QStringLiteral("Diagnostics"));
    tabs->setCurrentIndex(0);

    refresh_netinfo();
}

void Quillmoor::closeEvent(QCloseEvent *event)
{
    settings->set_geometry(saveGeometry());
    settings->set_dark_mode(is_dark_mode);
    settings->set_local_nickname(local_nickname);
    settings->set_download_directory(download_directory);
    settings->set_server_port(server_port);
    settings->sync();

    _stop_all();
    event->accept();
}

void Quillmoor::release_thread(QThread *thread)
{
    if (!thread)
        return;
    // Deleted through the event loop, so that notifications it queued before it ended are
    // still delivered with their sender alive; a thread still inside a read, a write or a
    // wait goes once it has ended.
    thread->setParent(nullptr);
    if (thread->isRunning())
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    else
        thread->deleteLater();
    // Entries of threads already deleted are dropped, so that the list does not grow with
    // every connection of a long-running program.
    released_threads.erase(std::remove_if(released_threads.begin(), released_threads.end(),
                                          [](const QPointer<QThread> &t) { return t.isNull(); }),
                           released_threads.end());
    released_threads.emplace_back(thread);
}

void Quillmoor::append_chat_line(const QString &html)
{
    chat_display->append(html);
}

void Quillmoor::set_status(const QString &text)
{
    status_label->setText(text);
}
