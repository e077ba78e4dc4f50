#include <atomic>
#include <memory>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QtTest>

#include "eventwait.h"
#include "device/device.h"
#include "devicefixtures.h"
#include "device/devicedatamodset.h"
#include "device/devicemanager.h"
#include "device/devicemanagerworker.h"
#include "device/mappinghelper.h"
#include "enets/devicecreator.h"
#include "helpers/systemhelper.h"
#include "storage/unqlitestorage.h"
#include "treefixtures.h"

namespace {

// Every call a store of its own: the tests share one configuration folder.
std::unique_ptr<UnqliteStorage> openStore()
{
    static int count = 0;
    auto store = std::make_unique<UnqliteStorage>(QStringLiteral("Orxlink%1").arg(++count));
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    if (!ready.wait(eventTimeoutMs)) // queued from the store's thread
        qWarning("store did not start");
    return store;
}

bool waitFor(const bool& flag)
{
    return QTest::qWaitFor([&flag] { return flag; }, eventTimeoutMs);
}

// A started device with the discovery tree, its serial number and, when given, a cloud id.
Device* makeDevice(const QString& sn, const QString& cloudId = QString())
{
    auto* device = new Device(QUuid::createUuid());
    bool ready = false;
    QObject context;
    QObject::connect(device, &Device::initialized, &context, [&ready] { ready = true; });
    device->start();
    waitFor(ready);
    bool written = false;
    device->writeMeta(
        MappingHelper::mergeMaps(DeviceCreator::createInitialTree(), DeviceCreator::createEnetsData(device)),
        &context, [&written] { written = true; });
    waitFor(written);
    EnetsInformation info;
    info.sn = sn;
    written = false;
    DeviceCreator::updateDevice(device, info, [&written] { written = true; });
    waitFor(written);
    if (!cloudId.isEmpty()) {
        written = false;
        device->setCloudConfig(
            &context, [&written] { written = true; }, cloudId, DeviceDataModSet());
        waitFor(written);
    }
    return device;
}

QByteArray uuidList(const QList<Device*>& devices)
{
    QJsonArray list;
    for (const Device* device : devices)
        list.append(device->uuid().toString());
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// Runs a registry call and waits for its answer.
template <typename Result, typename Call> Result ask(Call call)
{
    QObject context;
    Result result{};
    bool answered = false;
    call(&context, [&](Result value) {
        result = value;
        answered = true;
    });
    if (!waitFor(answered))
        qWarning("no answer");
    return result;
}

Device* bySn(DeviceManager& manager, const QString& sn)
{
    return ask<Device*>([&](QObject* c, deviceCallback cb) { manager.getBySn(sn, c, cb); });
}
Device* byCloudId(DeviceManager& manager, const QString& id)
{
    return ask<Device*>([&](QObject* c, deviceCallback cb) { manager.getByCloudId(id, c, cb); });
}
Device* byUuid(DeviceManager& manager, const QUuid& uuid)
{
    return ask<Device*>([&](QObject* c, deviceCallback cb) { manager.getByUuid(uuid, c, cb); });
}
int countOf(DeviceManager& manager)
{
    return ask<int>(
        [&](QObject* c, deviceCountCallback cb) { manager.devicesCount(c, [cb](const int& n) { cb(n); }); });
}
CollectResult collected(DeviceManager& manager)
{
    return ask<CollectResult>([&](QObject* c, collectCallback cb) { manager.collect(c, cb); });
}

bool startAndWait(DeviceManager& manager)
{
    QSignalSpy initialized(&manager, &DeviceManager::initialized);
    manager.start();
    return initialized.wait(eventTimeoutMs); // queued from the registry's thread
}
} // namespace

class TestDeviceManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void storesTheListAndReloadsIt();
    void storedValues_data();
    void storedValues();
    void failedStoreWarns();
    void lookups();
    void emptyRegistry();
    void destroyedWhileAnswersAreMissing();
    void silentDeviceEndsLookupsAtTheDeadline();
    void destroyedWhileLoading();
    void handedOverDevicesNoLongerSignalTheWorker();
    void shutDownBeforeTheStoredListArrives();
};

