/*
 * Tests EnetsManager and its scheduler helpers against FakeEnetsDevice instances on loopback UDP.
 * drawInterval and portFromText are table-driven static functions. The other tests start the
 * manager's peer with an injected loopback interface and let fake devices answer discover ('D')
 * and get ('G') requests. They check the reported EnetsInformation, the warning on a shared serial
 * number, the bound on kept serial numbers, and apply ('A') requests built from flat settings
 * maps. init picks free ports and exports them through the two environment variables before
 * creating the manager, and cleanup deletes the manager before the fakes.
 */
#include <QtTest>

#include "eventwait.h"
#include "enets/enetsconnectionscheduler.h"
#include "enets/enetsinformation.h"
#include "enets/enetsmanager.h"
#include "enets/enetspeer.h"
#include "fakeenetsdevice.h"
#include "loopbackdiscovery.h"
#include "treefixtures.h"

// Loopback only: the manager's peer sees one injected interface on lo and broadcasts to
// 127.255.255.255.
namespace {
const QHostAddress loopbackBroadcast = LoopbackDiscovery::broadcastAddress();
// Given in upper case; reports and requests are expected to carry the lowercase form.
const QString firstMac = QStringLiteral("02:4F:52:00:00:17");
const QString secondMac = QStringLiteral("02:4F:52:00:00:18");

// Stands for a discovery connector: hands settings to the manager through a signal.
class SettingsSource : public QObject
{
    Q_OBJECT
signals:
    void settingsReady(const DeviceEnetsSettings& settings);
};

// Counts the calls to the random source and holds the number each call returns.
struct Draws
{
    int count = 0;
    quint32 value = 0;
};
} // namespace

class TestEnetsManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void interval_data();
    void interval();
    void portText_data();
    void portText();

    void discoversOnScheduleAndReportsChanges();
    void defaultHardwareAddressIsIgnored();
    void twoDevicesGiveTwoReports();
    void sharedSerialWarnsOnce();
    void keptSerialNumbersAreBounded();
    void applyNetworkConfig_data();
    void applyNetworkConfig();
    void applyWithoutUsableInterfaceFails();

private:
    // Adds a fake that answers with PCB_SN as its serial number; it fails with qFatal because a
    // pointer-returning helper cannot use QVERIFY.
    FakeEnetsDevice* addDevice(const QString& mac, const QString& sn);
    // Starts the manager's peer on loopback and waits for its interface check.
    void startManager(int min, int max, bool withInterface = true);

    // Request port first, response port second, shared by the manager and every fake.
    QPair<quint16, quint16> ports;
    EnetsManager* manager = nullptr;
    // Owned by the fixture and deleted in cleanup.
    QList<FakeEnetsDevice*> devices;
};

void TestEnetsManager::init()
{
    ports = LoopbackDiscovery::freePorts();
    qputenv("ORXENETSREQUESTPORT", QByteArray::number(ports.first));
    qputenv("ORXENETSRESPONSEPORT", QByteArray::number(ports.second));
    manager = new EnetsManager;
    manager->peer()->setBroadcastAddress(loopbackBroadcast);
}

void TestEnetsManager::cleanup()
{
    delete manager;
    manager = nullptr;
    qDeleteAll(devices);
    devices.clear();
}

FakeEnetsDevice* TestEnetsManager::addDevice(const QString& mac, const QString& sn)
{
    auto* device = new FakeEnetsDevice;
    device->setHardwareAddress(mac);
    device->setIpAddress(QStringLiteral("127.0.0.1"));
    device->setValue(QStringLiteral("PCB_SN"), sn);
    device->setReplyAddress(loopbackBroadcast);
    if (!device->start(ports.first, ports.second))
        qFatal("fake device cannot listen");
    devices.append(device);
    return device;
}

void TestEnetsManager::startManager(int min, int max, bool withInterface)
{
    EnetsPeer* peer = manager->peer();
    // An empty list leaves the peer with no usable interface.
    peer->setInterfaceList(withInterface ? QList<NetworkInterfaceDescriptor>{LoopbackDiscovery::interface()}
                                         : QList<NetworkInterfaceDescriptor>{});
    QSignalSpy connected(peer, &EnetsPeer::connected);
    QSignalSpy failed(peer, &EnetsPeer::connectionFailed);
    manager->startDetection(min, max);
    // Returns once the peer has either connected or failed, so it also serves the no-interface
    // case.
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() + failed.count() > 0, eventTimeoutMs);
}

