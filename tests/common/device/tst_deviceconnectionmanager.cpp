/*
 * Tests creating connectors from the registry and setting them up for a device through
 * DeviceConnectionManager, using fake devices and connectors. initTestCase empties the registry,
 * refills it with the fake classes, and restores the original in cleanupTestCase. Each fake
 * connector appends "<type> <event>" to the global events list, and a message handler catches the
 * manager's log lines; init clears both before every test. FakeDevice answers only the "info.ref"
 * value, and the reference it returns decides which connector types the manager creates.
 * connectAndWait turns the asynchronous connect into a call returning the connectors handed to its
 * callback.
 */
#include <algorithm>

#include <QtTest>

#include <QMutex>

#include "device/abstractdevice.h"
#include "device/abstractdeviceconnector.h"
#include "device/abstractdeviceconnector_p.h"
#include "device/deviceconnectionmanager.h"
#include "helpers/contextcallback.h"

namespace {
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Keeps only messages of the connection manager's category, and forwards every message to the
// previous handler so output still appears.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "orxlink.cm") == 0)
        logLines.append(message);
    previousHandler(type, context, message);
}

// A device that answers "info.ref" from a value and keeps its connectors' states.
class FakeDevice : public AbstractDevice
{
    Q_OBJECT
public:
    explicit FakeDevice(const QVariant& ref)
        : m_ref(ref)
        , m_uuid(QUuid::createUuid())
    {}

    QUuid uuid() const override { return m_uuid; }
    void writeConfig(const QVariantMap&, QObject*, DoneCallback) override {}
    void writeMeta(const QVariantMap&, QObject*, DoneCallback) override {}
    void writeValues(const QVariantMap&, QObject*, DoneCallback) override {}
    void writeTransaction(const QVariantMap&, QObject*, DoneCallback) override {}
    void writeValue(const QString&, const QVariant&, QObject*, DoneCallback) override {}
    void readConfig(const QString&, QObject*, MapCallback) override {}
    void readConfig(QObject*, MapCallback) override {}
    void readTransaction(const QString&, QObject*, MapCallback) override {}
    void readTransaction(QObject*, MapCallback) override {}
    void readValue(const QString& path, QObject* context, ValueCallback callback) override
    {
        // Any other path answers an invalid QVariant.
        const QVariant value = path == QLatin1String("info.ref") ? m_ref : QVariant();
        // The answer is posted to the context instead of being called directly, so it arrives
        // through the event loop as a real device's would.
        ContextCallback(context).post([callback, value] { callback(value); });
    }
    // Ignores the date and answers like the plain overload.
    void readValue(const QString& path, QObject* context, ValueCallback callback, const QDateTime&) override
    {
        readValue(path, context, callback);
    }
    void readProperties(const QString&, QObject*, ValueCallback) override {}
    void readMeta(QObject*, MapCallback) override {}
    void readMeta(const QString&, QObject*, MapCallback) override {}
    void readValues(QObject*, MapCallback) override {}
    void readValues(const QString&, QObject*, MapCallback) override {}
    void observeMeta(const QString&, MapCallback, QObject*) override {}
    void observeTransaction(const QString&, MapCallback, QObject*) override {}
    void observeValues(const QString&, MapCallback, QObject*) override {}
    void observeConfig(const QString&, MapCallback, QObject*) override {}
    bool hasConnector(const Types::DeviceConnectorType& type) const override
    {
        // True once any state was reported for the type, whatever that state is.
        return m_states.contains(type);
    }
    bool isDiscovered() const override { return false; }
    void connectionStateChanged(const Types::DeviceConnectorType& type,
                                Types::DeviceConnectionState state) override
    {
        // insert replaces an earlier state of the same type, so the map holds the last one.
        m_states.insert(type, state);
    }
    void confirmMessage(const QVariantMap&, ValueCallback, QObject*) override {}
    void readMessages(QObject*, MapCallback) override {}

