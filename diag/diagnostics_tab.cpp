/*
 * Builds the Diagnostics page and runs its connection tests off the window's thread. A test button
 * only emits a request signal; run_self_test() or run_reach_test() must then be called, which
 * shows a waiting text, disables the button and starts a ConnectionCheck. When that thread
 * finishes, the matching finish method shows the result, drops the check and signals the end.
 * self_check and reach_check double as running flags, so the two tests may overlap but neither
 * overlaps itself. The network information is rebuilt from remembered inputs, and the device ID
 * section stays hidden until one of its show methods is called.
 */
#include "diag/diagnostics_tab.h"

#include <optional>

#include <QFont>
#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "common/port_range.h"
#include "common/port_text.h"
#include "diag/check_connections.h"
#include "diag/check_texts.h"
#include "diag/connection_check.h"
#include "diag/diag_styles.h"
#include "diag/help_text.h"
#include "diag/local_ips.h"
#include "diag/netinfo.h"

namespace {

// The button is created without a parent; adding it to a group's layout hands it to that group,
// which then deletes it.
QPushButton *diag_button(const QString &text, const char *style)
{
    auto *button = new QPushButton(text);
    button->setStyleSheet(QString::fromUtf8(style));
    return button;
}

QLabel *result_label(const QString &text)
{
    auto *label = new QLabel(text);
    // Results carry typed addresses and system texts: shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    // The page has no horizontal scroll bar, so a long result has to wrap to stay readable.
    label->setWordWrap(true);
    // Addresses and results are worth copying into a message or a bug report.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

DiagnosticsTab::DiagnosticsTab(QWidget *parent) : QWidget(parent)
{
    // Without this a QWidget subclass ignores the themes' QWidget background.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(0, 0, 0, 0);

    auto *scroll = new QScrollArea;
    // Lets the inner page follow the width of the viewport; otherwise it would keep its own size
    // and could be cut off at the right, where no scroll bar reaches.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    page_layout->addWidget(scroll);

    auto *inner = new QWidget;
    auto *layout = new QVBoxLayout(inner);
    layout->setSpacing(8);
    // The scroll area takes ownership of the inner widget, which must already have its layout
    // here, or it would not become visible. The groups can still be added afterwards.
    scroll->setWidget(inner);

    auto *selftest_group = new QGroupBox(QStringLiteral("Step 1 — Test Your Own Server"));
    auto *selftest_layout = new QVBoxLayout(selftest_group);
    selftest_layout->addWidget(new QLabel(QStringLiteral(
        "Checks that your server is actually listening and accepting connections.")));
    _selftest_btn =
        diag_button(QStringLiteral("Run Self-Test (connect to localhost)"), diag_btn_style);
    // Signal to signal: the click is only passed on, because the port to test is not known here.
    connect(_selftest_btn, &QPushButton::clicked, this, &DiagnosticsTab::self_test_requested);
    selftest_layout->addWidget(_selftest_btn);
    _selftest_result = result_label(QStringLiteral("Result: not run yet"));
    selftest_layout->addWidget(_selftest_result);
    layout->addWidget(selftest_group);

    auto *reach_group = new QGroupBox(QStringLiteral("Step 2 — Test Peer Reachability"));
    auto *reach_layout = new QVBoxLayout(reach_group);
    reach_layout->addWidget(new QLabel(
        QStringLiteral("Attempts a raw TCP connection to the peer IP:Port. Does NOT require the "
                       "app to connect — just checks if the port is open.")));
    _reach_btn = diag_button(QStringLiteral("Test Peer Port (uses IP/Port from main panel)"),
                             diag_btn_style);
    connect(_reach_btn, &QPushButton::clicked, this, &DiagnosticsTab::reach_test_requested);
    reach_layout->addWidget(_reach_btn);
    _reach_result = result_label(QStringLiteral("Result: not run yet"));
    reach_layout->addWidget(_reach_result);
    layout->addWidget(reach_group);

    // A single "&" would be taken as a shortcut marker and not shown.
    auto *netinfo_group = new QGroupBox(QStringLiteral("Step 3 — Network Info && Subnet Check"));
    auto *netinfo_layout = new QVBoxLayout(netinfo_group);
    _refresh_netinfo_btn = diag_button(QStringLiteral("Refresh Network Info"), diag_btn_style);
    connect(_refresh_netinfo_btn, &QPushButton::clicked, this, &DiagnosticsTab::netinfo_requested);
    netinfo_layout->addWidget(_refresh_netinfo_btn);
    // Empty until the first refresh_netinfo(); show_server_state() leaves it so before then.
    _netinfo_label = result_label(QString());
    QFont mono(QStringLiteral("Courier"), 9);
    // Where no Courier is installed, any fixed-pitch font keeps the columns aligned.
    mono.setStyleHint(QFont::TypeWriter);
    _netinfo_label->setFont(mono);
    netinfo_layout->addWidget(_netinfo_label);
    layout->addWidget(netinfo_group);

    auto *identity_group = new QGroupBox(QStringLiteral("This computer"));
    auto *identity_layout = new QVBoxLayout(identity_group);
    identity_layout->addWidget(new QLabel(QStringLiteral(
        "Device ID — what peers see of this computer when the connection is encrypted:")));
    _device_id_label = new QLabel(QStringLiteral("(not known yet)"));
    _device_id_label->setFont(mono);
    _device_id_label->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
    _device_id_label->setWordWrap(true);
    identity_layout->addWidget(_device_id_label);
    _copy_device_id_btn = new QPushButton(QStringLiteral("Copy"));
    _copy_device_id_btn->setEnabled(false);
    _copy_device_id_btn->setAccessibleName(QStringLiteral("Copy device ID"));
    // Reads device_id at the time of the click, so it copies the latest ID and not the label's
    // text, which may be a placeholder or a problem message.
    connect(_copy_device_id_btn, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(device_id); });
    identity_layout->addWidget(_copy_device_id_btn, 0, Qt::AlignLeft);
    // Shown once the connection code has an identity to show.
    identity_group->setVisible(false);
    _identity_group = identity_group;
    layout->addWidget(identity_group);

    auto *issues_group = new QGroupBox(QStringLiteral("Common Issues"));
    auto *issues_layout = new QVBoxLayout(issues_group);
    auto *issues_text = new QTextEdit;
    issues_text->setReadOnly(true);
    // Longer text scrolls inside the box instead of stretching the page.
    issues_text->setMaximumHeight(180);
    issues_text->setHtml(common_issues_html());
    issues_layout->addWidget(issues_text);
    layout->addWidget(issues_group);

    auto *winsock_group =
        new QGroupBox(QStringLiteral("Windows — Repair Winsock (fixes WinError 10013)"));
    auto *winsock_layout = new QVBoxLayout(winsock_group);
    winsock_layout->addWidget(new QLabel(
        QStringLiteral("If you get WinError 10013, Tailscale may have corrupted the Windows socket "
                       "stack.\nClick below — a UAC prompt will appear. You MUST reboot after for "
                       "the fix to take effect.")));
    _winsock_btn = diag_button(QStringLiteral("Repair Winsock + Prompt Reboot  (Windows only)"),
                               winsock_btn_style);
    // Needs nothing from outside the tab.
    connect(_winsock_btn, &QPushButton::clicked, this, &DiagnosticsTab::repair_winsock);
    winsock_layout->addWidget(_winsock_btn);
    _winsock_result = result_label(QString());
    winsock_layout->addWidget(_winsock_result);
    layout->addWidget(winsock_group);
#ifndef _WIN32
    // The group is built on every platform and merely hidden here, so winsock_btn() and
    // winsock_result() return real widgets everywhere.
    winsock_group->setVisible(false);
#endif

    // Takes up the spare height, so that the groups stay together at the top in a tall window.
    layout->addStretch();
}

void DiagnosticsTab::run_self_test(long long port)
{
    // The pointer is set from the start of a run until finish_self_test(), so a second request in
    // between changes nothing and emits no signal.
    if (self_check)
        return;
    _selftest_result->setText(QStringLiteral("Testing..."));
    _selftest_btn->setEnabled(false);
    // The port is captured by value because the function runs on the other thread, after this
    // method may have returned. As a child of the tab, the check is destroyed with it at the
    // latest, and its destructor waits for the thread.
    self_check = new ConnectionCheck(
        [port](const std::atomic<bool> *abandon) {
            return diag::self_test_connection(port, diag::SELF_TEST_TIMEOUT_MS, abandon);
        },
        this);
    // Connected before start(), or a very short check could finish unnoticed. With the tab as
    // context object, the lambda runs on the tab's thread, where widgets may be touched.
    connect(self_check, &QThread::finished, this, [this, port] { finish_self_test(port); });
    self_check->start();
}

void DiagnosticsTab::finish_self_test(long long port)
{
    // The result belongs to the check, so it is turned into text before the check is let go.
    _selftest_result->setText(self_test_text(self_check->result(), port));
    // Deletion is left to the event loop, since this method was itself called through the check's
    // finished signal.
    self_check->deleteLater();
    // Cleared before self_test_finished() goes out, so that a slot sees self_test_running() as
    // false and can start the next run straight away.
    self_check = nullptr;
    _selftest_btn->setEnabled(true);
    emit self_test_finished();
}

void DiagnosticsTab::run_reach_test(const QString &typed_ip, const QString &typed_port)
{
    if (reach_check)
        return;
    const QString peer_ip = typed_ip.trimmed();
    const QString port_text = typed_port.trimmed();
    // Input rejected here or by the parser starts no thread, yet reach_test_finished() is still
    // emitted, before this method returns. A caller waiting for that signal must therefore connect
    // first.
    if (peer_ip.isEmpty() || port_text.isEmpty()) {
        _reach_result->setText(
            QStringLiteral("⚠ Enter a Peer IP and Port in the main panel first."));
        emit reach_test_finished();
        return;
    }
    // Only text that does not parse is turned away here. A parsed port outside the valid range
    // still goes through a run, and finish_reach_test() then replaces its outcome with the port
    // message.
    const std::optional<long long> parsed = parse_port_text(port_text);
    if (!parsed) {
        _reach_result->setText(QStringLiteral("⚠ Invalid port number."));
        emit reach_test_finished();
        return;
    }
    const long long port = *parsed;

    // Both values go into one arg() call, so a typed address containing "%2" is shown as typed;
    // with chained calls the port would be put into it.
    _reach_result->setText(QStringLiteral("Testing %1:%2 ...").arg(peer_ip, QString::number(port)));
    _reach_btn->setEnabled(false);
    // The worker gets its own std::string copy and shares no text with the window.
    const std::string host = peer_ip.toStdString();
    reach_check = new ConnectionCheck(
        [host, port](const std::atomic<bool> *abandon) {
            return diag::reach_test_connection(host, port, diag::REACH_TEST_TIMEOUT_MS, abandon);
        },
        this);
    // Address and port are captured as tested, so the result names them correctly even if the
    // panel's fields have been edited meanwhile.
    connect(reach_check, &QThread::finished, this,
            [this, peer_ip, port] { finish_reach_test(peer_ip, port); });
    reach_check->start();
}

void DiagnosticsTab::finish_reach_test(const QString &peer_ip, long long port)
{
    // No connection can be made to such a port; naming the port is more useful to the user
    // than the system's complaint.
    if (!port_in_range(port))
        _reach_result->setText(QStringLiteral("⚠ Invalid port number."));
    else
        _reach_result->setText(reach_test_text(reach_check->result(), peer_ip, port));
    // The same order as in finish_self_test(): result read, check released, pointer cleared,
    // button enabled, signal last.
    reach_check->deleteLater();
    reach_check = nullptr;
    _reach_btn->setEnabled(true);
    emit reach_test_finished();
}

// The pointers stay set and the buttons disabled, so the running queries keep returning true and
// further run requests are ignored. This suits a tab that is about to go, not one that will test
// again.
void DiagnosticsTab::abandon_tests()
{
    for (ConnectionCheck *check : {self_check, reach_check}) {
        if (!check)
            continue;
        // Cut off before the check is told to stop, so that the finish this brings about does not
        // lead to a finish method.
        check->disconnect(this);
        // Its thread ends within moments; the tab waits for it when it goes.
        check->abandon();
    }
}

// Updates only the list for the connection panel. The network information keeps its own addresses
// in netinfo_ips until refresh_netinfo() is called.
const QStringList &DiagnosticsTab::refresh_local_ips()
{
    shown_ips = discover_local_ips();
    return shown_ips;
}

// Remembers the addresses and the peer text for show_server_state(). Port and server state are not
// kept, because each call brings current ones.
void DiagnosticsTab::refresh_netinfo(const QStringList &ips, const QString &peer_ip, long long port,
                                     bool server_running)
{
    netinfo_built = true;
    netinfo_ips = ips;
    netinfo_peer = peer_ip.trimmed();
    _netinfo_label->setText(network_info_text(ips, netinfo_peer, port, server_running));
}

// Runs no new discovery, so a server restart changes the port status but not the addresses listed.
void DiagnosticsTab::show_server_state(long long port, bool server_running)
{
    if (netinfo_built)
        _netinfo_label->setText(network_info_text(netinfo_ips, netinfo_peer, port, server_running));
}

void DiagnosticsTab::show_device_id(const QString &grouped_id)
{
    // Kept apart from the label, which also serves for problem messages; this is what "Copy" puts
    // on the clipboard.
    device_id = grouped_id;
    _identity_group->setVisible(true);
    _device_id_label->setText(grouped_id);
    _device_id_label->setAccessibleName(QStringLiteral("Device ID ") + grouped_id);
    _copy_device_id_btn->setEnabled(true);
}

// Also reveals the group, so that the reason is seen even if there has never been an ID. An
// earlier ID is dropped and "Copy" disabled, so an outdated one cannot be copied.
void DiagnosticsTab::show_device_id_problem(const QString &problem)
{
    device_id.clear();
    _identity_group->setVisible(true);
    _device_id_label->setText(QStringLiteral("No device ID: ") + problem);
    _copy_device_id_btn->setEnabled(false);
}
