/*
 * Checks how the list of this computer's IPv4 addresses is put together and shown. Most tests hand
 * get_all_local_ips() a made-up source with three parts: addresses from the host name, the local
 * address used towards a given target, and the addresses of the interfaces. The expected lists fix
 * the order of those stages, the removal of repeats and loopback, and the fallback to 127.0.0.1.
 * Two tests ask the real machine and therefore check only properties that hold on any network.
 */
#include <algorithm>
#include <map>
#include <stdexcept>

#include <QtTest>

#include "diag/local_ips.h"
#include "net/socket_layer.h"

namespace {

using Routes = std::map<std::string, std::string>;

// A source whose host name resolves to `host`, whose routes are `routes` (target -> local
// address; a target missing from the map has no route) and whose interfaces carry
// `interfaces`.
AddressSource fake_source(std::vector<std::string> host, Routes routes,
                          std::vector<std::string> interfaces = {})
{
    // The lambdas hold copies, because the data table keeps the source until long after the
    // arguments are gone.
    return AddressSource{[host] { return host; },
                         [routes](const std::string &target) -> std::optional<std::string> {
                             const auto it = routes.find(target);
                             // No value means no route, which is an ordinary answer here and not
                             // an error.
                             if (it == routes.end())
                                 return std::nullopt;
                             return it->second;
                         },
                         [interfaces] { return interfaces; }};
}

} // namespace

// Lets Qt Test keep this type in a data column and fetch it again. It has to stand outside any
// namespace and before the first use.
Q_DECLARE_METATYPE(AddressSource)

class TestLocalIps : public QObject {
    Q_OBJECT
private slots:
    // Each row isolates one rule of the merge, and the result is compared as a whole list, so
    // order counts as much as content.
    void orders_and_deduplicates_data()
    {
        QTest::addColumn<AddressSource>("source");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("default route already found by the host name")
            << fake_source({"192.168.1.20", "10.0.0.5"}, {{"8.8.8.8", "10.0.0.5"}})
            << QStringList{"192.168.1.20", "10.0.0.5"};
        // An address that the host name did not give is put before the others.
        QTest::newRow("new default route address goes first")
            << fake_source({"192.168.1.20", "10.0.0.5"}, {{"8.8.8.8", "172.16.4.4"}})
            << QStringList{"172.16.4.4", "192.168.1.20", "10.0.0.5"};
        QTest::newRow("resolver repeats, loopback skipped, 127.0.1.1 kept")
            << fake_source({"127.0.0.1", "127.0.1.1", "127.0.1.1", "127.0.0.1"}, {})
            << QStringList{"127.0.1.1"};
        QTest::newRow("loopback from the default route is kept, at the front")
            << fake_source({"192.168.1.20"}, {{"8.8.8.8", "127.0.0.1"}})
            << QStringList{"127.0.0.1", "192.168.1.20"};
        QTest::newRow("loopback from a probe target is skipped")
            << fake_source({}, {{"1.1.1.1", "127.0.0.1"}, {"10.0.0.1", "10.0.0.7"}})
            << QStringList{"10.0.0.7"};
        QTest::newRow("probe targets append in target order")
            << fake_source({"192.168.1.20"}, {{"8.8.8.8", "192.168.1.20"},
                                              {"1.1.1.1", "192.168.1.20"},
                                              {"172.16.0.1", "172.16.9.9"},
                                              {"100.64.0.1", "100.101.1.2"},
                                              {"192.168.1.1", "192.168.1.20"}})
            << QStringList{"192.168.1.20", "100.101.1.2", "172.16.9.9"};
        QTest::newRow("only a VPN route")
            << fake_source({}, {{"100.64.0.1", "100.101.1.2"}}) << QStringList{"100.101.1.2"};
        // The fallback applies only when all stages together have found nothing.
        QTest::newRow("nothing at all falls back to loopback")
            << fake_source({}, {}) << QStringList{"127.0.0.1"};
        // The same result by another way: loopback is skipped first, which leaves the list empty,
        // and then returns as the fallback.
        QTest::newRow("host name gives only loopback, no routes")
            << fake_source({"127.0.0.1"}, {}) << QStringList{"127.0.0.1"};
        // A resolver failing midway hands over what it had; the later stages still run.
        // Networks without a route to any target (a direct cable, a lab switch) show through
        // their interfaces, after the routed addresses.
        QTest::newRow("interface without a route")
            << fake_source({"127.0.0.1"}, {}, {"169.254.7.7"}) << QStringList{"169.254.7.7"};
        QTest::newRow("routed address first, further interfaces after it")
            << fake_source({}, {{"8.8.8.8", "192.168.1.20"}},
                           {"10.213.0.1", "192.168.1.20", "127.0.0.1", "10.9.9.9"})
            << QStringList{"192.168.1.20", "10.213.0.1", "10.9.9.9"};
        QTest::newRow("host name stage cut short")
            << fake_source({"192.168.1.20"}, {{"10.0.0.1", "10.0.0.7"}})
            << QStringList{"192.168.1.20", "10.0.0.7"};
    }
    void orders_and_deduplicates()
    {
        QFETCH(AddressSource, source);
        QFETCH(QStringList, expected);
        QCOMPARE(get_all_local_ips(source), expected);
    }

