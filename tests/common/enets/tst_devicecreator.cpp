/*
 * Tests DeviceCreator, which builds a Device from one discovery answer (EnetsInformation) and
 * emits created with the device and the serial number; the test then owns the device and deletes
 * it. The tests read the new device's meta and value trees to check which nodes exist and that
 * exactly five discovery values are written. They also check that updateDevice rewrites those
 * values and skips a null device, that two creators work side by side, and that deleting a creator
 * mid-start takes the device and its threads along without emitting.
 */
#include <memory>

#include <QtTest>

#include "device/device.h"
#include "device/devicestate.h"
#include "enets/devicecreator.h"
#include "helpers/systemhelper.h"

#include "destructionwatch.h"
#include "devicefixtures.h"
#include "eventwait.h"

namespace {
// A device and its stores start on threads of their own: slow on a loaded machine.
constexpr int eventMs = 60000;

// The description and the dhcp additional value are filled in only so the test can show they are
// not written.
EnetsInformation answer(const QString& sn)
{
    EnetsInformation info;
    info.hardwareAddress = QStringLiteral("02:4f:52:00:00:17");
    info.ipAddress = QStringLiteral("10.0.0.17");
    info.name = QStringLiteral("Tarnix");
    info.description = QStringLiteral("not written");
    info.ref = QStringLiteral("7730-18");
    info.sn = sn;
    info.additionalValues.insert(QStringLiteral("dhcp"), QStringLiteral("off"));
    return info;
}

QStringList childNames(const QVariantMap& node)
{
    QStringList names = node.value(QStringLiteral("children")).toMap().keys();
    names.sort();
    return names;
}

QVariantMap child(const QVariantMap& node, const QString& name)
{
    return node.value(QStringLiteral("children")).toMap().value(name).toMap();
}

// Every node path with a "value" that is set, and that value.
void collectValues(const QVariantMap& node, const QString& path, QVariantMap& out)
{
    // Collects values depth first; the root is passed an empty path so top-level names get no
    // leading dot, e.g. "info", then "info.sn".
    const QVariant value = node.value(QStringLiteral("value"));
    // Groups carry no value, so only leaf values set on the device end up in the map.
    if (value.isValid() && !value.isNull())
        out.insert(path, value);
    const QVariantMap children = node.value(QStringLiteral("children")).toMap();
    for (auto it = children.constBegin(); it != children.constEnd(); ++it)
        collectValues(it.value().toMap(), path.isEmpty() ? it.key() : path + QLatin1Char('.') + it.key(),
                      out);
}
} // namespace

class TestDeviceCreator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void createsTheDevice();
    void updateWithoutDevice();
    void twoCreatorsAtOnce();
    void destroyedWhileTheDeviceStarts();
};

void TestDeviceCreator::initTestCase()
{
    // Lets QSignalSpy store and return the Device* argument of created.
    qRegisterMetaType<Device*>("Device*");
    SystemHelper::initConfigurationPath();
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=false"));
}