    // Public so the tests can check what each connector reported.
    QMap<Types::DeviceConnectorType, Types::DeviceConnectionState> m_states;

private:
    QVariant m_ref;
    QUuid m_uuid;
};

// What the fake connectors saw, in order: "<type> <event>".
QStringList events;
// When false, the Modbus fake skips the base initialize, so its set-up never completes; init
// resets it before each test.
bool modbusInitializes = true;

class FakeConnector : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    void connectDevice() override
    {
        // connectorType(this) gives the registered type number, so the entries read like "0
        // connect"; the tests use 0, 1 and 2 for Enets, Json and Modbus.
        events << QStringLiteral("%1 connect").arg(connectorType(this));
        setConnectionState(Types::Connected);
    }
    void disconnectDevice() override
    {
        events << QStringLiteral("%1 disconnect").arg(connectorType(this));
        setConnectionState(Types::Disconnected);
    }
    void initialize() override
    {
        events << QStringLiteral("%1 initialize").arg(connectorType(this));
        // For Modbus with modbusInitializes false, only the event is recorded and the base
        // initialize is not called.
        if (connectorType(this) != Types::Modbus || modbusInitializes)
            AbstractDeviceConnector::initialize();
    }
    using AbstractDeviceConnector::setConnectionState;

protected:
    explicit FakeConnector(QObject* parent)
        : AbstractDeviceConnector(*new AbstractDeviceConnectorPrivate(this), parent)
    {}
};

class FakeEnetsConnector : public FakeConnector
{
    Q_OBJECT
public:
    // Q_INVOKABLE makes this constructor reachable through the meta-object, which the registry
    // uses to create the class.
    Q_INVOKABLE explicit FakeEnetsConnector(QObject* parent)
        : FakeConnector(parent)
    {}
};

class FakeJsonConnector : public FakeConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit FakeJsonConnector(QObject* parent)
        : FakeConnector(parent)
    {}
};

class FakeModbusConnector : public FakeConnector
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit FakeModbusConnector(QObject* parent)
        : FakeConnector(parent)
    {}
};

// Registered, but without a constructor the registry can call.
class UncreatableConnector : public FakeConnector
{
    Q_OBJECT
public:
    // Without Q_INVOKABLE, the registry cannot construct this class.
    explicit UncreatableConnector(QObject* parent)
        : FakeConnector(parent)
    {}
};

// Sorted so comparisons do not depend on the registry's order.
QList<int> typesOf(const QList<AbstractDeviceConnector*>& connectors)
{
    QList<int> types;
    for (const AbstractDeviceConnector* c : connectors)
        types << AbstractDeviceConnector::connectorType(c);
    std::sort(types.begin(), types.end());
    return types;
}
} // namespace

class TestDeviceConnectionManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void create_data();
    void create();
    void stateIsReportedOnce();
    void destroyedDeviceTurnsNull();

    void connectorsByReference_data();
    void connectorsByReference();
    void funcBeforeInitializeAndConnectAfterInitialized();
    void repeatedConnectCreatesNothing();
    void connectorThatNeverInitializesIsNotListed();
    void jsonDeviceNeverGetsModbus();
    void setUpEndingAfterDisconnectStartsNothing();
    void connectorsGoWithTheirDevice();

private:
    // Runs connect and waits for the reference answer.
    QList<AbstractDeviceConnector*> connectAndWait(DeviceConnectionManager& manager, FakeDevice& device);

    // The registry as found before the test run, put back in cleanupTestCase.
    AbstractDeviceConnector::Registry saved;
};

void TestDeviceConnectionManager::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.cm.debug=true"));
    // Only the fakes, whatever real connector classes the library registers.
    saved = AbstractDeviceConnector::registrySnapshot();
    // Empties the registry so only the fake classes below are created.
    AbstractDeviceConnector::restoreRegistry({});
    // The registrations outlive these local objects: later tests create all three fake types.
    AbstractDeviceConnector::Registration<FakeEnetsConnector> enets(Types::Enets);
    AbstractDeviceConnector::Registration<FakeJsonConnector> json(Types::Json);
    AbstractDeviceConnector::Registration<FakeModbusConnector> modbus(Types::Modbus);
    // A second class for Modbus; the "all three" row still expects exactly one Modbus connector.
    AbstractDeviceConnector::Registration<UncreatableConnector> uncreatable(Types::Modbus);
}

