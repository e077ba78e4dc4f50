/*
 * Tests the discovery connector, which turns pending settings transactions on a device into one
 * flat settings map, hands it to the enets manager, and marks transaction parts by the outcome.
 * gatherSettings is checked as a static function on hand-built transaction trees. The other tests
 * start a real Device and connect a DeviceConnectorEnets to it. They then either route the
 * connector's signal through an EnetsManager that talks to a FakeEnetsDevice over loopback UDP, or
 * call confirmTransaction directly. Ports come from two environment variables, which init clears
 * and the outcome test sets per row, and cleanup drops the connector before the device it points
 * at.
 */
#include <functional>
#include <memory>

#include <QtTest>

#include "eventwait.h"
#include "device/device.h"
#include "device/mappinghelper.h"
#include "enets/deviceconnectorenets.h"
#include "enets/deviceconnectorjson.h"
#include "enets/enetsmanager.h"
#include "enets/enetsmetatypes.h"
#include "enets/enetspeer.h"
#include "fakeenetsdevice.h"
#include "loopbackdiscovery.h"
#include "helpers/systemhelper.h"
#include "devicefixtures.h"
#include "treefixtures.h"

namespace {
// Broadcast address on loopback, so the fake device and the manager's peer reach each other
// without a real network.
const QHostAddress loopbackBroadcast = LoopbackDiscovery::broadcastAddress();
// Written to internal.enets.mac by setUpDevice; the tests expect it as the "mac" entry of gathered
// settings and in the apply request text.
const QString mac = QStringLiteral("02:4f:52:00:00:17");
// Path prefixes of transaction parts, joined with a leaf name such as network + "ip" to give the
// paths expected in Outgoing.paths.
const QString network = QStringLiteral("deviceData.children.settings.children.network.children.");
const QString wifi = QStringLiteral("deviceData.children.settings.children.network.children.wifi.children.");
const QString syslog = QStringLiteral("deviceData.children.settings.children.syslog.children.");

// A device tree with the settings the discovery connector looks at and one other parameter.
QVariantMap deviceMeta(const QUuid& uuid)
{
    // Besides the network, wifi and syslog settings, the tree holds settings.limit, a non-network
    // parameter, so a transaction can touch it without it being sent. The node internal.enets.mac
    // is where the device's hardware address is kept.
    QVariantMap meta = treeFromJson("{'deviceData': {'children': {"
                                    "  'settings': {'type': 'GroupDeviceData', 'children': {"
                                    "    'limit': {'type': 'NumberDeviceData'},"
                                    "    'network': {'type': 'GroupDeviceData', 'children': {"
                                    "      'ip': {'type': 'ValueDeviceData'},"
                                    "      'dhcp': {'type': 'ValueDeviceData'},"
                                    "      'netmask': {'type': 'ValueDeviceData'},"
                                    "      'gateway': {'type': 'ValueDeviceData'},"
                                    "      'location': {'type': 'ValueDeviceData'},"
                                    "      'description': {'type': 'ValueDeviceData'},"
                                    "      'mac': {'type': 'ValueDeviceData'},"
                                    "      'wifi': {'type': 'GroupDeviceData', 'children': {"
                                    "        'ip': {'type': 'ValueDeviceData'},"
                                    "        'netmask': {'type': 'ValueDeviceData'}}}}},"
                                    "    'syslog': {'type': 'GroupDeviceData', 'children': {"
                                    "      'addr': {'type': 'ValueDeviceData'},"
                                    "      'port': {'type': 'ValueDeviceData'}}}}},"
                                    "  'internal': {'type': 'DeviceData', 'children': {"
                                    "    'enets': {'type': 'DeviceData', 'children': {"
                                    "      'mac': {'type': 'ValueDeviceData'}}}}}}}}");
    // The tree's id must match the uuid the Device is built with.
    return MappingHelper::setValue(meta, "deviceData.id", uuid.toString());
}

// The transaction tree of the node "settings" with these parts pending (path below "settings").
QVariantMap settingsTree(const QVariantMap& pending, const QVariantMap& other = {})
{
    QVariantMap tree;
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        tree = MappingHelper::setValue(tree, "settings.children." + it.key() + ".transaction",
                                       QVariantMap{{"state", "Pending"}, {"value", it.value()}});
    for (auto it = other.cbegin(); it != other.cend(); ++it)
        tree = MappingHelper::setValue(tree, "settings.children." + it.key() + ".transaction",
                                       QVariantMap{{"state", "Confirmed"}, {"value", it.value()}});
    return tree;
}

QVariantMap readTransactions(Device& device)
{
    // readTree waits for the asynchronous callback and returns the map it delivered.
    return readTree([&device](QObject* c, AbstractDevice::MapCallback cb) { device.readTransaction(c, cb); });
}

QString stateAt(const QVariantMap& tree, const QString& path)
{
    // Gives an empty string where no transaction exists at the path, so a wait on an expected
    // state keeps retrying instead of passing.
    return MappingHelper::getMap(tree, path + ".transaction").value("state").toString();
}
} // namespace