void TestDeviceCreator::createsTheDevice()
{
    DeviceCreator creator;
    QSignalSpy created(&creator, &DeviceCreator::created);
    creator.create(answer(QStringLiteral("ORX00017")));
    QVERIFY(created.wait(eventMs)); // emitted on this thread from a queued answer
    QCOMPARE(created.count(), 1);
    // The test takes ownership of the created device; it is deleted when the test returns.
    std::unique_ptr<Device> device(created.at(0).at(0).value<Device*>());
    QVERIFY(device);
    QCOMPARE(created.at(0).at(1).toString(), QStringLiteral("ORX00017"));
    const QString uuid = device->uuid().toString();
    // The name is built as "Device <uuid>, <name>, <ip>" from the answer.
    QCOMPARE(device->objectName(), QStringLiteral("Device %1, Tarnix, 10.0.0.17").arg(uuid));
    QVERIFY(device->state()->isDiscovered());
    // The device is expected to live on the test's thread once created is emitted.
    QCOMPARE(device->thread(), QThread::currentThread());

    const QVariantMap root =
        readTree([&](QObject* c, AbstractDevice::MapCallback cb) { device->readMeta(c, cb); })
            .value(QStringLiteral("deviceData"))
            .toMap();
    QCOMPARE(root.value(QStringLiteral("id")).toString(), uuid);
    QCOMPARE(childNames(root), (QStringList{"dashboard", "info", "internal", "maintenance", "messages",
                                            "properties", "settings"}));
    QCOMPARE(childNames(child(root, "info")), (QStringList{"name", "ref", "sn"}));
    QCOMPARE(childNames(child(root, "internal")), QStringList{"enets"});
    QCOMPARE(childNames(child(child(root, "internal"), "enets")), (QStringList{"ip", "mac"}));
    QCOMPARE(child(root, "messages").value(QStringLiteral("type")).toString(),
             QStringLiteral("MessageDeviceData"));
    QCOMPARE(child(root, "properties").value(QStringLiteral("type")).toString(),
             QStringLiteral("PropertyDeviceData"));

    // Exactly the five discovery values; description and additional values go nowhere.
    QVariantMap values;
    collectValues(readTree([&](QObject* c, AbstractDevice::MapCallback cb) { device->readValues(c, cb); })
                      .value(QStringLiteral("deviceData"))
                      .toMap(),
                  QString(), values);
    const QVariantMap expected{{"internal.enets.mac", "02:4f:52:00:00:17"},
                               {"internal.enets.ip", "10.0.0.17"},
                               {"info.sn", "ORX00017"},
                               {"info.ref", "7730-18"},
                               {"info.name", "Tarnix"}};
    QCOMPARE(values, expected);

    // An update writes the five values again, as they come.
    EnetsInformation changed = answer(QStringLiteral("ORX00017"));
    changed.ipAddress = QStringLiteral("10.0.0.99");
    bool done = false;
    // Static call; the callback runs once the values are written.
    DeviceCreator::updateDevice(device.get(), changed, [&done] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, eventMs);
    QVariant ip;
    bool read = false;
    QObject context;
    // Reads are asynchronous; context ties the callback's lifetime to a local object.
    device->readValue(QStringLiteral("internal.enets.ip"), &context, [&](const QVariant& v) {
        ip = v;
        read = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(read, eventMs);
    QCOMPARE(ip.toString(), QStringLiteral("10.0.0.99"));
}

void TestDeviceCreator::updateWithoutDevice()
{
    bool called = false;
    // With a null device the callback must never run; queuedEventsHandled lets any queued call
    // happen first.
    DeviceCreator::updateDevice(nullptr, answer(QStringLiteral("x")), [&called] { called = true; });
    QVERIFY(queuedEventsHandled(this, eventMs));
    QVERIFY(!called);
    QVERIFY(DeviceCreator::createEnetsData(nullptr).isEmpty());
}

void TestDeviceCreator::twoCreatorsAtOnce()
{
    DeviceCreator first;
    DeviceCreator second;
    QSignalSpy firstCreated(&first, &DeviceCreator::created);
    QSignalSpy secondCreated(&second, &DeviceCreator::created);
    first.create(answer(QStringLiteral("A")));
    second.create(answer(QStringLiteral("B")));
    QTRY_VERIFY_WITH_TIMEOUT(firstCreated.count() == 1 && secondCreated.count() == 1, eventMs);
    // Extra wait so a second emission from either creator would be caught.
    QTest::qWait(200);
    QCOMPARE(firstCreated.count(), 1);
    QCOMPARE(secondCreated.count(), 1);
    std::unique_ptr<Device> a(firstCreated.at(0).at(0).value<Device*>());
    std::unique_ptr<Device> b(secondCreated.at(0).at(0).value<Device*>());
    // Each creator makes its own device with its own uuid.
    QVERIFY(a->uuid() != b->uuid());
    QCOMPARE(firstCreated.at(0).at(1).toString(), QStringLiteral("A"));
    QCOMPARE(secondCreated.at(0).at(1).toString(), QStringLiteral("B"));
}

// A creator that goes with its device still starting takes the device along, and ends the
// device's threads before it starts to go itself: they report the start to it.
void TestDeviceCreator::destroyedWhileTheDeviceStarts()
{
    // Twenty rounds delete the creator at different points of the device's start.
    for (int round = 0; round < 20; ++round) {
        auto* creator = new DeviceCreator;
        const DestructionWatch watch(creator);
        QSignalSpy created(creator, &DeviceCreator::created);
        creator->create(answer(QStringLiteral("GONE%1").arg(round)));
        // Deleted right after create, while the device is still starting.
        delete creator;
        QVERIFY(watch.destroyed());
        QVERIFY2(watch.runningThreads().isEmpty(), qPrintable(watch.runningThreads().join(", ")));
        // A creator that is gone must never have reported a device.
        QCOMPARE(created.count(), 0);
    }
    // All device worker threads end, even those of devices that never finished starting.
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventMs);
}

QTEST_GUILESS_MAIN(TestDeviceCreator)
#include "tst_devicecreator.moc"