    // All three stages fail in some way, and the one usable answer must still come through.
    void failures_are_absorbed_stage_by_stage()
    {
        std::vector<std::string> asked;
        AddressSource source{
            []() -> std::vector<std::string> { throw std::runtime_error("no host name"); },
            [&asked](const std::string &target) -> std::optional<std::string> {
                asked.push_back(target);
                // Throws for the first and the third target, so going on after a failure is tested
                // both at the default route and among the later targets.
                if (target == "8.8.8.8" || target == "100.64.0.1")
                    throw std::runtime_error("network unreachable");
                if (target == "192.168.1.1")
                    return std::string("192.168.1.20");
                return std::nullopt;
            },
            []() -> std::vector<std::string> { throw std::runtime_error("no interface list"); }};
        QCOMPARE(get_all_local_ips(source), QStringList{"192.168.1.20"});
        // Every target is tried once, in order, whatever happened before.
        const std::vector<std::string> expected{"8.8.8.8",  "1.1.1.1",     "100.64.0.1",
                                                "10.0.0.1", "192.168.1.1", "172.16.0.1"};
        // Comparing the whole list also shows that no target was asked twice.
        QVERIFY(asked == expected);
    }

    // None of the three parts is set, and the result is still the loopback entry, not an
    // exception.
    void empty_source_falls_back()
    {
        QCOMPARE(get_all_local_ips(AddressSource{}), QStringList{"127.0.0.1"});
    }

    // Every interface that is up, loopback left out, each once.
    void this_computer_lists_its_interfaces()
    {
        const std::vector<std::string> found = net::interface_ipv4_addresses();
        for (const std::string &ip : found) {
            QVERIFY(ip.rfind("127.", 0) != 0);
            QCOMPARE(std::count(found.begin(), found.end(), ip), 1);
        }
        // Without an argument the real machine is asked. The list may hold more than the
        // interfaces, so only their presence is checked.
        QStringList ips = get_all_local_ips();
        for (const std::string &ip : found)
            QVERIFY2(ips.contains(QString::fromStdString(ip)), ip.c_str());
    }

    void this_computer_has_a_list()
    {
        QStringList ips = get_all_local_ips();
        // Holds without any network too, thanks to the fallback.
        QVERIFY(!ips.isEmpty());
        // removeDuplicates() returns how many entries it took out, so zero means that there were
        // no repeats.
        QCOMPARE(ips.removeDuplicates(), 0);
        for (const QString &ip : ips)
            QCOMPARE(ip.split(QLatin1Char('.')).size(), 4);
    }

    // Up to three addresses share one line; with the fourth, each gets a line of its own. The rows
    // with three and four stand on either side of that limit.
    void display_text_data()
    {
        QTest::addColumn<QStringList>("ips");
        QTest::addColumn<QString>("text");
        QTest::newRow("one") << QStringList{"127.0.0.1"} << "Your IPs: 127.0.0.1";
        QTest::newRow("three") << QStringList{"10.0.0.5", "192.168.1.20", "100.101.1.2"}
                               << "Your IPs: 10.0.0.5  |  192.168.1.20  |  100.101.1.2";
        QTest::newRow("four") << QStringList{"10.0.0.5", "192.168.1.20", "100.101.1.2",
                                             "172.16.9.9"}
                              << "Your IPs: 10.0.0.5\n192.168.1.20\n100.101.1.2\n172.16.9.9";
    }
    void display_text()
    {
        QFETCH(QStringList, ips);
        QFETCH(QString, text);
        QCOMPARE(ips_display_text(ips), text);
    }
};

// This main creates no GUI application, so the test runs without a display; nothing here uses
// widgets.
QTEST_GUILESS_MAIN(TestLocalIps)
#include "test_local_ips.moc"