void TestDeviceManager::initTestCase()
{
    // The stores go to the test's own configuration folder.
    SystemHelper::initConfigurationPath();
    QVERIFY(!SystemHelper::configurationPath().isEmpty());
}

void TestDeviceManager::storesTheListAndReloadsIt()
{
    auto store = openStore();
    QList<QUuid> uuids;
    {
        DeviceManager manager(nullptr, store.get());
        QVERIFY(startAndWait(manager));
        QCOMPARE(store->readBlocking(QStringLiteral("devices")), QVariant());

        QList<Device*> devices{makeDevice("A1"), makeDevice("A2"), makeDevice("A3")};
        QSignalSpy added(&manager, &DeviceManager::deviceAdded);
        for (Device* device : devices)
            manager.addDevice(device);
        manager.addDevice(devices.first()); // listed once, stored once
        QTRY_COMPARE_WITH_TIMEOUT(added.count(), 3, eventTimeoutMs);
        QCOMPARE(countOf(manager), 3);
        QTRY_COMPARE_WITH_TIMEOUT(store->readBlocking(QStringLiteral("devices")).toByteArray(),
                                  uuidList(devices), eventTimeoutMs);
        for (Device* device : devices)
            uuids << device->uuid();
    }

    DeviceManager manager(nullptr, store.get());
    QList<QString> order;
    connect(&manager, &DeviceManager::deviceAdded, this,
            [&order](Device* device) { order << device->uuid().toString(); });
    connect(&manager, &DeviceManager::initialized, this,
            [&order] { order << QStringLiteral("initialized"); });
    QVERIFY(startAndWait(manager));
    QCOMPARE(order.size(), 4);
    QCOMPARE(order.last(), QStringLiteral("initialized"));
    QStringList expected;
    for (const QUuid& uuid : uuids)
        expected << uuid.toString();
    QStringList loaded = order.mid(0, 3);
    loaded.sort();
    expected.sort();
    QCOMPARE(loaded, expected);
    // The reloaded devices have their trees back.
    QVERIFY(bySn(manager, "A2"));
    QCOMPARE(bySn(manager, "A2")->uuid(), uuids.at(1));
}

void TestDeviceManager::storedValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("devices");
    const QByteArray uuid = QUuid::createUuid().toByteArray();
    QTest::newRow("no key") << QByteArray() << 0;
    QTest::newRow("empty array") << QByteArray("[]") << 0;
    QTest::newRow("not an array") << QByteArray("{\"a\":1}") << 0;
    QTest::newRow("not JSON") << QByteArray("devices") << 0;
    QTest::newRow("one valid, one not a uuid") << "[\"" + uuid + "\",\"nope\"]" << 1;
    QTest::newRow("repeated uuid") << "[\"" + uuid + "\",\"" + uuid + "\"]" << 1;
}

void TestDeviceManager::storedValues()
{
    QFETCH(QByteArray, value);
    QFETCH(int, devices);
    auto store = openStore();
    if (!value.isNull())
        store->write(QStringLiteral("devices"), QVariant(value));
    DeviceManager manager(nullptr, store.get());
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    QVERIFY(startAndWait(manager));
    QCOMPARE(added.count(), devices);
    QCOMPARE(countOf(manager), devices);
    // Loading never rewrites the list.
    QCOMPARE(store->readBlocking(QStringLiteral("devices")).toByteArray(), value);
}

