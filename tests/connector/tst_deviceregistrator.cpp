#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

#include "cloudstandin.h"
#include "device/device.h"
#include "device/devicedataschema.h"
#include "device/mappinghelper.h"
#include "deviceregistrator.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "signedincloud.h"
#include "devicefixtures.h"
#include "treefixtures.h"

namespace {

// Bound of the waits on chains through the device threads and the cloud stand-in: they end with
// the event, so it is long enough for a stalled machine.
constexpr int eventTimeout = 60000;

// A device tree with the info a registration reads and one setting.
QVariantMap deviceMeta(const QUuid& uuid)
{
    // The schema helper builds the messages part. The device's own info and settings are written
    // as JSON with single quotes and merged in afterwards.
    const QVariantMap messages = DeviceDataSchema::createDeviceDataTree(
        "meta", {"messages"}, QVariantMap{{"messages", QStringList{"DeviceData", "MessageDeviceData"}}}, {});
    QVariantMap own = treeFromJson("{'deviceData': {'children': {"
                                   "  'settings': {'type': 'GroupDeviceData', 'children': {"
                                   "    'limit': {'type': 'NumberDeviceData'}}},"
                                   "  'info': {'type': 'DeviceData', 'children': {"
                                   "    'sn': {'type': 'ValueDeviceData'},"
                                   "    'ref': {'type': 'ValueDeviceData'},"
                                   "    'name': {'type': 'ValueDeviceData'}}}}}}");
    own = MappingHelper::setValue(own, "deviceData.id", uuid.toString());
    return MappingHelper::mergeMaps(messages, own);
}

QVariantMap readConfig(Device& device)
{
    // readTree turns readConfig's callback into a returned config map.
    return readTree([&device](QObject* c, AbstractDevice::MapCallback cb) { device.readConfig(c, cb); });
}

} // namespace

// One device's registration, from a real Device through the cloud stand-in's things.
class tst_DeviceRegistrator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void registersDevice();
    void sendsValuesOlderThanTheThing();
    void repeatedCalls_data();
    void repeatedCalls();
    void ignoresOtherDevices();

private:
    // A started device with the given info values (a null one is not written).
    Device* newDevice(const QString& sn, const QString& ref, const QString& name);

    // Made fresh in init and reset last in cleanup, after the devices and after the manager that
    // uses its storage.
    std::unique_ptr<SignedInCloud> cloud;
    LegacyCloudManager* manager = nullptr;
    // Holds every device that newDevice makes, all deleted in cleanup. A registrator still alive,
    // as in repeatedCalls, goes with its device because it is the device's child.
    QList<Device*> devices;
};

void tst_DeviceRegistrator::initTestCase()
{
    SystemHelper::initConfigurationPath();
    // Lets QSignalSpy keep the Device* that finished carries, which is read back with
    // value<Device*>().
    qRegisterMetaType<Device*>();
}

void tst_DeviceRegistrator::init()
{
    // repeatedCalls sets this variable for some rows; clearing it here gives every test the
    // default time-out.
    qunsetenv("ORXDEVICEREGISTRATIORTIMEOUT");
    cloud = std::make_unique<SignedInCloud>();
    QVERIFY(cloud->start());
    // The collect interval is 600000 ms, ten minutes.
    manager = new LegacyCloudManager(nullptr, QStringLiteral("Orxlink:1"), cloud->storage(), 600000);
    QVERIFY(SignedInCloud::startAndConnect(manager, eventTimeout));
}

void tst_DeviceRegistrator::cleanup()
{
    const QStringList mismatches = cloud->standIn()->operationMismatches();
    QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join('\n')));
    // Devices, and with them any registrator still alive, go before the manager the registrators
    // were built with.
    qDeleteAll(devices);
    devices.clear();
    delete manager;
    manager = nullptr;
    cloud.reset();
}

Device* tst_DeviceRegistrator::newDevice(const QString& sn, const QString& ref, const QString& name)
{
    const QUuid uuid = QUuid::createUuid();
    auto* device = new Device(uuid, deviceMeta(uuid));
    devices << device;
    // Emitted on the device's own thread: it may come before any wait starts.
    QSignalSpy ready(device, &Device::initialized);
    device->start();
    // A device that does not start only warns here; the test's own checks then fail on it.
    if (!QTest::qWaitFor([&ready] { return ready.count() >= 1; }, eventTimeout))
        qWarning("device did not start");
    const QList<QPair<QString, QString>> values{{"info.sn", sn}, {"info.ref", ref}, {"info.name", name}};
    for (const auto& value : values) {
        // A null value, such as the reference that repeatedCalls passes, is left unwritten rather
        // than written empty.
        if (!value.second.isNull())
            device->writeValue(value.first, value.second, nullptr, {});
    }
    readConfig(*device); // after the writes
    return device;
}

