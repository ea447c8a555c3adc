#pragma once

#include <QString>
#include <QStringList>

// Two network namespaces joined by a veth pair: host A 10.213.0.1/24 on "qa", host B
// 10.213.0.2/24 on "qb". The namespaces are named after this process and removed again on
// destruction. Needs root; create() says why it could not be done.
class TwoHosts {
public:
    static inline const QString ADDRESS_A = QStringLiteral("10.213.0.1");
    static inline const QString ADDRESS_B = QStringLiteral("10.213.0.2");
    static inline const QString DEVICE_A = QStringLiteral("qa");
    static inline const QString DEVICE_B = QStringLiteral("qb");

    TwoHosts();
    ~TwoHosts();
    TwoHosts(const TwoHosts &) = delete;
    TwoHosts &operator=(const TwoHosts &) = delete;

    bool create(QString *why);
    void destroy();

    QString ns_a, ns_b;

    // Runs a command inside a namespace; false (with its output in *output) on a failure.
    static bool run_in(const QString &ns, const QStringList &command, QString *output = nullptr);
    // nftables inside a namespace, the rules given as one nft script.
    static bool nft(const QString &ns, const QString &script, QString *output = nullptr);
    static bool nft_available();

private:
    bool wire_sized_packets();

    bool created = false;
};

// Runs a program and waits for it; false on a failure or a non-zero exit.
bool run_program(const QString &program, const QStringList &args, QString *output = nullptr);