void TestDeviceConnectionManager::cleanupTestCase()
{
    AbstractDeviceConnector::restoreRegistry(saved);
    qInstallMessageHandler(previousHandler);
}

void TestDeviceConnectionManager::init()
{
    logLines.clear();
    events.clear();
    modbusInitializes = true;
}

void TestDeviceConnectionManager::create_data()
{
    QTest::addColumn<QList<int>>("requested");
    QTest::addColumn<QList<int>>("created");
    // Type 3 has no registered class and is skipped; a type requested twice gives one connector.
    QTest::newRow("discovery and a type without class") << QList<int>{0, 3} << QList<int>{0};
    QTest::newRow("none") << QList<int>{} << QList<int>{};
    QTest::newRow("twice") << QList<int>{0, 0} << QList<int>{0};
    QTest::newRow("all three") << QList<int>{2, 1, 0} << QList<int>{0, 1, 2};
    QTest::newRow("only one without class") << QList<int>{3} << QList<int>{};
}

void TestDeviceConnectionManager::create()
{
    QFETCH(QList<int>, requested);
    QFETCH(QList<int>, created);
    // A device whose reference is an empty string; create does not read it.
    FakeDevice device(QString{});
    QObject parent;
    const QList<AbstractDeviceConnector*> connectors =
        AbstractDeviceConnector::create(requested, &device, &parent);
    QCOMPARE(typesOf(connectors), created);
    for (AbstractDeviceConnector* c : connectors) {
        QCOMPARE(c->parent(), &parent);
        QCOMPARE(c->device(), &device);
        // A new connector has the given parent, points at the device and starts Disconnected.
        QCOMPARE(c->connectionState(), Types::Disconnected);
    }
    QObject unregistered;
    // An object that is not a registered connector and a null pointer both give -1.
    QCOMPARE(AbstractDeviceConnector::connectorType(&unregistered), -1);
    QCOMPARE(AbstractDeviceConnector::connectorType(nullptr), -1);
}

void TestDeviceConnectionManager::stateIsReportedOnce()
{
    FakeEnetsConnector connector(nullptr);
    QSignalSpy states(&connector, &AbstractDeviceConnector::connectionStateChanged);
    // The fresh connector already reports Disconnected, so nothing is emitted here; the repeated
    // Connecting is also dropped, so four calls give two signals.
    connector.setConnectionState(Types::Disconnected);
    connector.setConnectionState(Types::Connecting);
    connector.setConnectionState(Types::Connecting);
    connector.setConnectionState(Types::Connected);
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(0).at(0).value<Types::DeviceConnectionState>(), Types::Connecting);
    QCOMPARE(states.at(1).at(0).value<Types::DeviceConnectionState>(), Types::Connected);
}

void TestDeviceConnectionManager::destroyedDeviceTurnsNull()
{
    // On the heap, so it can be deleted while the connectors live on.
    auto* device = new FakeDevice(QString{});
    QObject parent;
    const auto connectors = AbstractDeviceConnector::create({0, 1, 2}, device, &parent);
    QCOMPARE(connectors.size(), 3);
    delete device;
    // After the device is deleted, each connector reports no device instead of the old pointer.
    for (AbstractDeviceConnector* c : connectors)
        QCOMPARE(c->device(), nullptr);
}

