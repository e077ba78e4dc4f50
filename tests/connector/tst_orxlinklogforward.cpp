#include <atomic>

#include <QtTest>

#include <QScopeGuard>

#include "childprocess.h"
#include "devicefixtures.h"
#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicemanager.h"
#include "device/mappinghelper.h"
#include "enets/enetsmanager.h"
#include "helpers/logger.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "storage/unqlitestorage.h"
#include "virtualdevice.h"

// Log warnings forwarded to the connector's own device, in child processes: the logger is
// process-wide.
namespace {
// Store files are synced to disk on every commit: a busy disk can take long.
const int stepTimeoutMs = 120000;
// Half the forwarding window's 60 s default: a window set far below it ends well within.
const int windowBoundMs = 30000;

bool waitUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, stepTimeoutMs);
}

bool writeDone(const std::function<void(QObject*, AbstractDevice::DoneCallback)>& write)
{
    QObject context;
    bool done = false;
    write(&context, [&done] { done = true; });
    return waitUntil([&done] { return done; });
}

// Returns once the device has handled what was posted to it and to this thread before: the first
// read lets this thread's queued lines go out to the device, the second is answered after their
// writes and what those writes announced here.
bool settled(Device* device)
{
    for (int round = 0; round < 2; ++round) {
        QObject context;
        bool answered = false;
        device->readValues(&context, [&answered](const QVariantMap&) { answered = true; });
        if (!waitUntil([&answered] { return answered; }))
            return false;
    }
    return true;
}

// An own device as an older connector left it: no message node.
bool seedDeviceWithoutMessages(StorageProvider* store)
{
    const QUuid uuid = QUuid::createUuid();
    QVariantMap meta = VirtualDevice::virtualDeviceMeta(uuid);
    QVariantMap children = meta.value("deviceData").toMap().value("children").toMap();
    children.remove("messages");
    meta = MappingHelper::setValue(meta, QStringList{"deviceData", "children"}, children);
    {
        Device device(uuid);
        // Emitted on the device's own thread: it may come before any wait starts.
        QSignalSpy ready(&device, &Device::initialized);
        device.start();
        if (!waitUntil([&ready] { return ready.count() >= 1; }))
            return false;
        if (!writeDone([&](QObject* c, auto done) { device.writeMeta(meta, c, done); }))
            return false;
        const QVariantMap values = VirtualDevice::virtualDeviceValues("127.0.0.1", "00:00:00:00:00:00");
        if (!writeDone([&](QObject* c, auto done) { device.writeValues(values, c, done); }))
            return false;
    }
    store->write("devices", "[\"" + uuid.toByteArray() + "\"]");
    return store->readBlocking("devices").toByteArray().contains(uuid.toByteArray());
}