class TestDeviceConnectorEnets : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void gatherSettings_data();
    void gatherSettings();
    void outcomeMarksTheValuesSent_data();
    void outcomeMarksTheValuesSent();
    void writeBetweenReadAndOutcomeSurvives_data();
    void writeBetweenReadAndOutcomeSurvives();
    void connectionStates();

private:
    // A started device with its hardware address, and a connected discovery connector for it.
    void setUpDevice(bool withMac = true);

    // Owned by the fixture; cleanup resets it after the connector, which holds a pointer to it.
    std::unique_ptr<Device> device;
    std::unique_ptr<DeviceConnectorEnets> connector;
};

void TestDeviceConnectorEnets::initTestCase()
{
    SystemHelper::initConfigurationPath();
    // The spies record the settings by their type's name, which the discovery peer registers.
    registerEnetsMetaTypes();
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=false"));
}

void TestDeviceConnectorEnets::init()
{
    // Cleared so a test that sets no ports does not inherit those an earlier outcome row exported.
    qunsetenv("ORXENETSREQUESTPORT");
    qunsetenv("ORXENETSRESPONSEPORT");
}

void TestDeviceConnectorEnets::cleanup()
{
    // Connector first, so it never outlives the device it was given.
    connector.reset();
    device.reset();
}

void TestDeviceConnectorEnets::setUpDevice(bool withMac)
{
    const QUuid uuid = QUuid::createUuid();
    device = std::make_unique<Device>(uuid, deviceMeta(uuid));
    // QVERIFY here returns only from this helper, which is why callers check
    // QTest::currentTestFailed afterwards.
    QVERIFY(startAndWait(*device));
    if (withMac)
        device->writeValue("internal.enets.mac", mac, nullptr, {});
    connector = std::make_unique<DeviceConnectorEnets>();
    AbstractDeviceConnector::setDevice(connector.get(), device.get());
    connector->connectDevice();
    // The enets connector is expected to report Connected synchronously, right after
    // connectDevice.
    QCOMPARE(connector->connectionState(), Types::Connected);
}

