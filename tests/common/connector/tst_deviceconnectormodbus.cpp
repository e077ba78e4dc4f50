/*
 * Runs the Modbus connector against a FakeModbusSlave on loopback. Each test gets a fresh slave
 * whose port reaches the connector through ORXMODBUSPORT, and a device built from fixed discovery
 * values. The test then waits until the device holds mapped values read from the slave.
 * Transactions are written into the device's tree, and followTransactions keeps the root state in
 * step with its parts, so a test can wait on the root state alone. Results are checked on two
 * sides: the device's values, transaction states and messages, and the slave's record of requests,
 * where Modbus function code 16 (Write Multiple Registers) marks a write.
 */
#include <QtTest>

#include <cstring>

#include "connector/deviceconnectormodbus.h"
#include "device/abstractdeviceconnector.h"
#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicekeys.h"
#include "device/devicemanager.h"
#include "device/mappinghelper.h"
#include "enets/devicecreator.h"
#include "enets/enetsinformation.h"
#include "enets/enetsmanager.h"
#include "enets/enetspeer.h"
#include "fakeenetsdevice.h"
#include "loopbackdiscovery.h"
#include "fakemodbusslave.h"
#include "receivewaits.h"
#include "simulateddevice.h"
#include "storage/unqlitestorage.h"
#include "treefixtures.h"

// The Modbus connector with real devices and stores against fake slaves on loopback. A test
// object stands for the main object: it recomputes each device's overall transaction state on
// every change of its transaction tree and writes new transactions as the cloud side does.
namespace {
// Used by the slave's properties, the discovery information and the fake ENETS device, so the
// device made from discovery matches the slave the connector reads.
const QString serial = QStringLiteral("ORX00017");
// Serves as the fake ENETS device's reply address and the discovery peer's broadcast address, so
// both sides of discovery stay on loopback.
const QHostAddress loopbackBroadcast = LoopbackDiscovery::broadcastAddress();
constexpr quint16 setLRegister = 4040; // ComprPressure_SetL, property 2020
constexpr quint16 setHRegister = 4042; // ComprPressure_SetH, property 2021
// A plain set-point transaction must never write this register; a confirmed alarm writes it once,
// with two zero registers.
constexpr quint16 alarmActionRegister = 8004;
// Bound of every wait for the device, the slave or the registry: it ends with the event, so it is
// long enough for a stalled machine.
constexpr int eventTimeout = 60000;
// The product's first reconnect step, before the test shortens the steps.
int defaultFirstStepMs = 0;

// Shared by init and by lostSlaveIsRetried's replacement slave, so a slave that comes back offers
// the same property list as the first one.
void addSlaveProperties(FakeModbusSlave& slave)
{
    addSimulatedDeviceProperties(slave, serial);
    slave.addProperty(5005, {QStringLiteral("DEV_TYPE"), QStringLiteral("srrrr"), QStringLiteral("text"),
                             QStringLiteral("21123642")});
}

// Counts only function-code-16 requests whose start address equals the given one, so a write that
// begins elsewhere and covers this register is not counted. The record covers everything since the
// last clearRequestRecord.
int writesAt(const FakeModbusSlave& slave, quint16 address)
{
    int count = 0;
    for (const FakeModbusSlave::Request& request : slave.requestRecord())
        count += request.functionCode == 16 && request.address == address ? 1 : 0;
    return count;
}

// The low 16 bits come from the given register and the high 16 bits from the next one, and the bit
// image is read as an IEEE float. For example, 7.5f is 0x40F00000, so the register at address
// holds 0x0000 and the register at address + 1 holds 0x40F0.
float floatAt(const FakeModbusSlave& slave, quint16 address)
{
    const quint32 image = quint32(slave.registerValue(address)) | quint32(slave.registerValue(address + 1))
                                                                      << 16;
    float value = 0;
    // memcpy copies the bit image without the aliasing breach a pointer cast from quint32 to float
    // would make.
    std::memcpy(&value, &image, sizeof value);
    return value;
}

// Builds the tree a cloud write carries. Each path level becomes children/<level>, ending in a
// transaction with the id, Pending state and value. For example, {"settings", "comprpressure",
// "setl"} gives deviceData.children.settings.children.comprpressure.children.setl.transaction.
QVariantMap cloudTransaction(const QString& id, const QStringList& path, const QVariant& value)
{
    QStringList full{TreeKeyText::DeviceData};
    for (const QString& level : path)
        full << TreeKeyText::Children << level;
    full << TreeKeyText::Transaction;
    QVariantMap tree = MappingHelper::setMap({}, full,
                                             {{TreeKeyText::Id, id},
                                              {TreeKeyText::State, TransactionStateText::Pending},
                                              {TreeKeyText::Value, value}});
    // The root transaction shares the part's id but carries no value; endToEnd and
    // secondTransactionWhileWriting read that id and state at the root.
    return MappingHelper::setMap(
        tree, QStringList{TreeKeyText::DeviceData, TreeKeyText::Transaction},
        {{TreeKeyText::Id, id}, {TreeKeyText::State, TransactionStateText::Pending}});
}

// The transaction of one property under the properties branch, named by its device name such as
// ComprPressure_SetL. cloudTransaction paths like settings/comprpressure/setl reach the same write
// through mapped names.
QStringList propertyTransaction(const QString& name)
{
    return {
        TreeKeyText::DeviceData, TreeKeyText::Children, TreeKeyText::Properties, TreeKeyText::Children, name,
        TreeKeyText::Transaction};
}

} // namespace

