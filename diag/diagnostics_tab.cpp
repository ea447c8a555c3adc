#include "app/quillmoor.h"

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "diag/diag_styles.h"
#include "diag/help_text.h"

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

QWidget *Quillmoor::build_diagnostics_tab()
{
    auto *page = new QWidget;
    auto *page_layout = new QVBoxLayout(page);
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
    selftest_btn =
        diag_button(QStringLiteral("Run Self-Test (connect to localhost)"), diag_btn_style);
    connect(selftest_btn, &QPushButton::clicked, this, &Quillmoor::run_self_test);
    selftest_layout->addWidget(selftest_btn);
    selftest_result = result_label(QStringLiteral("Result: not run yet"));
    selftest_layout->addWidget(selftest_result);
    layout->addWidget(selftest_group);

    auto *reach_group = new QGroupBox(QStringLiteral("Step 2 — Test Peer Reachability"));
    auto *reach_layout = new QVBoxLayout(reach_group);
    reach_layout->addWidget(new QLabel(
        QStringLiteral("Attempts a raw TCP connection to the peer IP:Port. Does NOT require the "
                       "app to connect — just checks if the port is open.")));
    reach_btn = diag_button(QStringLiteral("Test Peer Port (uses IP/Port from main panel)"),
                            diag_btn_style);
    connect(reach_btn, &QPushButton::clicked, this, &Quillmoor::run_reach_test);
    reach_layout->addWidget(reach_btn);
    reach_result = result_label(QStringLiteral("Result: not run yet"));
    reach_layout->addWidget(reach_result);
    layout->addWidget(reach_group);

    // A single "&" would be taken as a shortcut marker and not shown.
    auto *netinfo_group = new QGroupBox(QStringLiteral("Step 3 — Network Info && Subnet Check"));
    auto *netinfo_layout = new QVBoxLayout(netinfo_group);
    refresh_netinfo_btn = diag_button(QStringLiteral("Refresh Network Info"), diag_btn_style);
    connect(refresh_netinfo_btn, &QPushButton::clicked, this, &Quillmoor::refresh_netinfo);
    netinfo_layout->addWidget(refresh_netinfo_btn);
    netinfo_label = result_label(QString());
    QFont mono(QStringLiteral("Courier"), 9);
    // Where no Courier is installed, any fixed-pitch font keeps the columns aligned.
    mono.setStyleHint(QFont::TypeWriter);
    netinfo_label->setFont(mono);
    netinfo_layout->addWidget(netinfo_label);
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
    winsock_btn = diag_button(QStringLiteral("Repair Winsock + Prompt Reboot  (Windows only)"),
                              winsock_btn_style);
    connect(winsock_btn, &QPushButton::clicked, this, &Quillmoor::repair_winsock);
    winsock_layout->addWidget(winsock_btn);
    winsock_result = result_label(QString());
    winsock_layout->addWidget(winsock_result);
    layout->addWidget(winsock_group);
#ifndef _WIN32
    winsock_group->setVisible(false);
#endif

    layout->addStretch();
    return page;
}