void TestDeviceConnectorEnets::gatherSettings_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QVariantMap>("sent");
    QTest::addColumn<QStringList>("marked");

    // A confirmed ip alone yields no sent values and no marked paths.
    QTest::newRow("nothing pending") << settingsTree({}, {{"network.children.ip", "10.0.0.1"}})
                                     << QVariantMap() << QStringList();
    QTest::newRow("ip") << settingsTree({{"network.children.ip", "10.0.0.7"}})
                        << QVariantMap{{"addr1", "10.0.0.7"}} << QStringList{network + "ip"};
    // Neither key appears in the gathered map, and their paths stay unmarked.
    QTest::newRow("description and mac are never sent")
        << settingsTree(
               {{"network.children.description", "hall"}, {"network.children.mac", "02:00:00:00:00:09"}})
        << QVariantMap() << QStringList();
    // The dhcp text is passed through as given; both paths are marked.
    QTest::newRow("location") << settingsTree({{"network.children.location", "Hall 2"},
                                               {"network.children.dhcp", "true"}})
                              << QVariantMap{{"location", "Hall 2"}, {"dhcp", "true"}}
                              << QStringList{network + "dhcp", network + "location"};
    // The wired netmask is only confirmed, so the pending wifi netmask fills mask1 and only the
    // wifi path is marked.
    QTest::newRow("wifi fallback") << settingsTree(
                                          {{"network.children.wifi.children.netmask", "255.255.0.0"}},
                                          {{"network.children.netmask", "255.0.0.0"}})
                                   << QVariantMap{{"mask1", "255.255.0.0"}} << QStringList{wifi + "netmask"};
    // With both ip values pending, the wired one fills addr1 and only its path is marked, leaving
    // the wifi part pending.
    QTest::newRow("network wins over wifi")
        << settingsTree(
               {{"network.children.ip", "10.0.0.7"}, {"network.children.wifi.children.ip", "10.0.0.8"}})
        << QVariantMap{{"addr1", "10.0.0.7"}} << QStringList{network + "ip"};
    // The integer port 514 comes out as the string "514".
    QTest::newRow("syslog") << settingsTree(
                                   {{"syslog.children.addr", "10.0.0.2"}, {"syslog.children.port", 514}})
                            << QVariantMap{{"syslog", "10.0.0.2"}, {"syslog_port", "514"}}
                            << QStringList{syslog + "addr", syslog + "port"};
    // An empty pending value counts as no value: nothing is sent and nothing is marked.
    QTest::newRow("pending without a value")
        << settingsTree({{"network.children.gateway", ""}}) << QVariantMap() << QStringList();
    // Built by hand because settingsTree always writes "Pending"; a lowercase state must not count
    // as pending.
    QVariantMap lowerCase = MappingHelper::setValue({}, "settings.children.network.children.ip.transaction",
                                                    QVariantMap{{"state", "pending"}, {"value", "10.0.0.7"}});
    QTest::newRow("state compared exactly") << lowerCase << QVariantMap() << QStringList();
}

void TestDeviceConnectorEnets::gatherSettings()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QVariantMap, sent);
    QFETCH(QStringList, marked);

    const DeviceConnectorEnets::Outgoing outgoing = DeviceConnectorEnets::gatherSettings(tree, mac);
    // Every gathered map holds all eight keys, with the hardware address filled and the others
    // empty unless pending; rows list only the differing keys. For "ip" the expected map is this
    // base with addr1 = 10.0.0.7.
    QVariantMap expected{{"mac", mac},     {"addr1", ""}, {"dhcp", ""},   {"gateway", ""},
                         {"location", ""}, {"mask1", ""}, {"syslog", ""}, {"syslog_port", ""}};
    for (auto it = sent.cbegin(); it != sent.cend(); ++it)
        expected.insert(it.key(), it.value());
    QCOMPARE(outgoing.settings, expected);
    // The order of the marked paths is not part of what is checked, so both lists are sorted.
    QStringList paths = outgoing.paths;
    paths.sort();
    marked.sort();
    QCOMPARE(paths, marked);
}

void TestDeviceConnectorEnets::outcomeMarksTheValuesSent_data()
{
    QTest::addColumn<QVariantMap>("parts");
    QTest::addColumn<bool>("withMac");
    QTest::addColumn<QByteArray>("apply");
    QTest::addColumn<QVariantMap>("states");

    // Only the ip goes out, so only the ip is confirmed; the description part keeps its Pending
    // state.
    QTest::newRow("description pending beside ip")
        << QVariantMap{{network + "ip", "127.0.0.9"}, {network + "description", "hall"}} << true
        << QByteArray("A 02:4f:52:00:00:17 addr1=127.0.0.9")
        << QVariantMap{{network + "ip", "Confirmed"}, {network + "description", "Pending"}};
    // Two values go out as newline-separated key=value lines after the "A <mac>" head, and both
    // parts are confirmed.
    QTest::newRow("ip with location")
        << QVariantMap{{network + "ip", "127.0.0.9"}, {network + "location", "Hall 2"}} << true
        << QByteArray("A 02:4f:52:00:00:17 addr1=127.0.0.9\nlocation=Hall 2")
        << QVariantMap{{network + "ip", "Confirmed"}, {network + "location", "Confirmed"}};
    // No request is sent: the sent ip is marked ConfirmationFailed, while the description, never
    // sent, stays Pending.
    QTest::newRow("no hardware address")
        << QVariantMap{{network + "ip", "127.0.0.9"}, {network + "description", "hall"}} << false
        << QByteArray()
        << QVariantMap{{network + "ip", "ConfirmationFailed"}, {network + "description", "Pending"}};
}