QList<AbstractDeviceConnector*> TestDeviceConnectionManager::connectAndWait(DeviceConnectionManager& manager,
                                                                            FakeDevice& device)
{
    QList<AbstractDeviceConnector*> made;
    bool answered = false;
    // The callback collects each connector the manager creates.
    manager.connect(&device, [&](AbstractDeviceConnector* c) { made << c; });
    // The reference answer comes through the event loop; a context posted after it runs later.
    QObject marker;
    // The marker lives in the test thread, and the flag set from it shows that work posted before
    // it has run.
    ContextCallback(&marker).post([&] { answered = true; });
    // qWaitFor processes events for up to 5000 ms; a timeout only warns, and the caller's
    // comparison reports the failure.
    if (!QTest::qWaitFor([&] { return answered; }, 5000))
        qWarning("no answer to the reference read");
    // One more pass lets work queued while the answer was handled, such as initialize and connect,
    // run before returning.
    QCoreApplication::processEvents();
    return made;
}

void TestDeviceConnectionManager::connectorsByReference_data()
{
    QTest::addColumn<QVariant>("ref");
    QTest::addColumn<QList<int>>("created");
    // Each row pairs a reference with the connector types expected; an empty string and a missing
    // reference get the same pair as "2110300061".
    QTest::newRow("virtual device") << QVariant("2110300060") << QList<int>{};
    QTest::newRow("last digit differs") << QVariant("2110300061") << QList<int>{0, 2};
    QTest::newRow("6046") << QVariant("6046001234") << QList<int>{0, 1};
    QTest::newRow("6022") << QVariant("6022001234") << QList<int>{0};
    QTest::newRow("empty") << QVariant("") << QList<int>{0, 2};
    QTest::newRow("no reference") << QVariant() << QList<int>{0, 2};
}

void TestDeviceConnectionManager::connectorsByReference()
{
    QFETCH(QVariant, ref);
    QFETCH(QList<int>, created);
    DeviceConnectionManager manager;
    FakeDevice device(ref);
    const auto made = connectAndWait(manager, device);
    QCOMPARE(typesOf(made), created);
    // Every created connector initialised, connected and reported its state to the device.
    QCOMPARE(device.m_states.size(), created.size());
    for (int type : created)
        QCOMPARE(device.m_states.value(static_cast<Types::DeviceConnectorType>(type)), Types::Connected);
    // When nothing is created, the manager logs nothing.
    if (created.isEmpty())
        QCOMPARE(logLines, QStringList());
}

void TestDeviceConnectionManager::funcBeforeInitializeAndConnectAfterInitialized()
{
    DeviceConnectionManager manager;
    FakeDevice device(QStringLiteral("2110300061"));
    bool answered = false;
    // The callback is recorded as "<type> func" for each created connector, before its initialize.
    manager.connect(&device, [](AbstractDeviceConnector* c) {
        events << QStringLiteral("%1 func").arg(AbstractDeviceConnector::connectorType(c));
    });
    QObject marker;
    ContextCallback(&marker).post([&] { answered = true; });
    QTRY_VERIFY(answered);
    // The connectors come in the registry's order, which nothing may rely on.
    QCOMPARE(events.size(), 6);
    // Filtering by type prefix gives each connector's own order: callback, then initialize, then
    // connect.
    QCOMPARE(events.filter(QRegularExpression("^0 ")), (QStringList{"0 func", "0 initialize", "0 connect"}));
    QCOMPARE(events.filter(QRegularExpression("^2 ")), (QStringList{"2 func", "2 initialize", "2 connect"}));
    QVERIFY(device.hasConnector(Types::Enets));
    QVERIFY(device.hasConnector(Types::Modbus));
}