class TestDeviceConnectorModbus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endToEnd();
    void transactionOutcomes_data();
    void transactionOutcomes();
    void secondTransactionWhileWriting_data();
    void secondTransactionWhileWriting();
    void alarmConfirmation_data();
    void alarmConfirmation();
    void lostSlaveIsRetried();
    void refusedWalkKeepsTheStoredTree();
    void writerFollowsFastStateChanges();
    void disconnectEndsTheConnection();
    void destructionIsPrompt();

private:
    // A started device with the discovery values of the slave's device.
    Device* createDevice();
    // The device gets its connectors and is waited for until its values are mapped.
    bool connectDevice(Device* device);
    // Stands for the main object: the overall state on every transaction change.
    void followTransactions(Device* device);
    // Writes a new transaction as the main object does: every earlier part reset.
    void startTransaction(Device* device, const QVariantMap& data);
    // Blocks on the device's asynchronous readTransaction by spinning the event loop. After
    // eventTimeout it logs a warning and returns an empty map, so the caller's comparison fails
    // instead of hanging.
    QVariantMap transactions(Device* device);
    // path is the dotted form used by readValue, e.g. "settings.comprpressure.setl"; an unanswered
    // read gives an invalid QVariant.
    QVariant value(Device* device, const QString& path);
    // Empty when the tree has no root transaction or the read timed out.
    QString rootState(Device* device);
    // Whatever message the device's readMessages callback hands over, waited for like the reads
    // above.
    QVariantMap newestMessage(Device* device);
    // Has the reader read the named properties on every pass.
    void readOnEveryPass(Device* device, const QStringList& names);

    // Can be deleted in the middle of a test (lostSlaveIsRetried, writerFollowsFastStateChanges),
    // so it may be null by cleanup.
    FakeModbusSlave* slave = nullptr;
    // Owns every connector it creates; deleting it also ends them.
    DeviceConnectionManager* connections = nullptr;
    // Devices this test owns and deletes in cleanup. endToEnd's device belongs to its registry and
    // is never added here.
    QList<Device*> devices;
    // Only Modbus connectors handed out by connections. These pointers are not owned and become
    // dangling once connections is deleted.
    QList<AbstractDeviceConnector*> connectors;
};

// Runs once for the whole binary, so the shortened back-off and the log filter hold for every test
// below.
void TestDeviceConnectorModbus::initTestCase()
{
    // The spies on DeviceCreator::created need it before any registry has registered it.
    qRegisterMetaType<Device*>("Device*");
    QLoggingCategory::setFilterRules(QStringLiteral(
        "*.debug=false\norxlink.modbus.connector.debug=true\norxlink.networkhelper.debug=true"));
    // Must be read before the next line replaces the steps, because lostSlaveIsRetried measures
    // against the product default; the parts test expects that first step to be 10000 ms.
    defaultFirstStepMs = DeviceConnectorModbus::reconnectInterval(0);
    // The 300 ms step lets reconnects in lostSlaveIsRetried and refusedWalkKeepsTheStoredTree come
    // far inside eventTimeout.
    DeviceConnectorModbus::setReconnectIntervals({300});
}

void TestDeviceConnectorModbus::init()
{
    slave = new FakeModbusSlave;
    addSlaveProperties(*slave);
    QVERIFY(slave->start());
    // The slave must be started first, since its port is only known afterwards. The variable has
    // to be set before any connector is made, because the connector takes its port from it.
    qputenv("ORXMODBUSPORT", QByteArray::number(slave->port()));
    connections = new DeviceConnectionManager;
}

// The order matters. Connections and their connectors go first, so no connector touches a device
// or slave that is already gone. The devices go next, and the slave last.
void TestDeviceConnectorModbus::cleanup()
{
    delete connections; // its connectors go with it
    connections = nullptr;
    connectors.clear();
    qDeleteAll(devices);
    devices.clear();
    delete slave;
    slave = nullptr;
}