// Child: the main object's managers without discovery and cloud traffic, its own device with
// "logMessage" as asked, then warnings. Prints every message the device's message node took and
// how often a write of a forwarded line found no message node.
int childMain(int argc, char** argv, const QString& scenario)
{
    SystemHelper::initConfigurationPath();
    Orxlink app(argc, argv);
    auto* d = app.findChild<OrxlinkPrivate*>();
    if (!d)
        return 3;
    d->logger = new Logger(d, false);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    std::atomic<int> missingNode{0};
    QObject::connect(
        d->logger, &Logger::logMessage, d->logger,
        [&missingNode](const QString&, const QString& message) {
            if (message.contains("no child") && message.contains("messages"))
                ++missingNode;
        },
        Qt::DirectConnection);

    auto* store = new UnqliteStorage(QStringLiteral("Orxlink"), d);
    // Everything that has a thread goes while the core application exists, also after a failed step.
    const auto release = qScopeGuard([d, store] {
        d->releaseManagers();
        delete store;
    });
    QSignalSpy storeReady(store, &StorageProvider::initialized);
    store->start();
    if (!storeReady.wait(stepTimeoutMs))
        return 4;
    const bool selfFeed = scenario == QLatin1String("self-feed");
    if (selfFeed && !seedDeviceWithoutMessages(store))
        return 5;

    d->cloudManager = new LegacyCloudManager(d, QStringLiteral("Orxlink:0.0.0.2320"), store, 600000);
    d->deviceManager = new DeviceManager(d, store);
    d->connectionManager = new DeviceConnectionManager(d);
    d->enetsManager = new EnetsManager(d);
    d->connectDeviceEvents();
    QSignalSpy loaded(d->deviceManager.load(), &DeviceManager::initialized);
    d->deviceManager.load()->start();
    if (!loaded.wait(stepTimeoutMs))
        return 6;
    d->virtualDevice->initVirtualDevice();
    Device* device = nullptr;
    if (!waitUntil([&] {
            QObject context;
            bool answered = false;
            d->deviceManager.load()->getBySn(SystemHelper::machineId(), &context, [&](Device* found) {
                device = found;
                answered = true;
            });
            waitUntil([&answered] { return answered; });
            return device && d->virtualDevice->logDevice() == device;
        }))
        return 7;
    // Far below the default: the parent bounds the burst's count line.
    d->virtualDevice->setLogForwardWindow(4000);

    const bool enabled = scenario != QLatin1String("off");
    const QVariantMap config{{"deviceData", QVariantMap{{"config", QVariantMap{{"logMessage", enabled}}}}}};
    if (!writeDone([&](QObject* c, auto done) { device->writeConfig(config, c, done); }))
        return 8;

    QObject context;
    QStringList taken;
    if (!selfFeed)
        device->observeValues(
            QStringLiteral("messages"),
            [&taken](const QVariantMap& tree) {
                const QVariantMap entry = tree.value("messages").toMap().value("value").toMap();
                taken.append(QStringLiteral("%1|%2|%3|%4")
                                 .arg(entry.value("code").toString(), entry.value("level").toString(),
                                      entry.value("msg").toString(), entry.value("confirmable").toString()));
            },
            &context);
    if (!settled(device))
        return 9;
    const int before = missingNode;

    QElapsedTimer window;
    window.start();
    qWarning("first warning");
    // In the window that the first line opens.
    if (scenario == QLatin1String("burst")) {
        for (int i = 0; i < 12; ++i)
            qWarning("burst %d", i);
    }
    // The parent judges what was taken; the waits only give it time. Switched off, nothing comes.
    const int expected = scenario == QLatin1String("burst") ? 11 : 1;
    if (selfFeed)
        (void)waitUntil([&missingNode, before] { return missingNode - before >= 1; });
    else if (enabled && waitUntil([&taken, expected] { return taken.size() >= expected; }) &&
             scenario == QLatin1String("burst"))
        std::printf("counted after %lld ms\n", window.elapsed());
    // Whatever those lines made further has reached the device and come back.
    if (!settled(device))
        return 10;

    for (const QString& line : taken)
        std::printf("taken %s\n", qPrintable(line));
    std::printf("missing %d\n", missingNode - before);
    std::fflush(stdout);
    return 0;
}

// Counts the configuration reads made with a path.
class CountingDevice : public Device
{
public:
    using Device::Device;
    using Device::readConfig;
    void readConfig(const QString& path, QObject* context, MapCallback callback) override
    {
        ++configReads;
        Device::readConfig(path, context, std::move(callback));
    }
    int configReads = 0;
};

QStringList lines(const QByteArray& out, const QString& prefix)
{
    QStringList result;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith(prefix.toUtf8()))
            result.append(QString::fromUtf8(line.mid(prefix.size())));
    }
    return result;
}

// Each child starts on a configuration folder of its own.
ChildResult runChild(const QString& scenario)
{
    QTemporaryDir folder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PROGRAMDATA", folder.path());
    // A hung child is ended before the test's own time-out, so that its output is shown.
    return ChildProcess::run(scenario, {}, env, 250000);
}
} // namespace

class TestOrxlinkLogForward : public QObject
{
    Q_OBJECT

private slots:
    void forwarding_data();
    void forwarding();
    void writingAForwardedLineIsNotForwarded();
    void floodFollowsTheObservedSwitch();
};