void TestDeviceManager::failedStoreWarns()
{
    // A store whose file cannot be opened (a folder stands in its place) cannot write.
    QVERIFY(QDir().mkpath(SystemHelper::configurationPath() + QStringLiteral("/Blocked.db")));
    UnqliteStorage blocked(QStringLiteral("Blocked"));
    QSignalSpy ready(&blocked, &StorageProvider::initialized);
    blocked.start();
    QVERIFY(ready.wait(eventTimeoutMs));
    DeviceManager manager(nullptr, &blocked);
    QSignalSpy initialized(&manager, &DeviceManager::initialized);
    manager.start();
    QTest::ignoreMessage(QtWarningMsg, "Storing the device list failed with code -74");
    // Seen on its way to the test's own handler, which takes the ignored line.
    static std::atomic<bool> warned;
    static QtMessageHandler testHandler = nullptr;
    warned = false;
    testHandler =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text.startsWith(QLatin1String("Storing the device list failed")))
                warned = true;
            testHandler(type, context, text);
        });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(testHandler); });
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    manager.addDevice(new Device(QUuid::createUuid()));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(warned.load(), eventTimeoutMs);
}

void TestDeviceManager::lookups()
{
    auto store = openStore();
    DeviceManager manager(nullptr, store.get());
    QVERIFY(startAndWait(manager));
    Device* registered = makeDevice("ORX1", "cloud-1");
    Device* unregistered = makeDevice("orx2");
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    manager.addDevice(registered);
    manager.addDevice(unregistered);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 2, eventTimeoutMs);

    QCOMPARE(bySn(manager, "ORX1"), registered);
    QCOMPARE(bySn(manager, "orx1"), nullptr);
    QCOMPARE(bySn(manager, "orx2"), unregistered);
    QCOMPARE(byCloudId(manager, "cloud-1"), registered);
    QCOMPARE(byCloudId(manager, "cloud-2"), nullptr);
    QCOMPARE(byUuid(manager, unregistered->uuid()), unregistered);
    QCOMPARE(byUuid(manager, QUuid::createUuid()), nullptr);
    QCOMPARE(countOf(manager), 2);

    QObject context;
    QList<Device*> seen;
    manager.forEachDevices(&context, [&seen](Device* device) { seen << device; });
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, eventTimeoutMs);
    QCOMPARE(seen, (QList<Device*>{registered, unregistered}));

    const CollectResult result = collected(manager);
    QCOMPARE(result.unregistered, QStringList{unregistered->uuid().toString()});
    QCOMPARE(result.registered.size(), 1);
    QCOMPARE(result.registered.first().deviceId(), QStringLiteral("cloud-1"));
    QVERIFY(result.registered.first().time().isValid());

    // A removed device is no longer listed, stored or found; it is not deleted. A search under way
    // when it goes does not deliver it either: it may be deleted by then.
    // Both answers come from the registry's thread in the order it gave them: a search it ended
    // before it took the removal (this thread may stall between the two calls) rightly delivers.
    int events = 0;
    int removedAt = 0;
    connect(&manager, &DeviceManager::deviceRemoved, &context, [&] { removedAt = ++events; });
    Device* searched = unregistered;
    int answeredAt = 0;
    manager.getBySn("orx2", &context, [&](Device* device) {
        searched = device;
        answeredAt = ++events;
    });
    manager.removeDevice(unregistered);
    QTRY_VERIFY_WITH_TIMEOUT(removedAt > 0 && answeredAt > 0, eventTimeoutMs);
    QCOMPARE(searched, answeredAt > removedAt ? nullptr : unregistered);
    QCOMPARE(bySn(manager, "orx2"), nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(store->readBlocking(QStringLiteral("devices")).toByteArray(),
                              uuidList({registered}), eventTimeoutMs);
    delete unregistered;
}

void TestDeviceManager::emptyRegistry()
{
    DeviceManager manager(nullptr, nullptr);
    QVERIFY(startAndWait(manager));
    QCOMPARE(bySn(manager, "x"), nullptr);
    QCOMPARE(byCloudId(manager, "x"), nullptr);
    QCOMPARE(byUuid(manager, QUuid::createUuid()), nullptr);
    QCOMPARE(countOf(manager), 0);
    const CollectResult result = collected(manager);
    QVERIFY(result.registered.isEmpty() && result.unregistered.isEmpty());
    QObject context;
    int calls = 0;
    manager.forEachDevices(&context, [&calls](Device*) { ++calls; });
    QCOMPARE(countOf(manager), 0); // answered after whatever the call above had to answer
    QCOMPARE(calls, 0);
}

