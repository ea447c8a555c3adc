#include "tools/peer_driver.h"

#ifdef _WIN32
#include <thread>

#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "app/quillmoor.h"
#include "common/console.h"
#include "connection/chat_tab.h"
#include "connection/connection_panel.h"
#include "connection/listen_server.h"
#include "connection/outbound_connect.h"
#include "diag/diagnostics_tab.h"
#include "diag/local_ips.h"
#include "net/server_listener.h"
#include "transfer/file_transfer_tab.h"
#include "transfer/transfers_model.h"
#include "transfer/transfers_table.h"
#include "ui/ui_hooks.h"

namespace {

constexpr int STATUS = TransfersModel::COL_STATUS;

// Peak resident memory of this process (VmHWM), in KiB; -1 where the system does not say.
long long peak_rss_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User and system time of this process so far, in milliseconds; -1 where not measured.
long long cpu_ms()
{
#ifdef _WIN32
    return -1;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) {
        return static_cast<long long>(t.tv_sec) * 1000 + t.tv_usec / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
#endif
}

QString seconds_text(const QElapsedTimer &clock)
{
    return QString::number(static_cast<double>(clock.nsecsElapsed()) / 1e9, 'f', 3);
}

} // namespace

PeerDriver::PeerDriver()
{
    poll_timer.setInterval(20);
    connect(&poll_timer, &QTimer::timeout, this, &PeerDriver::poll);
}

PeerDriver::~PeerDriver()
{
    const std::lock_guard<std::mutex> guard(input_target->lock);
    input_target->driver = nullptr;
}

void PeerDriver::install_hooks()
{
    // Nothing may wait for a click: every dialog becomes an event line.
    ui_hooks::message_box = [this](QWidget *, QMessageBox::Icon, const QString &title,
                                   const QString &text) {
        last_message = text;
        event(QStringLiteral("message ") + title + QStringLiteral(": ") + text);
    };
    ui_hooks::question_box = [this](QWidget *, const QString &title, const QString &text) {
        event(QStringLiteral("question ") + title + QStringLiteral(": ") + text);
        return QMessageBox::No;
    };
    ui_hooks::open_file_name = [this](QWidget *, const QString &, const QString &) {
        return chosen_path;
    };
    ui_hooks::existing_directory = [](QWidget *, const QString &, const QString &) {
        return QString();
    };
    // Loopback is all a driven peer needs; discovery would ask the system's resolver.
    discover_ips_hook = [] { return QStringList{QStringLiteral("127.0.0.1")}; };
}

void PeerDriver::attach(Quillmoor &w)
{
    window = &w;
    // The table is where a user watching a transfer looks; it is painted as it changes.
    window->tabs->setCurrentIndex(1);

    QAbstractItemModel *model = window->transfers_table->model();
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) {
                for (int row = first; row <= last; ++row)
                    row_clocks[row].start();
                // A row may have ended before the view heard of it.
                watch_rows(first, last);
            });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top_left, const QModelIndex &bottom_right) {
                if (top_left.column() <= STATUS && bottom_right.column() >= STATUS)
                    watch_rows(top_left.row(), bottom_right.row());
            });

    connect(window->chat_tab->chat_display()->document(), &QTextDocument::contentsChanged, this,
            &PeerDriver::watch_chat);

#ifdef _WIN32
    // A pipe cannot be watched by a socket notifier on Windows: a thread reads it and hands
    // each piece to the window's thread. It ends with the process; a read that returns after
    // the driver has gone (the script closes the pipe once the peer quits) finds no target.
    input_target->driver = this;
    std::thread([target = input_target] {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            char buffer[4096];
            DWORD got = 0;
            const bool ok = ::ReadFile(input, buffer, sizeof buffer, &got, nullptr);
            const QByteArray piece(buffer, ok ? static_cast<qsizetype>(got) : 0);
            {
                const std::lock_guard<std::mutex> guard(target->lock);
                PeerDriver *driver = target->driver;
                if (!driver)
                    return;
                QMetaObject::invokeMethod(
                    driver, [driver, piece] { driver->take_input(piece); }, Qt::QueuedConnection);
            }
            if (piece.isEmpty())
                return;
        }
    }).detach();