void TestEnetsManager::interval_data()
{
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<quint32>("draw");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("draws");
    QTest::addColumn<QString>("warning");

    const QString swapped = QStringLiteral("Range arguments were provided in wrong order, will swap them.");
    const QString defaults = QStringLiteral("are not positive, using 20 and 30.");
    // The draw maps into [min, max): 0 gives 20, 0x80000000 gives 20 + 10/2 = 25, and 0xFFFFFFFF
    // gives 20 + 9.99, truncated to 29. With min and max one apart the top draw still gives 20;
    // equal bounds take no draw.
    QTest::newRow("lowest draw") << 20 << 30 << 0u << 20 << 1 << QString();
    QTest::newRow("highest draw") << 20 << 30 << 0xFFFFFFFFu << 29 << 1 << QString();
    QTest::newRow("middle draw") << 20 << 30 << 0x80000000u << 25 << 1 << QString();
    QTest::newRow("reversed") << 30 << 20 << 0xFFFFFFFFu << 29 << 1 << swapped;
    QTest::newRow("one apart") << 20 << 21 << 0xFFFFFFFFu << 20 << 1 << QString();
    QTest::newRow("equal, no draw") << 25 << 25 << 0u << 25 << 0 << QString();
    // Bounds that are not positive fall back to 20 and 30 before drawing.
    QTest::newRow("both 0") << 0 << 0 << 0u << 20 << 1 << defaults;
    QTest::newRow("min 0") << 0 << 30 << 0xFFFFFFFFu << 29 << 1 << defaults;
    QTest::newRow("negative") << -5 << 30 << 0u << 20 << 1 << defaults;
    // 3000000 seconds does not fit a millisecond timer, so 86400 is used without a draw; 2147483
    // seconds is 2147483000 ms, just under the int limit 2147483647, and is kept.
    QTest::newRow("too large") << 3000000 << 3000000 << 0u << 86400 << 0
                               << QStringLiteral("is too long for a timer, using 86400 seconds.");
    QTest::newRow("largest that fits") << 2147483 << 2147483 << 0u << 2147483 << 0 << QString();
}

void TestEnetsManager::interval()
{
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(quint32, draw);
    QFETCH(int, expected);
    QFETCH(int, draws);
    QFETCH(QString, warning);

    // The message is escaped so its dots and commas match literally.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    Draws seen;
    // The random source is injected, so each row picks the exact draw and counts how many were
    // taken.
    const int seconds = EnetsConnectionScheduler::drawInterval(min, max, [&] {
        ++seen.count;
        return draw;
    });
    QCOMPARE(seconds, expected);
    QCOMPARE(seen.count, draws);
}

void TestEnetsManager::portText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isSet");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("warns");

    // Unset falls back silently; only plain decimal text from 1 to 65535 is taken. Empty, zero,
    // negative, too large, hex or space-led text falls back to the default with one warning.
    QTest::newRow("unset") << QByteArray() << false << 45123 << false;
    QTest::newRow("number") << QByteArray("5000") << true << 5000 << false;
    QTest::newRow("highest") << QByteArray("65535") << true << 65535 << false;
    QTest::newRow("not a number") << QByteArray("abc") << true << 45123 << true;
    QTest::newRow("empty") << QByteArray("") << true << 45123 << true;
    QTest::newRow("zero") << QByteArray("0") << true << 45123 << true;
    QTest::newRow("too large") << QByteArray("70000") << true << 45123 << true;
    QTest::newRow("negative") << QByteArray("-1") << true << 45123 << true;
    QTest::newRow("blank") << QByteArray(" 5000") << true << 45123 << true;
    QTest::newRow("hex") << QByteArray("0x10") << true << 45123 << true;
}

void TestEnetsManager::portText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isSet);
    QFETCH(int, expected);
    QFETCH(bool, warns);
    if (warns)
        QTest::ignoreMessage(QtWarningMsg,
                             "ORXENETSREQUESTPORT is not a port number from 1 to 65535, using 45123.");
    QCOMPARE(int(EnetsConnectionScheduler::portFromText("ORXENETSREQUESTPORT", text, isSet, 45123)),
             expected);
}