// DeviceCreator answers through its created signal, so this waits on a spy. It returns nullptr if
// nothing comes within eventTimeout. The device is recorded for cleanup.
Device* TestDeviceConnectorModbus::createDevice()
{
    EnetsInformation info;
    info.hardwareAddress = QStringLiteral("02:4F:52:00:00:17");
    info.ipAddress = QStringLiteral("127.0.0.1");
    info.sn = serial;
    info.ref = QStringLiteral("7730-18");
    info.name = QStringLiteral("Tarnix");
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.create(info);
    if (!created.wait(eventTimeout))
        return nullptr;
    // The Device* argument of the first created emission.
    auto* device = created.at(0).at(0).value<Device*>();
    devices << device;
    return device;
}

// The callback can be given several connectors; only Modbus ones are kept. Returns false if the
// first read never finishes.
bool TestDeviceConnectorModbus::connectDevice(Device* device)
{
    connections->connect(device, [this](AbstractDeviceConnector* connector) {
        if (AbstractDeviceConnector::connectorType(connector) == Types::Modbus)
            connectors << connector;
    });
    // A valid setl value only exists once the connector has read the slave's properties and mapped
    // them, so it marks the end of the first read.
    return QTest::qWaitFor([&] { return value(device, "settings.comprpressure.setl").isValid(); },
                           eventTimeout);
}

// Observes the whole deviceData transaction tree with this test as context. On each change it
// recomputes the overall state with MappingHelper::overallTransactionState.
void TestDeviceConnectorModbus::followTransactions(Device* device)
{
    device->observeTransaction(
        QStringLiteral("deviceData"),
        [device](const QVariantMap& tree) {
            const QString overall = MappingHelper::overallTransactionState(tree);
            const QVariantMap root = MappingHelper::getMap(tree, QStringList{"deviceData", "transaction"});
            // Writing only on a difference stops the loop: the write changes the tree, the
            // observer runs again, finds root and overall equal and writes nothing.
            if (root.value(TreeKeyText::State).toString() != overall)
                device->writeTransaction(
                    {{"deviceData", QVariantMap{{"transaction", QVariantMap{{"state", overall}}}}}}, device,
                    [] {});
        },
        this);
}

// Without the reset, an earlier part's Confirmed state would still count in the new overall state.
// In the "other property" row of secondTransactionWhileWriting, setl's state reads empty after the
// second transaction.
void TestDeviceConnectorModbus::startTransaction(Device* device, const QVariantMap& data)
{
    // Explicit nulls rather than missing keys, so the written tree clears the old id, state and
    // value instead of leaving them.
    const QVariantMap reset{{TreeKeyText::State, QVariant::fromValue(nullptr)},
                            {TreeKeyText::Value, QVariant::fromValue(nullptr)},
                            {TreeKeyText::Id, QVariant::fromValue(nullptr)}};
    const QVariantMap current = transactions(device);
    device->writeTransaction(
        MappingHelper::mergeMaps(MappingHelper::setAllMatching(current, TreeKeyText::Transaction, reset, {}),
                                 data),
        device, [] {});
}

// Writes interval 0 into deviceData.children.properties.children.<name>.config for each name.
void TestDeviceConnectorModbus::readOnEveryPass(Device* device, const QStringList& names)
{
    QVariantMap children;
    for (const QString& name : names)
        children.insert(name, QVariantMap{{"config", QVariantMap{{"interval", 0}}}});
    device->writeConfig(
        {{"deviceData",
          QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}},
        device, [] {});
}

// The answer comes through a callback on the device's side; the local flag and result are read
// only after qWaitFor sees done.
QVariantMap TestDeviceConnectorModbus::transactions(Device* device)
{
    QObject context; // an answer after the wait goes with it
    QVariantMap result;
    bool done = false;
    device->readTransaction(&context, [&](const QVariantMap& tree) {
        result = tree;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, eventTimeout))
        qWarning("no answer from the device");
    return result;
}

// Same wait pattern as transactions; on a timeout the invalid QVariant makes the caller's check
// fail.
QVariant TestDeviceConnectorModbus::value(Device* device, const QString& path)
{
    QObject context; // an answer after the wait goes with it
    QVariant result;
    bool done = false;
    device->readValue(path, &context, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, eventTimeout))
        qWarning("no answer from the device");
    return result;
}

// Returns the state string of deviceData.transaction, or an empty string if it is missing or
// unread.
QString TestDeviceConnectorModbus::rootState(Device* device)
{
    return MappingHelper::getMap(transactions(device), QStringList{"deviceData", "transaction"})
        .value(TreeKeyText::State)
        .toString();
}