#else
    stdin_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(stdin_notifier.get(), &QSocketNotifier::activated, this, &PeerDriver::read_stdin);
#endif
    poll_timer.start();
    poll();
}

#ifndef _WIN32
void PeerDriver::read_stdin()
{
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0)
        stdin_notifier->setEnabled(false);
    take_input(QByteArray(buffer, got > 0 ? static_cast<qsizetype>(got) : 0));
}
#endif

void PeerDriver::take_input(const QByteArray &piece)
{
    if (piece.isEmpty()) {
        // End of input is the end of the script.
        commands.push_back(QStringLiteral("quit"));
    } else {
        stdin_buffer.append(piece);
        qsizetype newline = 0;
        while ((newline = stdin_buffer.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(stdin_buffer.left(newline)).trimmed();
            stdin_buffer.remove(0, newline + 1);
            if (!line.isEmpty())
                commands.push_back(line);
        }
    }
    run_queued();
}

void PeerDriver::run_queued()
{
    // A command read while one is under way (a connect or a test that runs in the
    // background) waits for it.
    if (running_command || waiting)
        return;
    running_command = true;
    while (!commands.empty() && !quitting && !waiting) {
        const QString line = commands.front();
        commands.pop_front();
        run_command(line);
    }
    running_command = false;
}

void PeerDriver::run_command(const QString &line)
{
    const QString verb = line.section(QLatin1Char(' '), 0, 0);
    const QString rest = line.section(QLatin1Char(' '), 1).trimmed();
    if (verb == QLatin1String("connect")) {
        connect_to(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1, 1));
    } else if (verb == QLatin1String("send")) {
        send(rest);
    } else if (verb == QLatin1String("chat")) {
        chat(rest);
    } else if (verb == QLatin1String("status")) {
        event(QStringLiteral("status ") + window->connection_panel->status_label()->text());
    } else if (verb == QLatin1String("stats")) {
        event(QStringLiteral("stats rss_peak_kb=%1 stall_max_ms=%2 cpu_ms=%3")
                  .arg(peak_rss_kb())
                  .arg(stall.longest_gap_ms())
                  .arg(cpu_ms()));
    } else if (verb == QLatin1String("stall_reset")) {
        stall.reset();
        event(QStringLiteral("ok"));
    } else if (verb == QLatin1String("disconnect")) {
        window->disconnect_peer();
        watch_connection();
        event(QStringLiteral("ok"));
    } else if (verb == QLatin1String("selftest")) {
        self_test();
    } else if (verb == QLatin1String("reachtest")) {
        reach_test(rest.section(QLatin1Char(' '), 0, 0), rest.section(QLatin1Char(' '), 1, 1));
    } else if (verb == QLatin1String("quit")) {
        quit();
    } else {
        event(QStringLiteral("error unknown command: ") + line);
    }
}

void PeerDriver::connect_to(const QString &host, const QString &port)
{
    window->connection_panel->peer_ip_input()->setText(host);
    window->connection_panel->peer_port_input()->setText(port);
    window->connect_to_peer();
    const auto report = [this] {
        watch_connection();
        if (!window->peer_socket())
            event(QStringLiteral("status ") + window->connection_panel->status_label()->text());
    };
    if (!window->connector.busy()) {
        report();
        return;
    }
    // Reported after the window's own handlers of the attempt's end.
    wait_for(&window->connector, &PeerConnector::attempt_ended, report);
}

void PeerDriver::self_test()
{
    DiagnosticsTab *tab = window->diagnostics_tab;
    wait_for(tab, &DiagnosticsTab::self_test_finished,
             [this, tab] { event(QStringLiteral("selftest ") + tab->selftest_result()->text()); });
    tab->selftest_btn()->click();
}

void PeerDriver::reach_test(const QString &host, const QString &port)
{
    window->connection_panel->peer_ip_input()->setText(host);
    window->connection_panel->peer_port_input()->setText(port);
    DiagnosticsTab *tab = window->diagnostics_tab;
    wait_for(tab, &DiagnosticsTab::reach_test_finished,
             [this, tab] { event(QStringLiteral("reachtest ") + tab->reach_result()->text()); });
    tab->reach_btn()->click();
}