void tst_DeviceRegistrator::registersDevice()
{
    CloudStandIn* standIn = cloud->standIn();
    // The cloud knows the thing already: its info time is old, the others unknown.
    const QString thing = standIn->addThing(SignedInCloud::org(), "SN-R1", "REF-R", "Hollex");
    // Only the info time is known, as 1. After registration the info part has updateTime 1 and
    // settings has none.
    standIn->setThingTimes(thing, {{"ts_info_mod", "1"}});
    // The thing's stored config, interval 30, reaches the device's config through the
    // registration.
    standIn->setThingConfig(
        thing,
        R"({"deviceData":{"children":{"settings":{"children":{"limit":{"config":{"interval":30}}}}}}})");
    Device* device = newDevice("SN-R1", "REF-R", "Hollex");
    QPointer<DeviceRegistrator> registrator = new DeviceRegistrator(manager, device);
    // The registrator makes itself the device's child.
    QCOMPARE(registrator->parent(), device);
    QSignalSpy finished(registrator.data(), &DeviceRegistrator::finished);
    registrator->registerThing();
    registrator->registerThing(); // within the time-out: nothing

    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, eventTimeout);
    // finished carries the device and true for success.
    QCOMPARE(finished.first().at(0).value<Device*>(), device);
    QCOMPARE(finished.first().at(1).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(registrator.isNull(), eventTimeout);

    // Exactly one register mutation went out for both calls, with the device's info values as its
    // variables.
    const auto registers = cloud->operations("mutation register");
    QCOMPARE(registers.size(), 1);
    COMPARE_TREE(registers.first().variables,
                 (QVariantMap{{"serialnum", "SN-R1"}, {"ref", "REF-R"}, {"ref_name", "Hollex"}}));

    const QVariantMap config = readConfig(*device);
    QCOMPARE(MappingHelper::getMap(config, "deviceData.config").value("cloudid").toString(), thing);
    QCOMPARE(
        MappingHelper::getMap(config, "deviceData.children.info.config").value("updateTime").toLongLong(),
        qint64(1));
    QVERIFY(!MappingHelper::getMap(config, "deviceData.children.settings.config").contains("updateTime"));
    QCOMPARE(MappingHelper::getMap(config, "deviceData.children.settings.children.limit.config")
                 .value("interval")
                 .toInt(),
             30);

    // The meta pushed to the thing is JSON whose deviceData.id is the device's uuid.
    const QJsonDocument meta = QJsonDocument::fromJson(standIn->thing(thing).meta);
    QVERIFY2(meta.isObject(), standIn->thing(thing).meta.constData());
    QCOMPARE(meta.object().value("deviceData").toObject().value("id").toString(), device->uuid().toString());

    // The info segment may arrive after finished, so this waits for it. Its keys are the full
    // dotted names in sorted order.
    QTRY_VERIFY_WITH_TIMEOUT(standIn->thing(thing).segments.contains("info"), eventTimeout);
    const auto info = standIn->thing(thing).segments.value("info");
    QCOMPARE(info.keys(), QStringList({"info.name", "info.ref", "info.sn"}));
    QCOMPARE(info.value("info.sn").value("value").toString(), QStringLiteral("SN-R1"));
}