void TestDeviceManager::destroyedWhileAnswersAreMissing()
{
    auto manager = std::make_unique<DeviceManager>(nullptr, nullptr);
    QVERIFY(startAndWait(*manager));
    // A device that was never started never answers.
    auto* silent = new Device(QUuid::createUuid());
    QSignalSpy added(manager.get(), &DeviceManager::deviceAdded);
    manager->addDevice(silent);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeoutMs);

    int answers = 0;
    auto gone = std::make_unique<QObject>();
    manager->getBySn("x", gone.get(), [&answers](Device*) { ++answers; });
    QObject context;
    manager->collect(&context, [&answers](CollectResult) { ++answers; });
    manager->getByCloudId("x", &context, [&answers](Device*) { ++answers; });
    gone.reset();
    QCOMPARE(countOf(*manager), 1); // answered after the three were taken up
    // Returns although three tasks still wait for the device; nothing is answered.
    manager.reset();
    QCoreApplication::processEvents();
    QCOMPARE(answers, 0);
}

void TestDeviceManager::silentDeviceEndsLookupsAtTheDeadline()
{
    DeviceManager manager(nullptr, nullptr);
    QVERIFY(startAndWait(manager));
    // Far beyond what the answering device takes on a loaded machine, a tenth of the bound below.
    const int deadlineMs = 1500;
    manager.setTaskDeadline(deadlineMs);
    Device* answering = makeDevice("ORX1", "cloud-1");
    // A device that was never started never answers.
    auto* silent = new Device(QUuid::createUuid());
    QSignalSpy added(&manager, &DeviceManager::deviceAdded);
    manager.addDevice(silent);
    manager.addDevice(answering);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 2, eventTimeoutMs);
    LogCapture log("orxlink.deviceManager");

    // A match needs no deadline.
    QCOMPARE(bySn(manager, "ORX1"), answering);
    QCOMPARE(byCloudId(manager, "cloud-1"), answering);
    QVERIFY(log.warnings().isEmpty());

    // Without a match the silent device may be the one: no answer, the time-out instead.
    QObject context;
    int answers = 0;
    int timeouts = 0;
    QElapsedTimer clock;
    clock.start();
    manager.getBySn(
        "ORX2", &context, [&answers](Device*) { ++answers; }, [&timeouts] { ++timeouts; });
    manager.getByCloudId(
        "cloud-2", &context, [&answers](Device*) { ++answers; }, [&timeouts] { ++timeouts; });
    QTRY_COMPARE_WITH_TIMEOUT(timeouts, 2, eventTimeoutMs);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(answers, 0);
    // At the set deadline: half the default, which an ignored setting would wait for, is far off.
    const qint64 boundMs = DeviceManagerWorker::defaultTaskDeadlineMs / 2;
    QVERIFY2(
        elapsed >= deadlineMs && elapsed < boundMs,
        qPrintable(QStringLiteral("timed out after %1 ms, deadline %2 ms").arg(elapsed).arg(deadlineMs)));

    // A collection answers without it.
    const CollectResult result = collected(manager);
    QCOMPARE(result.registered.size(), 1);
    QCOMPARE(result.registered.first().deviceId(), QStringLiteral("cloud-1"));
    QVERIFY(result.unregistered.isEmpty());

    const QStringList warnings = log.warnings();
    QCOMPARE(warnings.size(), 3);
    for (const QString& warning : warnings)
        QVERIFY2(warning.contains(silent->uuid().toString()), qPrintable(warning));
}