// Waits like transactions; an empty map on timeout makes value("code") compare as empty.
QVariantMap TestDeviceConnectorModbus::newestMessage(Device* device)
{
    QObject context; // an answer after the wait goes with it
    QVariantMap result;
    bool done = false;
    device->readMessages(&context, [&](const QVariantMap& message) {
        result = message;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, eventTimeout))
        qWarning("no answer from the device");
    return result;
}

// Covers the chain from discovery to a confirmed write in one test: ENETS discovery on loopback,
// device creation, registry listing, connection, and a cloud set-point change.
void TestDeviceConnectorModbus::endToEnd()
{
    // Discovery finds the slave's device on loopback, the creator makes it, the registry lists it.
    const auto [requestPort, responsePort] = LoopbackDiscovery::freePorts();
    QVERIFY(requestPort && responsePort);
    qputenv("ORXENETSREQUESTPORT", QByteArray::number(requestPort));
    qputenv("ORXENETSRESPONSEPORT", QByteArray::number(responsePort));
    FakeEnetsDevice enetsDevice;
    enetsDevice.setHardwareAddress(QStringLiteral("02:4F:52:00:00:17"));
    enetsDevice.setIpAddress(QStringLiteral("127.0.0.1"));
    enetsDevice.setValue(QStringLiteral("PCB_SN"), serial);
    enetsDevice.setReplyAddress(loopbackBroadcast);
    QVERIFY(enetsDevice.start(requestPort, responsePort));

    EnetsManager enets;
    enets.peer()->setBroadcastAddress(loopbackBroadcast);
    enets.peer()->setInterfaceList({LoopbackDiscovery::interface()});
    QSignalSpy discovered(&enets, &EnetsManager::discoveredInformationChanged);
    enets.startDetection(1, 1);
    QTRY_VERIFY_WITH_TIMEOUT(discovered.count() > 0, eventTimeout);
    // The first discoveredInformationChanged emission carries the information the device is built
    // from.
    const auto info = discovered.at(0).at(0).value<EnetsInformation>();
    QCOMPARE(info.ipAddress, QStringLiteral("127.0.0.1"));
    QCOMPARE(info.sn, serial);

    // A fresh UUID in the store name keeps each run from finding devices stored by an earlier one.
    UnqliteStorage store(QStringLiteral("devices-%1").arg(QUuid::createUuid().toString(QUuid::Id128)));
    DeviceManager registry(nullptr, &store);
    QSignalSpy registryReady(&registry, &DeviceManager::initialized);
    store.start();
    registry.start();
    // The registry must report initialized before devices are added to it.
    QTRY_VERIFY_WITH_TIMEOUT(registryReady.count() > 0, eventTimeout);
    QSignalSpy added(&registry, &DeviceManager::deviceAdded);
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.create(info);
    QVERIFY(created.wait(eventTimeout));
    auto* device = created.at(0).at(0).value<Device*>();
    registry.addDevice(device); // the registry owns it from here
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
    QCOMPARE(added.at(0).at(0).value<Device*>(), device);
    QObject context;
    // release/acquire ordering lets the polling loop see a fully written pointer, even if the
    // callback runs on another thread.
    QAtomicPointer<Device> listed;
    registry.getBySn(serial, &context, [&](Device* found) { listed.storeRelease(found); });
    QTRY_VERIFY_WITH_TIMEOUT(listed.loadAcquire(), eventTimeout);
    QCOMPARE(listed.loadAcquire()->uuid(), device->uuid());

    // Started before the connection so the root state is kept up from the first transaction on.
    followTransactions(device);
    QVERIFY(connectDevice(device));
    QCOMPARE(connectors.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "dashboard.connector.isConnected"), QVariant(true), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Green"),
                              eventTimeout);
    QCOMPARE(value(device, "info.sn").toString(), serial);
    QCOMPARE(value(device, "settings.comprpressure.setl").toDouble(), 6.0);
    QVERIFY(value(device, "dashboard.connector.connectedAt").toDateTime().isValid());
    // lastValueReceivedAt is milliseconds since the epoch; it must lie within 10 s of now.
    const qint64 last = value(device, "dashboard.connector.lastValueReceivedAt").toLongLong();
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - last) < 10000);

    // A cloud change of the low set point reaches the device once and is confirmed.
    slave->clearRequestRecord();
    startTransaction(device, cloudTransaction("tx-1", {"settings", "comprpressure", "setl"}, 7.5));
    QTRY_COMPARE_WITH_TIMEOUT(rootState(device), QStringLiteral("Confirmed"), eventTimeout);
    const QVariantMap tree = transactions(device);
    QCOMPARE(MappingHelper::getMap(tree, QStringList{"deviceData", "children", "settings", "children",
                                                     "comprpressure", "children", "setl", "transaction"})
                 .value("state")
                 .toString(),
             QStringLiteral("Confirmed"));
    // Exactly one write at the low set point, holding the float 7.5; the read-back then shows 7.5
    // on the device.
    QCOMPARE(writesAt(*slave, setLRegister), 1);
    QCOMPARE(floatAt(*slave, setLRegister), 7.5f);
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "settings.comprpressure.setl").toDouble(), 7.5, eventTimeout);
    QCOMPARE(writesAt(*slave, alarmActionRegister), 0);

    // After this, cleanup's delete sees nullptr, and qDeleteAll skips the device because it is not
    // in devices.
    delete connections; // before the registry deletes the device
    connections = nullptr;
}