void TestEnetsManager::discoversOnScheduleAndReportsChanges()
{
    FakeEnetsDevice* device = addDevice(firstMac, QStringLiteral("ORX00017"));
    QSignalSpy reports(manager, &EnetsManager::discoveredInformationChanged);
    // Nothing at the start; the first discover one interval later (a coarse timer may be a
    // twentieth early), then one each interval. The set second is a tenth of the bound, half the
    // shortest default interval, which an ignored setting would take.
    QElapsedTimer sinceStart;
    sinceStart.start();
    QList<qint64> discovers;
    QObject watch;
    connect(device, &FakeEnetsDevice::requestReceived, &watch, [&](const QByteArray& datagram) {
        if (datagram.startsWith('D'))
            discovers << sinceStart.elapsed();
    });
    // Gaps are checked against this bound: with the one-second setting ignored, discovers would
    // come at least twice this far apart.
    const qint64 boundMs = EnetsConnectionScheduler::defaultIntervalMin * 1000 / 2;
    // Empty while the discovers kept to the interval, else their times.
    const auto intervalsMissed = [&discovers, boundMs] {
        QStringList times;
        // The first gap is measured from the start, so an immediate discover fails the check.
        bool kept = !discovers.isEmpty() && discovers.first() >= 1000 * 9 / 10;
        for (int i = 0; i < discovers.size(); ++i) {
            // Each later gap is measured from the previous discover.
            const qint64 gap = discovers.at(i) - (i > 0 ? discovers.at(i - 1) : 0);
            kept = kept && gap < boundMs;
            times << QString::number(gap);
        }
        return kept ? QString() : QStringLiteral("discovers after ms: ") + times.join(QStringLiteral(", "));
    };
    startManager(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(device->requests('D').size(), 1, eventTimeoutMs);
    QVERIFY2(intervalsMissed().isEmpty(), qPrintable(intervalsMissed()));
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 1, eventTimeoutMs);
    const auto info = reports.at(0).at(0).value<EnetsInformation>();
    QCOMPARE(info.sn, QStringLiteral("ORX00017"));
    // The reported address is the lowercase form of the fake's address.
    QCOMPARE(info.hardwareAddress, firstMac.toLower());
    QCOMPARE(info.ipAddress, QStringLiteral("127.0.0.1"));
    QCOMPARE(info.name, QStringLiteral("Tarnix"));
    // A get for the lowercase address follows the discover answer.
    QCOMPARE(device->requests('G').first(), QByteArray("G 02:4f:52:00:00:17"));

    // An unchanged answer at the next interval reports nothing.
    QTRY_VERIFY_WITH_TIMEOUT(device->requests('G').size() >= 2, eventTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(reports.count(), 1);

    // A changed name is reported once more.
    device->setValue(QStringLiteral("REF_Name"), QStringLiteral("Tarnix 2"));
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 2, eventTimeoutMs);
    QCOMPARE(reports.at(1).at(0).value<EnetsInformation>().name, QStringLiteral("Tarnix 2"));
    const int gets = device->requests('G').size();
    QTRY_VERIFY_WITH_TIMEOUT(device->requests('G').size() > gets, eventTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(reports.count(), 2);

    // Forgotten, the same answer counts as new.
    manager->removeInformation(QStringLiteral("ORX00017"));
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 3, eventTimeoutMs);
    QCOMPARE(reports.at(2).at(0).value<EnetsInformation>().sn, QStringLiteral("ORX00017"));
    // Rechecks the gaps over the whole run, including the discovers after the changes.
    QVERIFY2(intervalsMissed().isEmpty(), qPrintable(intervalsMissed()));
}

