#include "diag/diagnostics_tab.h"

#include <optional>

#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "common/port_text.h"
#include "diag/check_connections.h"
#include "diag/check_texts.h"
#include "diag/diag_styles.h"
#include "diag/help_text.h"
#include "diag/netinfo.h"

namespace {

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
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    page_layout->addWidget(scroll);

    auto *inner = new QWidget;
    auto *layout = new QVBoxLayout(inner);
    layout->setSpacing(8);
    scroll->setWidget(inner);

    auto *selftest_group = new QGroupBox(QStringLiteral("Step 1 — Test Your Own Server"));
    auto *selftest_layout = new QVBoxLayout(selftest_group);
    selftest_layout->addWidget(new QLabel(QStringLiteral(
        "Checks that your server is actually listening and accepting connections.")));
    _selftest_btn =
        diag_button(QStringLiteral("Run Self-Test (connect to localhost)"), diag_btn_style);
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
    _netinfo_label = result_label(QString());
    QFont mono(QStringLiteral("Courier"), 9);
    // Where no Courier is installed, any fixed-pitch font keeps the columns aligned.
    mono.setStyleHint(QFont::TypeWriter);
    _netinfo_label->setFont(mono);
    netinfo_layout->addWidget(_netinfo_label);
    layout->addWidget(netinfo_group);

    auto *issues_group = new QGroupBox(QStringLiteral("Common Issues"));
    auto *issues_layout = new QVBoxLayout(issues_group);
    auto *issues_text = new QTextEdit;
    issues_text->setReadOnly(true);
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
    winsock_group->setVisible(false);
#endif

    layout->addStretch();
}

void DiagnosticsTab::run_self_test(long long port)
{
    _selftest_result->setText(QStringLiteral("Testing..."));
    // The test blocks the window; let the text show first.
    QApplication::processEvents();
    _selftest_result->setText(self_test_text(diag::self_test_connection(port), port));
}

void DiagnosticsTab::run_reach_test(const QString &typed_ip, const QString &typed_port)
{
    const QString peer_ip = typed_ip.trimmed();
    const QString port_text = typed_port.trimmed();
    if (peer_ip.isEmpty() || port_text.isEmpty()) {
        _reach_result->setText(
            QStringLiteral("⚠ Enter a Peer IP and Port in the main panel first."));
        return;
    }
    const std::optional<long long> port = parse_port_text(port_text);
    if (!port) {
        _reach_result->setText(QStringLiteral("⚠ Invalid port number."));
        return;
    }

    _reach_result->setText(
        QStringLiteral("Testing %1:%2 ...").arg(peer_ip, QString::number(*port)));
    QApplication::processEvents();
    // No connection can be made to such a port; naming the port is more useful to the user
    // than the system's complaint.
    if (!port_in_range(*port)) {
        _reach_result->setText(QStringLiteral("⚠ Invalid port number."));
        return;
    }
    const diag::TestResult result = diag::reach_test_connection(peer_ip.toStdString(), *port);
    _reach_result->setText(reach_test_text(result, peer_ip, *port));
}

void DiagnosticsTab::refresh_netinfo(const QStringList &ips, const QString &peer_ip, long long port,
                                     bool server_running)
{
    _netinfo_label->setText(network_info_text(ips, peer_ip.trimmed(), port, server_running));
}