void TestDeviceConnectionManager::repeatedConnectCreatesNothing()
{
    DeviceConnectionManager manager;
    FakeDevice device(QStringLiteral("2110300061"));
    QCOMPARE(connectAndWait(manager, device).size(), 2);
    // The exact log line the manager writes when a connect creates nothing new, built with the
    // device's uuid.
    const QString allready =
        QStringLiteral("Device %1 is allready connected to all connectors").arg(device.uuid().toString());

    // The second connect creates nothing and logs that line once.
    QCOMPARE(connectAndWait(manager, device).size(), 0);
    QCOMPARE(logLines, QStringList{allready});

    events.clear();
    manager.disconnect(&device);
    // Sorted because disconnects follow the registry's order.
    events.sort();
    QCOMPARE(events, (QStringList{"0 disconnect", "2 disconnect"}));
    // The device keeps the last states: nothing new after a disconnect either.
    QCOMPARE(connectAndWait(manager, device).size(), 0);
    // The same line is logged again, one per empty connect.
    QCOMPARE(logLines, (QStringList{allready, allready}));
    QVERIFY(device.hasConnector(Types::Modbus));

    // Not listed any more: a second disconnect reaches nobody.
    events.clear();
    // A second disconnect reaches no connector and logs that the device is not connected.
    manager.disconnect(&device);
    QCOMPARE(events, QStringList());
    QCOMPARE(logLines.last(), QStringLiteral("Device %1 is not connected").arg(device.uuid().toString()));
}

void TestDeviceConnectionManager::connectorThatNeverInitializesIsNotListed()
{
    // The Modbus connector is created but never finishes initializing.
    modbusInitializes = false;
    DeviceConnectionManager manager;
    FakeDevice device(QStringLiteral("2110300061"));
    // Both are created, but only the Enets one reports a state to the device.
    QCOMPARE(connectAndWait(manager, device).size(), 2);
    QVERIFY(device.hasConnector(Types::Enets));
    QVERIFY(!device.hasConnector(Types::Modbus));
    events.clear();
    manager.disconnect(&device);
    // Only the connector that finished initializing is disconnected.
    QCOMPARE(events, QStringList{"0 disconnect"});
}

void TestDeviceConnectionManager::setUpEndingAfterDisconnectStartsNothing()
{
    modbusInitializes = false;
    DeviceConnectionManager manager;
    FakeDevice device(QStringLiteral("2110300061"));
    const QList<AbstractDeviceConnector*> made = connectAndWait(manager, device);
    QCOMPARE(typesOf(made), (QList<int>{0, 2}));
    // Picks the Modbus connector out of the two created.
    AbstractDeviceConnector* modbus =
        AbstractDeviceConnector::connectorType(made.first()) == Types::Modbus ? made.first() : made.last();
    manager.disconnect(&device);

    // The Modbus set-up ends after the device was disconnected (deleted in the cloud meanwhile).
    events.clear();
    modbusInitializes = true;
    // Finishing initialize now records only the initialize event: no connect follows, and the
    // device gets no Modbus state.
    modbus->initialize();
    // Lets any reaction queued by the late initialize run before the checks.
    QCoreApplication::processEvents();
    QCOMPARE(events, QStringList{"2 initialize"});
    QVERIFY(!device.hasConnector(Types::Modbus));
}

void TestDeviceConnectionManager::connectorsGoWithTheirDevice()
{
    modbusInitializes = false;
    DeviceConnectionManager manager;
    auto* device = new FakeDevice(QStringLiteral("2110300061"));
    // QPointer turns null when its connector is deleted.
    QList<QPointer<AbstractDeviceConnector>> made;
    for (AbstractDeviceConnector* connector : connectAndWait(manager, *device))
        made << connector;
    QCOMPARE(made.size(), 2);
    // One of them is still setting up.
    delete device;
    // Polls with events processed until every connector is gone, including the one still setting
    // up.
    QTRY_VERIFY(std::none_of(made.cbegin(), made.cend(),
                             [](const QPointer<AbstractDeviceConnector>& connector) { return connector; }));
}

void TestDeviceConnectionManager::jsonDeviceNeverGetsModbus()
{
    DeviceConnectionManager manager;
    FakeDevice device(QStringLiteral("6046001234"));
    // This reference gives Enets and Json; a second connect adds nothing, and Modbus is never
    // created.
    QCOMPARE(typesOf(connectAndWait(manager, device)), (QList<int>{0, 1}));
    QCOMPARE(connectAndWait(manager, device).size(), 0);
    QVERIFY(!device.hasConnector(Types::Modbus));
}

QTEST_GUILESS_MAIN(TestDeviceConnectionManager)
#include "tst_deviceconnectionmanager.moc"