void TestEnetsManager::defaultHardwareAddressIsIgnored()
{
    // This address counts as the default one: the device answers discovers but is never reported.
    FakeEnetsDevice* device = addDevice(QStringLiteral("02:4f:52:00:02:00"), QStringLiteral("ORX00099"));
    QSignalSpy reports(manager, &EnetsManager::discoveredInformationChanged);
    startManager(1, 1);
    QTRY_VERIFY_WITH_TIMEOUT(device->requests('D').size() >= 2, eventTimeoutMs);
    // No get follows the discover answer, and a get answer (asked for directly) is ignored too.
    QCOMPARE(device->requests('G').size(), 0);
    // Asked for in upper case, the get still goes out; only its answer is dropped.
    manager->peer()->get(QStringLiteral("02:4F:52:00:02:00"));
    QTRY_COMPARE_WITH_TIMEOUT(device->requests('G').size(), 1, eventTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(reports.count(), 0);
}

void TestEnetsManager::twoDevicesGiveTwoReports()
{
    addDevice(firstMac, QStringLiteral("ORX00017"));
    addDevice(secondMac, QStringLiteral("ORX00018"));
    QSignalSpy reports(manager, &EnetsManager::discoveredInformationChanged);
    startManager(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 2, eventTimeoutMs);
    QStringList serials;
    for (const auto& report : reports)
        serials << report.at(0).value<EnetsInformation>().sn;
    serials.sort();
    QCOMPARE(serials, (QStringList{"ORX00017", "ORX00018"}));
    // Over a second at the one-second interval, so later rounds would have shown any repeat
    // report.
    QTest::qWait(1500);
    QCOMPARE(reports.count(), 2);
}

void TestEnetsManager::sharedSerialWarnsOnce()
{
    LogCapture log("orxlink.enets");
    addDevice(firstMac, QStringLiteral("ORX00017"));
    FakeEnetsDevice* second = addDevice(secondMac, QStringLiteral("ORX00017"));
    startManager(1, 1);
    // Six gets of the second device span several rounds, and the warning must still appear only
    // once.
    QTRY_VERIFY_WITH_TIMEOUT(second->requests('G').size() >= 6, eventTimeoutMs);
    QTest::qWait(200);
    const QStringList warnings = log.warnings().filter(QStringLiteral("same serial number"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains(firstMac.toLower()));
    QVERIFY(warnings.first().contains(secondMac.toLower()));
    QVERIFY(warnings.first().contains(QStringLiteral("ORX00017")));
}

void TestEnetsManager::keptSerialNumbersAreBounded()
{
    LogCapture log("orxlink.enets");
    // With room for two serial numbers, S1 and S2 are kept, while S3 and S4 are dropped under a
    // single warning.
    manager->setInformationLimit(2);
    QSignalSpy reports(manager, &EnetsManager::discoveredInformationChanged);
    EnetsInformation info;
    info.hardwareAddress = firstMac.toLower();
    for (const char* sn : {"S1", "S2", "S3", "S4"}) {
        info.sn = sn;
        // Emitted on the peer directly, and expected to be handled before emit returns, since
        // counts are checked at once.
        emit manager->peer()->getResponseReceived(info);
    }
    QCOMPARE(reports.count(), 2);
    QVERIFY(!manager->information(QStringLiteral("S3")));
    QCOMPARE(log.warnings().filter(QStringLiteral("devices at most")).size(), 1);

    // A kept one still reports its changes; a forgotten one makes room.
    info.sn = QStringLiteral("S1");
    info.ipAddress = QStringLiteral("127.0.0.5");
    emit manager->peer()->getResponseReceived(info);
    // A kept serial number still reports a changed answer while at the limit.
    QCOMPARE(reports.count(), 3);
    manager->removeInformation(QStringLiteral("S2"));
    info.sn = QStringLiteral("S3");
    // Removing S2 freed a place, so S3 is now kept and reported.
    emit manager->peer()->getResponseReceived(info);
    QCOMPARE(reports.count(), 4);
}

void TestEnetsManager::applyNetworkConfig_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QByteArray>("apply");
    QTest::addColumn<QString>("outcome");

    const QString mac = firstMac.toLower();
    // Keys go out sorted, one key=value per line, with empty values left out. dhcp "false" and
    // "yes" become off, "TRUE" becomes on, and a non-ASCII location goes out as UTF-8.
    QTest::newRow("usual") << QVariantMap{{"mac", mac},          {"dhcp", "false"},
                                          {"addr1", "10.0.0.5"}, {"mask1", "255.0.0.0"},
                                          {"gateway", ""},       {"location", "K\u00fcche 2"}}
                           << QByteArray("A 02:4f:52:00:00:17 addr1=10.0.0.5\ndhcp=off\nlocation=K\xc3\xbc"
                                         "che 2\nmask1=255.0.0.0")
                           << "applied";
    QTest::newRow("dhcp TRUE") << QVariantMap{{"mac", mac}, {"dhcp", "TRUE"}}
                               << QByteArray("A 02:4f:52:00:00:17 dhcp=on") << "applied";
    QTest::newRow("dhcp yes") << QVariantMap{{"mac", mac}, {"dhcp", "yes"}}
                              << QByteArray("A 02:4f:52:00:00:17 dhcp=off") << "applied";
    QTest::newRow("dhcp empty") << QVariantMap{{"mac", mac}, {"dhcp", ""}, {"syslog_port", "514"}}
                                << QByteArray("A 02:4f:52:00:00:17 syslog_port=514") << "applied";
    // Nothing beyond the hardware address: no request and neither signal.
    QTest::newRow("only the hardware address") << QVariantMap{{"mac", mac}} << QByteArray() << "none";
    QTest::newRow("no hardware address") << QVariantMap{{"dhcp", "true"}} << QByteArray() << "failed";
    // A newline inside a value could add a line of its own, so the whole request is refused.
    QTest::newRow("unsafe value") << QVariantMap{{"mac", mac}, {"location", "a\naddr1=1.2.3.4"}}
                                  << QByteArray() << "failed";
    QTest::newRow("invalid hardware address")
        << QVariantMap{{"mac", "00:11:22:33:44"}, {"dhcp", "true"}} << QByteArray() << "failed";
}

void TestEnetsManager::applyNetworkConfig()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QByteArray, apply);
    QFETCH(QString, outcome);

    FakeEnetsDevice* device = addDevice(firstMac, QStringLiteral("ORX00017"));
    // A one-hour interval keeps scheduled traffic out of the request list checked below.
    startManager(3600, 3600);
    QSignalSpy applied(manager, &EnetsManager::networkConfigApplied);
    QSignalSpy failed(manager, &EnetsManager::networkConfigApplicationFailed);

    // The discovery connectors call through a signal: the manager reports to the sender.
    if (outcome == QLatin1String("failed"))
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Cannot apply network configuration")));
    SettingsSource source;
    connect(&source, &SettingsSource::settingsReady, manager, &EnetsManager::applyNetworkConfig);
    // The manager lives on this thread, so the outcome signal is expected before emit returns.
    emit source.settingsReady(settings);

    if (outcome == QLatin1String("applied")) {
        QCOMPARE(applied.count(), 1);
        QCOMPARE(applied.at(0).at(0).value<QObject*>(), &source);
        QCOMPARE(failed.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(device->requests('G').size(), 1, eventTimeoutMs);
        // The apply request comes first, then the get that follows it.
        QCOMPARE(device->requests(), (QList<QByteArray>{apply, "G 02:4f:52:00:00:17"}));
    } else {
        QCOMPARE(applied.count(), 0);
        QCOMPARE(failed.count(), outcome == QLatin1String("failed") ? 1 : 0);
        if (!failed.isEmpty())
            QCOMPARE(failed.at(0).at(0).value<QObject*>(), &source);
        // A get sent after the call arrives alone: nothing went out before it.
        manager->peer()->get(firstMac.toLower());
        QTRY_COMPARE_WITH_TIMEOUT(device->requests().size(), 1, eventTimeoutMs);
        QCOMPARE(device->requests(), QList<QByteArray>{"G " + firstMac.toLower().toLatin1()});
    }
}

void TestEnetsManager::applyWithoutUsableInterfaceFails()
{
    FakeEnetsDevice* device = addDevice(firstMac, QStringLiteral("ORX00017"));
    startManager(3600, 3600, false);
    QSignalSpy applied(manager, &EnetsManager::networkConfigApplied);
    QSignalSpy failed(manager, &EnetsManager::networkConfigApplicationFailed);
    // Without a usable interface the call warns and fails at once, and nothing is sent.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no network interface is usable")));
    manager->applyNetworkConfig({{"mac", firstMac}, {"dhcp", "true"}});
    QCOMPARE(applied.count(), 0);
    QCOMPARE(failed.count(), 1);
    QTest::qWait(300);
    QCOMPARE(device->requests(), QList<QByteArray>());
}

QTEST_GUILESS_MAIN(TestEnetsManager)
#include "tst_enetsmanager.moc"