void PeerDriver::send(const QString &path)
{
    if (!window->peer_socket()) {
        event(QStringLiteral("send_failed Not connected"));
        return;
    }
    // The same two steps as "Browse..." and "Send File"; the file dialog answers with path.
    chosen_path = path;
    window->select_file();
    const int rows_before = window->transfers_table->model()->rowCount();
    last_message.clear();
    window->send_file();
    if (window->transfers_table->model()->rowCount() == rows_before)
        event(QStringLiteral("send_failed ") +
              (last_message.isEmpty() ? QStringLiteral("Not started") : last_message));
}

void PeerDriver::chat(const QString &text)
{
    // Typed and sent as a user would; how long the window was held by the send is reported.
    window->chat_tab->chat_input()->setText(text);
    QElapsedTimer clock;
    clock.start();
    window->send_message();
    event(QStringLiteral("chat_sent %1").arg(clock.elapsed()));
}

void PeerDriver::watch_chat()
{
    const QTextDocument *document = window->chat_tab->chat_display()->document();
    for (int block = chat_blocks_seen; block < document->blockCount(); ++block) {
        const QString text = document->findBlockByNumber(block).text();
        if (!text.isEmpty())
            event(QStringLiteral("chat_line ") + text);
    }
    chat_blocks_seen = document->blockCount();
}

void PeerDriver::quit()
{
    quitting = true;
    poll_timer.stop();
    // A quit stops whatever runs, as a user's "Yes" to the window's question does.
    ui_hooks::question_box = [](QWidget *, const QString &, const QString &) {
        return QMessageBox::Yes;
    };
    window->close();
    QCoreApplication::quit();
}

void PeerDriver::poll()
{
    if (!ready_reported && window->listen_server && window->listen_server->listening()) {
        ready_reported = true;
        event(QStringLiteral("ready %1").arg(window->listen_server->port()));
    }
    const QString status = window->connection_panel->status_label()->text();
    if (!ready_reported && !server_error_reported &&
        status.startsWith(QLatin1String("Status: Server error"))) {
        server_error_reported = true;
        event(QStringLiteral("server_error ") + status);
    }
    watch_connection();
}

void PeerDriver::watch_connection()
{
    const DirectSocketPtr current = window->peer_socket();
    const bool changed = seen_connected && seen_socket.lock() != current;
    if (changed || (seen_connected && !current)) {
        seen_connected = false;
        seen_socket.reset();
        event(QStringLiteral("lost ") + window->connection_panel->status_label()->text());
    }
    if (current && !seen_connected) {
        seen_connected = true;
        seen_socket = current;
        event(QStringLiteral("connected"));
    }
}

void PeerDriver::watch_rows(int first, int last)
{
    for (int row = first; row <= last; ++row) {
        if (!reported_rows.count(row))
            report_row(row);
    }
}

void PeerDriver::report_row(int row)
{
    const TransfersModel::Row &r = window->transfers_table->model()->at(row);
    const QString status = r.status;
    const bool receive = r.receive;
    // A peer that confirms its files: the sender's row reads "Delivered" once confirmed.
    const bool complete =
        status == QLatin1String("Complete") || status == QLatin1String("Delivered");
    const bool failed = status.startsWith(QLatin1String("Failed"));
    // A send row reads "Cancelled" only until its worker reports how it ended.
    const bool cancelled = receive && status == QLatin1String("Cancelled");
    if (!complete && !failed && !cancelled)
        return;
    reported_rows.insert(row);

    const QElapsedTimer &clock = row_clocks[row];
    if (receive && complete)
        event(QStringLiteral("received %1 %2 %3")
                  .arg(r.name)
                  .arg(window->transfer_session.receive_slot().bytes_received())
                  .arg(seconds_text(clock)));
    else if (receive)
        event(QStringLiteral("receive_failed ") + status);
    else if (complete)
        event(QStringLiteral("send_complete ") + seconds_text(clock));
    else
        event(QStringLiteral("send_failed ") + status);
}

void PeerDriver::event(const QString &text)
{
    // Through the program's own console, so that event lines never interleave with its lines.
    console_line(QStringLiteral("@ ") + text);
}