void TestDeviceManager::destroyedWhileLoading()
{
    auto store = openStore();
    {
        DeviceManager first(nullptr, store.get());
        QVERIFY(startAndWait(first));
        QList<Device*> devices{makeDevice("L1"), makeDevice("L2"), makeDevice("L3")};
        for (Device* device : devices)
            first.addDevice(device);
        QTRY_COMPARE_WITH_TIMEOUT(store->readBlocking(QStringLiteral("devices")).toByteArray(),
                                  uuidList(devices), eventTimeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventTimeoutMs);

    // Gone after the stored devices were made but before they all started: none is left behind.
    // Again and again, so that the registry goes while devices report their start.
    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.deviceManager.debug=true"));
    for (int round = 0; round < 10; ++round) {
        LogCapture log("orxlink.deviceManager");
        auto manager = std::make_unique<DeviceManager>(nullptr, store.get());
        manager->start();
        QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(QStringLiteral("Loaded 3 devices from cache")),
                                 eventTimeoutMs);
        manager.reset();
        QCoreApplication::processEvents();
        QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventTimeoutMs);
    }
    QLoggingCategory::setFilterRules(QString());
}

// The devices the worker hands over at its shutdown, loaded or still starting, keep no connection
// to it: their threads may report their start while the worker goes.
void TestDeviceManager::handedOverDevicesNoLongerSignalTheWorker()
{
    auto store = openStore();
    QJsonArray list;
    for (int i = 0; i < 4; ++i)
        list.append(QUuid::createUuid().toString());
    store->write(QStringLiteral("devices"), QJsonDocument(list).toJson(QJsonDocument::Compact));
    QTRY_VERIFY_WITH_TIMEOUT(!store->readBlocking(QStringLiteral("devices")).isNull(), eventTimeoutMs);

    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.deviceManager.debug=true"));
    LogCapture log("orxlink.deviceManager");
    DeviceManagerWorker worker(store.get());
    worker.setHomeThread(QThread::currentThread());
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(log.messages().contains(QStringLiteral("Loaded 4 devices from cache")),
                             eventTimeoutMs);
    QLoggingCategory::setFilterRules(QString());
    const QList<Device*> devices = worker.shutDown();
    QCOMPARE(devices.size(), 4);
    QStringList stillConnected;
    for (Device* device : devices) {
        if (QObject::disconnect(device, &Device::initialized, &worker, nullptr))
            stillConnected << device->uuid().toString();
    }
    qDeleteAll(devices);
    QVERIFY2(stillConnected.isEmpty(), qPrintable(stillConnected.join(", ")));
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventTimeoutMs);
}

void TestDeviceManager::shutDownBeforeTheStoredListArrives()
{
    auto store = openStore();
    const QUuid stored = QUuid::createUuid();
    QJsonArray list{stored.toString()};
    store->write(QStringLiteral("devices"), QJsonDocument(list).toJson(QJsonDocument::Compact));
    QTRY_VERIFY_WITH_TIMEOUT(!store->readBlocking(QStringLiteral("devices")).isNull(), eventTimeoutMs);

    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.deviceManager.debug=true"));
    LogCapture log("orxlink.deviceManager");
    {
        // The list is asked for; its answer waits in this thread's queue until the front has
        // taken the devices, as when the program goes while the registry is still starting.
        DeviceManagerWorker worker(store.get());
        worker.setHomeThread(QThread::currentThread());
        worker.start();
        QCOMPARE(worker.shutDown(), QList<Device*>());
        // Answers come in the order asked: once this one is here, the list's has been handled.
        QObject context;
        bool answered = false;
        store->read(QStringLiteral("devices"), &context, [&answered](const QVariant&) { answered = true; });
        QVERIFY(waitFor(answered));
    }
    QLoggingCategory::setFilterRules(QString());
    QVERIFY2(log.messages().filter(QStringLiteral("from cache")).isEmpty(),
             qPrintable(log.messages().join('\n')));
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventTimeoutMs);
}

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "tst_devicemanager.moc"