// Each row is one cloud transaction with the state it must end in, both at the root and at the
// property's own transaction, and the total count of writes. "kept value" expects one write ending
// in ConfirmationFailed. "read-only property" expects no write at all and Failed.
void TestDeviceConnectorModbus::transactionOutcomes_data()
{
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<bool>("keepsValue");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("writes");
    QTest::newRow("kept value") << cloudTransaction("tx-k", {"settings", "comprpressure", "setl"}, 7.0)
                                << true << "ComprPressure_SetL"
                                << "ConfirmationFailed" << 1;
    QTest::newRow("read-only property")
        << cloudTransaction("tx-r", {"properties", "Humidity_SetH"}, 30) << false << "Humidity_SetH"
        << "Failed" << 0;
}

void TestDeviceConnectorModbus::transactionOutcomes()
{
    QFETCH(QVariantMap, data);
    QFETCH(bool, keepsValue);
    QFETCH(QString, property);
    QFETCH(QString, state);
    QFETCH(int, writes);
    // Re-adds property 2020 with a trailing true field before the device connects, so the first
    // property read already sees it.
    if (keepsValue)
        slave->addProperty(2020, {QStringLiteral("ComprPressure_SetL"), QStringLiteral("fwwwr3.1"),
                                  QStringLiteral("eep"), 6.0f, true});
    Device* device = createDevice();
    QVERIFY(device);
    followTransactions(device);
    QVERIFY(connectDevice(device));
    slave->clearRequestRecord();
    startTransaction(device, data);
    QTRY_COMPARE_WITH_TIMEOUT(rootState(device), state, eventTimeout);
    QCOMPARE(
        MappingHelper::getMap(transactions(device), propertyTransaction(property)).value("state").toString(),
        state);
    // Counts function-code-16 requests at every address, so a stray write anywhere fails the row.
    int allWrites = 0;
    for (const FakeModbusSlave::Request& request : slave->requestRecord())
        allWrites += request.functionCode == 16 ? 1 : 0;
    QCOMPARE(allWrites, writes);
}

// The first transaction always writes setl = 7.0. "other property" then writes seth = 9.0: one
// write each, and setl's state is empty after the reset. "same property" rewrites setl to 9.0: two
// setl writes, no seth write, and seth keeps the slave's 8.0.
void TestDeviceConnectorModbus::secondTransactionWhileWriting_data()
{
    QTest::addColumn<QStringList>("secondPath");
    QTest::addColumn<int>("setLWrites");
    QTest::addColumn<int>("setHWrites");
    QTest::addColumn<float>("setL");
    QTest::addColumn<float>("setH");
    QTest::addColumn<QString>("setLState");
    QTest::newRow("other property") << QStringList{"settings", "comprpressure", "seth"} << 1 << 1 << 7.0f
                                    << 9.0f << QString();
    QTest::newRow("same property") << QStringList{"settings", "comprpressure", "setl"} << 2 << 0 << 9.0f
                                   << 8.0f << "Confirmed";
}