void TestDeviceConnectorEnets::outcomeMarksTheValuesSent()
{
    QFETCH(QVariantMap, parts);
    QFETCH(bool, withMac);
    QFETCH(QByteArray, apply);
    QFETCH(QVariantMap, states);

    // Fresh free ports per row, exported before the fake and the manager start, so both use the
    // same pair.
    const auto [requestPort, responsePort] = LoopbackDiscovery::freePorts();
    QVERIFY(requestPort && responsePort);
    qputenv("ORXENETSREQUESTPORT", QByteArray::number(requestPort));
    qputenv("ORXENETSRESPONSEPORT", QByteArray::number(responsePort));

    FakeEnetsDevice fake;
    fake.setHardwareAddress(mac);
    fake.setIpAddress(QStringLiteral("127.0.0.1"));
    fake.setReplyAddress(loopbackBroadcast);
    QVERIFY(fake.start(requestPort, responsePort));

    EnetsManager manager;
    manager.peer()->setBroadcastAddress(loopbackBroadcast);
    manager.peer()->setInterfaceList({LoopbackDiscovery::interface()});
    QSignalSpy peerUp(manager.peer(), &EnetsPeer::connected);
    // An interval of 3600 seconds keeps scheduled discovers apart from the single apply request
    // counted below.
    manager.startDetection(3600, 3600);
    // Waits for the peer's connection first, so an apply request has an interface to go out on.
    QTRY_VERIFY_WITH_TIMEOUT(!peerUp.isEmpty(), eventTimeoutMs);

    setUpDevice(withMac);
    if (QTest::currentTestFailed())
        return;
    // As the main object wires every discovery connector.
    connect(connector.get(), &DeviceConnectorEnets::enetsConfigurationChanged, &manager,
            &EnetsManager::applyNetworkConfig);
    // The manager reports the outcome to the sending connector, which marks its sent parts
    // Confirmed or ConfirmationFailed.
    connect(&manager, &EnetsManager::networkConfigApplied, connector.get(),
            &DeviceConnectorEnets::confirmTransaction);
    connect(&manager, &EnetsManager::networkConfigApplicationFailed, connector.get(),
            &DeviceConnectorEnets::failTransaction);
    QSignalSpy settings(connector.get(), &DeviceConnectorEnets::enetsConfigurationChanged);
    // Either wording may be logged when the hardware address cannot be read.
    if (!withMac)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("could not get mac address|missing the mac address"));

    // The connector observes the device, so this write alone starts gathering, sending and
    // marking.
    device->writeTransaction(pendingTransaction("t1", parts), nullptr, {});

    // True once every listed part holds its expected state in the current transaction tree.
    const auto reached = [&] {
        const QVariantMap tree = readTransactions(*device);
        for (auto it = states.cbegin(); it != states.cend(); ++it) {
            if (stateAt(tree, it.key()) != it.value().toString())
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(reached(), eventTimeoutMs);
    if (withMac) {
        // Exactly one apply request reaches the fake, and its text must match the row.
        QTRY_COMPARE_WITH_TIMEOUT(fake.requests('A').size(), 1, eventTimeoutMs);
        QCOMPARE(fake.requests('A').first(), apply);
    }
    // The marking fires the observation again; nothing more goes out.
    QTest::qWait(300);
    // After the wait the states must not have moved again.
    const QVariantMap tree = readTransactions(*device);
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        QCOMPARE(stateAt(tree, it.key()), it.value().toString());
    QCOMPARE(fake.requests('A').size(), withMac ? 1 : 0);
    // Without a hardware address the connector emits no settings, so the spy stays empty.
    QCOMPARE(settings.isEmpty(), !withMac);
}

void TestDeviceConnectorEnets::writeBetweenReadAndOutcomeSurvives_data()
{
    QTest::addColumn<QString>("laterId");
    QTest::addColumn<QString>("ipState");

    // Another part of the same transaction settles meanwhile: it keeps its state.
    QTest::newRow("same transaction") << "t1"
                                      << "Confirmed";
    // A newer transaction replaces the one sent: its parts are not marked on the old outcome.
    QTest::newRow("newer transaction") << "t2"
                                       << "Pending";
}

void TestDeviceConnectorEnets::writeBetweenReadAndOutcomeSurvives()
{
    QFETCH(QString, laterId);
    QFETCH(QString, ipState);

    setUpDevice();
    QSignalSpy settings(connector.get(), &DeviceConnectorEnets::enetsConfigurationChanged);
    // Transaction t1 touches the ip and the non-network limit; only the ip is expected in the
    // emitted settings.
    device->writeTransaction(pendingTransaction("t1", {{network + "ip", "127.0.0.9"},
                                                       {"deviceData.children.settings.children.limit", 4}}),
                             nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT(settings.count(), 1, eventTimeoutMs);
    QCOMPARE(settings.at(0).at(0).toMap().value("addr1").toString(), QStringLiteral("127.0.0.9"));

    QVariantMap later;
    // Same transaction: only the limit's state changes to Success while the transaction id stays
    // t1, as checked below.
    if (laterId == QLatin1String("t1")) {
        later = MappingHelper::setValue({}, "deviceData.children.settings.children.limit.transaction.state",
                                        "Success");
    } else {
        // Newer transaction: a second pending ip value replaces the one already sent.
        later = pendingTransaction(laterId, {{network + "ip", "127.0.0.10"}});
    }
    device->writeTransaction(later, nullptr, {});

    // An outcome of another connector changes nothing here.
    QObject other;
    // The outcome names the connector that asked, so one naming another object must leave every
    // state as it was.
    connector->confirmTransaction(&other);
    connector->confirmTransaction(connector.get());

    // With t1 the sent ip becomes Confirmed; with t2 the new pending ip must not be marked by the
    // old outcome.
    QTRY_COMPARE_WITH_TIMEOUT(stateAt(readTransactions(*device), network + "ip"), ipState, eventTimeoutMs);
    // Gives a late marking time to show before the final check.
    QTest::qWait(200);
    const QVariantMap tree = readTransactions(*device);
    QCOMPARE(stateAt(tree, network + "ip"), ipState);
    // The root transaction id shows which transaction the tree now holds.
    QCOMPARE(MappingHelper::getMap(tree, "deviceData.transaction").value("id").toString(), laterId);
    if (laterId == QLatin1String("t1")) {
        QCOMPARE(stateAt(tree, "deviceData.children.settings.children.limit"), QStringLiteral("Success"));
    } else {
        // The newer value survives the outcome that belonged to the older one.
        QCOMPARE(MappingHelper::getMap(tree, network + "ip.transaction").value("value").toString(),
                 QStringLiteral("127.0.0.10"));
    }
}

void TestDeviceConnectorEnets::connectionStates()
{
    DeviceConnectorEnets withoutDevice;
    QSignalSpy enetsStates(&withoutDevice, &AbstractDeviceConnector::connectionStateChanged);
    // Without a device the connector warns, emits no state change and stays Disconnected.
    QTest::ignoreMessage(QtWarningMsg, "No device set for connector");
    withoutDevice.connectDevice();
    QCOMPARE(enetsStates.count(), 0);
    QCOMPARE(withoutDevice.connectionState(), Types::Disconnected);

    DeviceConnectorJson json;
    QSignalSpy jsonStates(&json, &AbstractDeviceConnector::connectionStateChanged);
    // The second connect emits nothing, so connect, connect, disconnect give exactly two changes:
    // Connected, then Disconnected.
    json.connectDevice();
    json.connectDevice();
    json.disconnectDevice();
    QCOMPARE(jsonStates.count(), 2);
    QCOMPARE(jsonStates.at(0).at(0).value<Types::DeviceConnectionState>(), Types::Connected);
    QCOMPARE(jsonStates.at(1).at(0).value<Types::DeviceConnectionState>(), Types::Disconnected);
    QCOMPARE(AbstractDeviceConnector::connectorType(&json), int(Types::Json));
    QCOMPARE(AbstractDeviceConnector::connectorType(&withoutDevice), int(Types::Enets));
}

QTEST_GUILESS_MAIN(TestDeviceConnectorEnets)
#include "tst_deviceconnectorenets.moc"
