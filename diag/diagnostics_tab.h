#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;
class ConnectionCheck;

// The Diagnostics tab page: the self-test, the peer port test, the network information, the
// troubleshooting text and (on Windows) the Winsock repair. It owns its widgets and knows
// nothing of the window: what a test needs from the connection panel or the listen server
// comes in as arguments, and the buttons that need such data only ask for the run.
class DiagnosticsTab : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticsTab(QWidget *parent = nullptr);

    // Connects to 127.0.0.1:port and shows how that went. The test runs on a thread of its
    // own; its button is disabled until it has ended, and a request meanwhile is ignored.
    void run_self_test(long long port);
    // Texts as typed into the connection panel; surrounding white space does not count. Runs
    // like the self-test.
    void run_reach_test(const QString &typed_ip, const QString &typed_port);
    // True while a test started here has not shown its result yet.
    bool self_test_running() const { return self_check != nullptr; }
    bool reach_test_running() const { return reach_check != nullptr; }
    // Ends the tests under way at once, without showing a result (the window is closing).
    void abandon_tests();
    // This computer's addresses as the connection panel shows them ("Your IPs"): found anew
    // only by refresh_local_ips(), which returns them.
    const QStringList &local_ips() const { return shown_ips; }
    const QStringList &refresh_local_ips();
    // ips: a discovery of the caller's; peer_ip: the "Peer IP:" text.
    void refresh_netinfo(const QStringList &ips, const QString &peer_ip, long long port,
                         bool server_running);
    // Rebuilds the network information with the addresses and peer text it shows, for a
    // listen server that has started or failed since. Nothing before the first refresh.
    void show_server_state(long long port, bool server_running);
    // Resets the Winsock catalogue with elevation and offers a reboot; Windows only.
    void repair_winsock();
    // "This computer": the device ID that peers see (grouped for reading), or why there is
    // none; "Copy" puts the ID on the clipboard.
    void show_device_id(const QString &grouped_id);
    void show_device_id_problem(const QString &problem);

    QPushButton *selftest_btn() const { return _selftest_btn; }
    QLabel *selftest_result() const { return _selftest_result; }
    QPushButton *reach_btn() const { return _reach_btn; }
    QLabel *reach_result() const { return _reach_result; }
    QPushButton *refresh_netinfo_btn() const { return _refresh_netinfo_btn; }
    QLabel *netinfo_label() const { return _netinfo_label; }
    QPushButton *winsock_btn() const { return _winsock_btn; }
    QLabel *winsock_result() const { return _winsock_result; }
    QLabel *device_id_label() const { return _device_id_label; }
    QPushButton *copy_device_id_btn() const { return _copy_device_id_btn; }

signals:
    void self_test_requested();
    void reach_test_requested();
    void netinfo_requested();

signals:
    // A test showed its result.
    void self_test_finished();
    void reach_test_finished();

private:
    void finish_self_test(long long port);
    void finish_reach_test(const QString &peer_ip, long long port);

    QStringList shown_ips;
    // What the network information was last built from.
    bool netinfo_built = false;
    QStringList netinfo_ips;
    QString netinfo_peer;

    ConnectionCheck *self_check = nullptr;
    ConnectionCheck *reach_check = nullptr;
    QPushButton *_selftest_btn = nullptr;
    QLabel *_selftest_result = nullptr;
    QPushButton *_reach_btn = nullptr;
    QLabel *_reach_result = nullptr;
    QPushButton *_refresh_netinfo_btn = nullptr;
    QLabel *_netinfo_label = nullptr;
    QPushButton *_winsock_btn = nullptr;
    QLabel *_winsock_result = nullptr;
    QWidget *_identity_group = nullptr;
    QLabel *_device_id_label = nullptr;
    QPushButton *_copy_device_id_btn = nullptr;
    QString device_id;
};