void TestDeviceConnectorModbus::secondTransactionWhileWriting()
{
    QFETCH(QStringList, secondPath);
    QFETCH(int, setLWrites);
    QFETCH(int, setHWrites);
    QFETCH(float, setL);
    QFETCH(float, setH);
    QFETCH(QString, setLState);
    Device* device = createDevice();
    QVERIFY(device);
    followTransactions(device);
    QVERIFY(connectDevice(device));
    slave->clearRequestRecord();
    // Each write answer is delayed 700 ms, so the first write is still unanswered when the second
    // transaction arrives.
    slave->setWriteReplyDelay(700);

    startTransaction(device, cloudTransaction("tx-1", {"settings", "comprpressure", "setl"}, 7.0));
    QTRY_COMPARE_WITH_TIMEOUT(writesAt(*slave, setLRegister), 1, eventTimeout);
    // The first write is still unanswered when the next transaction replaces it.
    startTransaction(device, cloudTransaction("tx-2", secondPath, 9.0));
    QTRY_COMPARE_WITH_TIMEOUT(rootState(device), QStringLiteral("Confirmed"), eventTimeout);
    QCOMPARE(MappingHelper::getMap(transactions(device), QStringList{"deviceData", "transaction"})
                 .value("id")
                 .toString(),
             QStringLiteral("tx-2"));
    // The late report of the first write changed nothing of the second transaction.
    QTest::qWait(1500);
    // The 1500 ms wait above outlasts the 700 ms reply delay, so the first write's late answer has
    // arrived by now.
    QCOMPARE(rootState(device), QStringLiteral("Confirmed"));
    QCOMPARE(MappingHelper::getMap(transactions(device), propertyTransaction("ComprPressure_SetL"))
                 .value("state")
                 .toString(),
             setLState);
    QCOMPARE(writesAt(*slave, setLRegister), setLWrites);
    QCOMPARE(writesAt(*slave, setHRegister), setHWrites);
    QCOMPARE(floatAt(*slave, setLRegister), setL);
    QCOMPARE(floatAt(*slave, setHRegister), setH);
}

// "newest" confirms with the id of the latest message, "older" with the earlier one, and "" sends
// no id. Only a newest-id confirmation writes the alarm action. The handler row writes it, yet
// ends in ConfirmationFailed overall.
void TestDeviceConnectorModbus::alarmConfirmation_data()
{
    QTest::addColumn<QString>("confirmed"); // "newest", "older" or "" (no id)
    // "Alarm_Action" of storage class "handler": the alarm must read back cleared.
    QTest::addColumn<bool>("handler");
    QTest::addColumn<QString>("messagesState");
    QTest::addColumn<QString>("overall");
    QTest::newRow("newest message") << "newest" << false << "Confirmed"
                                    << "Confirmed";
    QTest::newRow("older message") << "older" << false << "Failed"
                                   << "Failed";
    QTest::newRow("no id") << "" << false << "Failed"
                           << "Failed";
    QTest::newRow("alarm that does not clear") << "newest" << true << "Confirmed"
                                               << "ConfirmationFailed";
}

void TestDeviceConnectorModbus::alarmConfirmation()
{
    QFETCH(QString, confirmed);
    QFETCH(bool, handler);
    QFETCH(QString, messagesState);
    QFETCH(QString, overall);
    // Rows whose messages transaction fails expect no write at the alarm action register; all
    // others expect exactly one.
    const int writes = messagesState == QLatin1String("Failed") ? 0 : 1;
    const FakeModbusSlave::Property alarmAction{QStringLiteral("Alarm_Action"), QStringLiteral("dx___"),
                                                handler ? QStringLiteral("handler") : QStringLiteral("ram"),
                                                1};
    // Its storage class is read with the property list.
    slave->addProperty(4002, alarmAction);
    Device* device = createDevice();
    QVERIFY(device);
    followTransactions(device);
    QVERIFY(connectDevice(device));
    // Without this, a raised alarm would only be read at the property's own interval, and the
    // waits below could run long.
    readOnEveryPass(device, {"Alarm"});

    // Rewrites the signature at 1001 and the text at 4004; a signature of 0x1234 shows up as the
    // message code "0x1234".
    const auto raise = [this](int signature, const QString& text) {
        slave->addProperty(1001, {QStringLiteral("Alarm_Signature"), QStringLiteral("xrrrr"),
                                  QStringLiteral("ram"), signature});
        slave->addProperty(
            4004, {QStringLiteral("Alarm_Msg"), QStringLiteral("srrrr"), QStringLiteral("handler"), text});
    };
    slave->addProperty(1000, {QStringLiteral("Alarm"), QStringLiteral("drr__"), QStringLiteral("ram"), 3});
    raise(0x1234, QStringLiteral("Pressure low"));
    QTRY_COMPARE_WITH_TIMEOUT(newestMessage(device).value("code").toString(), QStringLiteral("0x1234"),
                              eventTimeout);
    // The earlier message's id, kept for the "older" row; it must differ from the next one.
    const QString olderId = newestMessage(device).value("id").toString();
    QCOMPARE(newestMessage(device).value("level").toString(), QStringLiteral("Error"));
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Red"),
                              eventTimeout);
    raise(0x5678, QStringLiteral("Pressure high"));
    QTRY_COMPARE_WITH_TIMEOUT(newestMessage(device).value("code").toString(), QStringLiteral("0x5678"),
                              eventTimeout);
    const QString newestId = newestMessage(device).value("id").toString();
    QVERIFY(!newestId.isEmpty() && newestId != olderId);

    // The id is set only for the "newest" and "older" rows.
    QVariantMap message{{"tConf", "1700000000000"}};
    if (confirmed == QLatin1String("newest"))
        message.insert("id", newestId);
    else if (confirmed == QLatin1String("older"))
        message.insert("id", olderId);
    // The messages transaction's value is a list holding one {message: …} map.
    QVariantMap data =
        cloudTransaction("tx-m", {"messages"}, QVariantList{QVariantMap{{"message", message}}});
    // Created before the transaction so every "confirm alarm state:  true" line is caught; their
    // count must equal the writes.
    LogCapture log("orxlink.modbus.connector");
    slave->clearRequestRecord();
    startTransaction(device, data);
    const QStringList messagesTransaction{"deviceData", "children", "messages", "transaction"};
    const auto stateOfMessages = [&] {
        return MappingHelper::getMap(transactions(device), messagesTransaction).value("state").toString();
    };
    // The alarm reads back 3 after the write: a handler's read-back fails the whole transaction.
    QTRY_COMPARE_WITH_TIMEOUT(stateOfMessages(), messagesState, eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(rootState(device), overall, eventTimeout);
    QCOMPARE(writesAt(*slave, alarmActionRegister), writes);
    // Every write to the alarm action register must carry two zero registers.
    for (const FakeModbusSlave::Request& request : slave->requestRecord()) {
        if (request.functionCode == 16 && request.address == alarmActionRegister)
            QCOMPARE(request.values, (QVector<quint16>{0, 0}));
    }
    QCOMPARE(log.messages().filter(QStringLiteral("confirm alarm state:  true")).size(), writes);
}