void TestOrxlinkLogForward::forwarding_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("taken");

    QTest::newRow("off") << "off" << QStringList();
    QTest::newRow("on") << "on" << QStringList{"0x0|Warning|first warning|false"};
    // Ten lines a window, the rest counted in one line when it ends.
    QStringList burst{"0x0|Warning|first warning|false"};
    for (int i = 0; i < 9; ++i)
        burst.append(QStringLiteral("0x0|Warning|burst %1|false").arg(i));
    burst.append("0x0|Warning|3 further log messages were not forwarded|false");
    QTest::newRow("burst") << "burst" << burst;
}

void TestOrxlinkLogForward::forwarding()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, taken);

    const ChildResult result = runChild(scenario);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(lines(result.out, "taken "), taken);
    if (scenario == QLatin1String("burst")) {
        // The window set ends with the count line, well before the default one could.
        const QStringList counted = lines(result.out, "counted after ");
        QCOMPARE(counted.size(), 1);
        QVERIFY2(counted.first().section(' ', 0, 0).toInt() < windowBoundMs, qPrintable(counted.first()));
    }
}

void TestOrxlinkLogForward::writingAForwardedLineIsNotForwarded()
{
    // Each write of a forwarded line warns that the node is missing; that warning stays in the log.
    const ChildResult result = runChild("self-feed");
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(lines(result.out, "missing "), QStringList{"1"});
}

void TestOrxlinkLogForward::floodFollowsTheObservedSwitch()
{
    QTemporaryDir folder;
    qputenv("PROGRAMDATA", folder.path().toLocal8Bit());
    SystemHelper::initConfigurationPath();
    const QUuid uuid = QUuid::createUuid();
    CountingDevice device(uuid, VirtualDevice::virtualDeviceMeta(uuid));
    QVERIFY(startAndWait(device));
    const auto setSwitch = [&device](bool on) {
        const QVariantMap config{{"deviceData", QVariantMap{{"config", QVariantMap{{"logMessage", on}}}}}};
        return writeDone([&](QObject* c, auto done) { device.writeConfig(config, c, done); });
    };
    // A read answered after everything the device sent before it.
    const auto settled = [&device] {
        readTree([&device](QObject* c, auto cb) { device.readValues(c, cb); });
    };
    QVERIFY(setSwitch(true));
    QObject context;
    QStringList taken;
    device.observeValues(
        "messages",
        [&taken](const QVariantMap& tree) {
            taken.append(tree.value("messages").toMap().value("value").toMap().value("msg").toString());
        },
        &context);

    VirtualDevice own(nullptr, nullptr, nullptr);
    own.connectLogMessages(&device);
    settled();
    const int reads = device.configReads;
    // Warnings can come from the network: beyond the cap they cost nothing.
    for (int i = 0; i < 30; ++i)
        own.forwardLogMessage(&device, "Warning", QStringLiteral("flood %1").arg(i));
    QTRY_COMPARE_WITH_TIMEOUT(taken.size(), VirtualDevice::logForwardLimit, stepTimeoutMs);
    settled();
    QCOMPARE(taken.size(), VirtualDevice::logForwardLimit);
    QCOMPARE(taken.first(), QStringLiteral("flood 0"));
    QCOMPARE(device.configReads, reads);

    // Switched off, nothing more is taken. The window set ends the running one at once: the count of
    // the suppressed ones comes well before the 60 s default could end it.
    QElapsedTimer window;
    window.start();
    own.setLogForwardWindow(0);
    QVERIFY(setSwitch(false));
    settled();
    QTRY_VERIFY_WITH_TIMEOUT(taken.size() > VirtualDevice::logForwardLimit, stepTimeoutMs);
    QVERIFY2(window.elapsed() < windowBoundMs,
             qPrintable(QStringLiteral("counted after %1 ms").arg(window.elapsed())));
    const int before = taken.size();
    own.forwardLogMessage(&device, "Warning", "off");
    settled();
    QCOMPARE(taken.size(), before);
}

ORX_TEST_MAIN_WITH_CHILD(TestOrxlinkLogForward, childMain)
#include "tst_orxlinklogforward.moc"