void tst_DeviceRegistrator::sendsValuesOlderThanTheThing()
{
    // Values read before the thing exists are older than all of its modification times, and
    // still reach it with the registration.
    Device* device = newDevice("SN-R4", "REF-R", "Hollex");
    // A 20 ms pause puts the values' times clearly before the thing, which the registration
    // creates with a positive info time.
    QTest::qWait(20);
    QPointer<DeviceRegistrator> registrator = new DeviceRegistrator(manager, device);
    registrator->registerThing();
    QTRY_VERIFY_WITH_TIMEOUT(registrator.isNull(), eventTimeout);

    CloudStandIn* standIn = cloud->standIn();
    // The cloud id is read back from the device's config, since this thing was made by the
    // registration and not by the test.
    const QString thing =
        MappingHelper::getMap(readConfig(*device), "deviceData.config").value("cloudid").toString();
    QVERIFY(!thing.isEmpty());
    QVERIFY(standIn->thing(thing).times.value("ts_info_mod").toLongLong() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(standIn->thing(thing).segments.contains("info"), eventTimeout);
    QCOMPARE(standIn->thing(thing).segments.value("info").value("info.sn").value("value").toString(),
             QStringLiteral("SN-R4"));
}

void tst_DeviceRegistrator::repeatedCalls_data()
{
    QTest::addColumn<QByteArray>("timeout"); // null: unset
    // The pause between the two calls, in ms.
    QTest::addColumn<int>("waitMs");
    // How many of the two calls log an attempt; the other call logs that it was ignored.
    QTest::addColumn<int>("attempts");
    // Unset, a second call made at once is ignored. With "1" it is ignored at once but not 1100 ms
    // later. With zero, a negative number or text, both calls go through.
    QTest::newRow("default") << QByteArray() << 0 << 1;
    QTest::newRow("one second, at once") << QByteArray("1") << 0 << 1;
    QTest::newRow("one second, later") << QByteArray("1") << 1100 << 2;
    QTest::newRow("zero") << QByteArray("0") << 0 << 2;
    QTest::newRow("negative") << QByteArray("-3") << 0 << 2;
    QTest::newRow("not a number") << QByteArray("soon") << 0 << 2;
}

void tst_DeviceRegistrator::repeatedCalls()
{
    QFETCH(QByteArray, timeout);
    QFETCH(int, waitMs);
    QFETCH(int, attempts);
    // The variable is set before the device and the registrator are made.
    if (!timeout.isNull())
        qputenv("ORXDEVICEREGISTRATIORTIMEOUT", timeout);
    // Without a reference nothing is sent and the registrator stays.
    Device* device = newDevice("SN-R2", QString(), "Hollex");
    QPointer<DeviceRegistrator> registrator = new DeviceRegistrator(manager, device);
    QSignalSpy finished(registrator.data(), &DeviceRegistrator::finished);
    LogCapture log("orx.device.register");
    registrator->registerThing();
    // At once: no event handling between the calls, so that no stall can put them a second apart.
    if (waitMs > 0)
        QTest::qWait(waitMs);
    registrator->registerThing();
    QTest::qWait(200);
    // The attempt line exactly as logged, with two blanks before the quoted uuid.
    const QString attempt = "register thing uuid  \"" + device->uuid().toString() + '"';
    QCOMPARE(log.messages().count(attempt), attempts);
    QCOMPARE(log.messages().count("ignore multiple registration attempts within timeout."), 2 - attempts);
    // Each call logs one line, either an attempt or an ignore, and nothing else is logged.
    QCOMPARE(log.messages().size(), 2);
    // With no reference no register mutation is sent, so the registrator never finishes and is
    // still alive.
    QVERIFY(cloud->operations().isEmpty());
    QCOMPARE(finished.count(), 0);
    QVERIFY(registrator);
}

void tst_DeviceRegistrator::ignoresOtherDevices()
{
    Device* device = newDevice("SN-R3", "REF-R", "Hollex");
    QPointer<DeviceRegistrator> registrator = new DeviceRegistrator(manager, device);
    QSignalSpy finished(registrator.data(), &DeviceRegistrator::finished);
    const QVariantMap config = treeFromJson("{'deviceData': {'children': {'settings': {'children': {"
                                            "'limit': {'config': {'interval': 45}}}}}}}");
    // Reads the interval the device holds for limit; it is invalid while no config has been
    // written.
    const auto interval = [&]() {
        return MappingHelper::getMap(readConfig(*device),
                                     "deviceData.children.settings.children.limit.config")
            .value("interval");
    };

    // A registration for another uuid gives this device no cloud id.
    emit manager->registered(QUuid::createUuid().toString(), "thing-other", DeviceDataModSet());
    // A config for a thing that is not the device's is not written.
    emit manager->configChanged("thing-other", config);
    QTest::qWait(200);
    QVERIFY(!MappingHelper::getMap(readConfig(*device), "deviceData.config").contains("cloudid"));
    QVERIFY(!interval().isValid());

    // With a cloud id of its own, only its own configuration is written, then the data go out.
    const QString thing = cloud->standIn()->addThing(SignedInCloud::org(), "SN-R3", "REF-R", "Hollex");
    bool stored = false;
    // Gives the device its cloud id directly, without a register mutation. The callback runs once
    // the id is stored.
    device->setCloudConfig(
        registrator, [&stored]() { stored = true; }, thing, DeviceDataModSet());
    QTRY_VERIFY_WITH_TIMEOUT(stored, eventTimeout);
    // Even with a cloud id of its own, a config for another thing is still ignored and the
    // registrator does not finish.
    emit manager->configChanged("thing-other", config);
    QTest::qWait(200);
    QVERIFY(!interval().isValid());
    QCOMPARE(finished.count(), 0);
    // The config for its own thing is written and the registrator finishes with true. Its data
    // segments then go to the cloud, and still no register mutation is sent.
    emit manager->configChanged(thing, config);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, eventTimeout);
    QCOMPARE(finished.first().at(1).toBool(), true);
    QCOMPARE(interval().toInt(), 45);
    QTRY_VERIFY_WITH_TIMEOUT(!cloud->standIn()->segmentWrites().isEmpty(), eventTimeout);
    QVERIFY(cloud->operations("mutation register").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(registrator.isNull(), eventTimeout);
}

QTEST_GUILESS_MAIN(tst_DeviceRegistrator)
#include "tst_deviceregistrator.moc"