void TestDeviceConnectorModbus::lostSlaveIsRetried()
{
    Device* device = createDevice();
    QVERIFY(device);
    QVERIFY(connectDevice(device));
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Green"),
                              eventTimeout);
    // The port is kept so the new slave listens where ORXMODBUSPORT already points.
    const quint16 port = slave->port();
    delete slave;
    slave = nullptr;
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "dashboard.connector.isConnected"), QVariant(false),
                              eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Gray"),
                              eventTimeout);

    // The shortened back-off brings the connector back once the slave is there again: well
    // before half the first default step, which an ignored setting would wait for.
    slave = new FakeModbusSlave;
    addSlaveProperties(*slave);
    QElapsedTimer sinceStart;
    sinceStart.start();
    QVERIFY(slave->start(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "dashboard.connector.isConnected"), QVariant(true), eventTimeout);
    const qint64 elapsed = sinceStart.elapsed();
    // Far below half the default first step, only the shortened 300 ms back-off can explain the
    // reconnect.
    QVERIFY2(elapsed < defaultFirstStepMs / 2,
             qPrintable(QStringLiteral("connected %1 ms after the slave came back").arg(elapsed)));
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Green"),
                              eventTimeout);
}

// A reconnect that fails to read the property list must not count as connected, and it must leave
// the earlier mapped values in place.
void TestDeviceConnectorModbus::refusedWalkKeepsTheStoredTree()
{
    Device* device = createDevice();
    QVERIFY(device);
    QVERIFY(connectDevice(device));
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "info.deviceState").toString(), QStringLiteral("Green"),
                              eventTimeout);
    auto* connector = qobject_cast<DeviceConnectorModbus*>(connectors.first());
    QVERIFY(connector);
    QSignalSpy initialReads(connector, &DeviceConnectorModbus::initialReadCompleted);
    QSignalSpy states(connector, &AbstractDeviceConnector::connectionStateChanged);

    // A new firmware whose property list cannot be walked: the reconnect finds nothing listed.
    slave->addProperty(5006, {QStringLiteral("version"), QStringLiteral("srrrr"), QStringLiteral("text"),
                              QStringLiteral("0.1")});
    // Writes to register 8000 are refused from now on; closeConnections then forces a reconnect.
    slave->setRefusedWriteRegister(8000);
    slave->clearRequestRecord();
    slave->closeConnections();
    // A failed fetch, retried with the back-off; the tree of the last good read stays.
    QTRY_VERIFY_WITH_TIMEOUT(writesAt(*slave, 8000) >= 2, eventTimeout);
    QList<int> seen;
    // The first argument of each connectionStateChanged emission is the new state as an int.
    for (const QList<QVariant>& change : qAsConst(states))
        seen.append(change.at(0).toInt());
    QVERIFY(seen.contains(Types::ConnectionError));
    QVERIFY(!seen.contains(Types::Connected));
    QCOMPARE(value(device, "dashboard.connector.isConnected"), QVariant(false));
    // No initialReadCompleted since the spy was made, and setl still holds 6.0 from the first
    // read.
    QCOMPARE(initialReads.size(), 0);
    QCOMPARE(value(device, "settings.comprpressure.setl").toDouble(), 6.0);
}

// Stands in for the reader: a connector whose state changes come in quick succession.
class StateDriver : public DeviceConnectorModbus
{
public:
    using DeviceConnectorModbus::setConnectionState;
};

// Uses the subclass to call setConnectionState directly: Connected followed at once by
// ConnectionError. The device must end as not connected, but keep a connectedAt from the brief
// Connected.
void TestDeviceConnectorModbus::writerFollowsFastStateChanges()
{
    // With no slave the connector's own attempts fail, so only the two calls below ever set
    // Connected.
    delete slave; // retries fail: the states below are the only Connected one
    slave = nullptr;
    Device* device = createDevice();
    QVERIFY(device);
    StateDriver connector;
    AbstractDeviceConnector::setDevice(&connector, device);
    QSignalSpy initialized(&connector, &AbstractDeviceConnector::initialized);
    // Only initialize is called; without connectDevice the connector itself never connects.
    connector.initialize();
    // Answered on this thread from a queued call: it comes inside the wait.
    QVERIFY(initialized.wait(eventTimeout));
    connector.setConnectionState(Types::Connected);
    connector.setConnectionState(Types::ConnectionError);
    // The device's thread takes the reads below after the writes the changes queued.
    QCOMPARE(value(device, "dashboard.connector.isConnected"), QVariant(false));
    QVERIFY(value(device, "dashboard.connector.connectedAt").toDateTime().isValid());
}

// The slave's open connection count shows the socket really closes, and the connector ends as
// Disconnected rather than retrying.
void TestDeviceConnectorModbus::disconnectEndsTheConnection()
{
    Device* device = createDevice();
    QVERIFY(device);
    QVERIFY(connectDevice(device));
    QTRY_COMPARE_WITH_TIMEOUT(slave->openConnectionCount(), 1, eventTimeout);
    slave->clearRequestRecord();
    connections->disconnect(device);
    QTRY_COMPARE_WITH_TIMEOUT(slave->openConnectionCount(), 0, eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(value(device, "dashboard.connector.isConnected"), QVariant(false),
                              eventTimeout);
    // No retry follows a disconnect.
    QTest::qWait(1000);
    // The wait above is longer than the 300 ms back-off step, so a retry would have opened a
    // connection by now.
    QCOMPARE(slave->openConnectionCount(), 0);
    QCOMPARE(connectors.first()->connectionState(), Types::Disconnected);
}

// The connector is built here rather than by the connection manager, so the test owns it and
// deletes it while a read waits on a silent slave.
void TestDeviceConnectorModbus::destructionIsPrompt()
{
    Device* device = createDevice();
    QVERIFY(device);
    auto* connector = new DeviceConnectorModbus;
    AbstractDeviceConnector::setDevice(connector, device);
    connect(connector, &AbstractDeviceConnector::initialized, connector,
            &DeviceConnectorModbus::connectDevice);
    connector->initialize();
    QVERIFY(QTest::qWaitFor([&] { return value(device, "settings.comprpressure.setl").isValid(); },
                            eventTimeout));
    readOnEveryPass(device, {"ComprPressure"});

    // The reader waits on a slave gone silent, and a read-back is due in a second.
    QList<FakeModbusSlave::Fault> silence;
    for (int i = 0; i < 50; ++i)
        silence << FakeModbusSlave::Silence;
    // Taken before the faults are set, so the wait below sees a request sent into the silence.
    const int before = slave->requestCount();
    slave->setFaults(silence);
    QTRY_VERIFY_WITH_TIMEOUT(slave->requestCount() > before, eventTimeout);
    // Root and property are marked Success directly and written without startTransaction's reset;
    // a Success is what the existing comment says leaves a read-back due.
    QVariantMap data = cloudTransaction("tx-d", {"properties", "ComprPressure_SetL"}, 7.0);
    data = MappingHelper::setValue(data, QStringList{"deviceData", "transaction", "state"},
                                   TransactionStateText::Success);
    data = MappingHelper::setValue(data, propertyTransaction("ComprPressure_SetL") << "state",
                                   TransactionStateText::Success);
    device->writeTransaction(data, device, [] {});
    // Gives the device time to pass the Success transaction to the connector before it is deleted.
    QTest::qWait(200);

    {
        ReceiveWaits waits;
        delete connector;
        // The wait on the silent slave ended with the connector, not by its own time.
        QVERIFY(!waits.ranOut());
    }
    QTest::qWait(1500); // nothing fires into the destroyed connector
}

// A GUI-less QCoreApplication supplies the event loop that every wait and queued answer above
// needs.
QTEST_GUILESS_MAIN(TestDeviceConnectorModbus)
#include "tst_deviceconnectormodbus.moc"
