/*
 * Builds OrxlinkPrivate by hand in startConnector, with its cloud, registry, connection and
 * discovery managers on a SignedInCloud's storage, and wired as at start. Each test then drives
 * device creation from discovery answers, cloud registration, segment writes and transactions,
 * deletion from the cloud, and the own virtual device. A discovery answer enters in one of three
 * ways: by emitting discoveredInformationChanged, by emitting the peer's getResponseReceived, or
 * through a FakeEnetsDevice answering over loopback UDP on ports picked at each start. init starts
 * a new SignedInCloud for every test, and cleanup deletes the connector, the fake device and the
 * cloud in that order. Reads of device trees go through waitFor, which spins the event loop until
 * the callback fires.
 */
#include <algorithm>

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include "cloudstandin.h"
#include "device/device.h"
#include "destructionwatch.h"
#include "devicefixtures.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicemanager.h"
#include "device/devicestate.h"
#include "device/mappinghelper.h"
#include "enets/enetsmanager.h"
#include "enets/enetspeer.h"
#include "fakeenetsdevice.h"
#include "helpers/networkhelper.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "loopbackdiscovery.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "signedincloud.h"
#include "storage/unqlitestorage.h"
#include "treefixtures.h"
#include "virtualdevice.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpSocket>
#include <QUdpSocket>

#include "http/qhttprequest.h"
#include "http/qhttpserver.h"

// The connector's main object with real devices, the device registry, discovery on loopback and
// the cloud stand-in.
namespace {
// Path prefix of the network settings group. The networkSettingsReachTheRoot rows append ip,
// location or description to it.
const QString network = QStringLiteral("deviceData.children.settings.children.network.children.");
// Hardware address shared by the fake device and every answer() built here.
const QString mac = QStringLiteral("02:4f:52:00:00:17");
// A reference family that gets only the discovery connector.
const QString reference = QStringLiteral("60220001");
// Bound of every wait for the connector, its devices and the stand-in: it ends with the event, so
// it is long enough for a stalled machine.
constexpr int eventTimeout = 60000;

// ask receives a context object and a callback. The context lives on this stack frame, so a
// callback that comes after the timeout is dropped. On timeout it warns and returns a
// value-initialised T, such as null, empty or 0.
template <typename T> T waitFor(std::function<void(QObject*, std::function<void(const T&)>)> ask)
{
    QObject context;
    T result{};
    bool done = false;
    ask(&context, [&](const T& value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&done] { return done; }, eventTimeout))
        qWarning("no answer");
    return result;
}

QVariantMap readTransactions(Device* device)
{
    return waitFor<QVariantMap>([device](QObject* c, auto cb) { device->readTransaction(c, cb); });
}

QVariantMap readConfig(Device* device)
{
    return waitFor<QVariantMap>([device](QObject* c, auto cb) { device->readConfig(c, cb); });
}

QVariant readValue(Device* device, const QString& path)
{
    return waitFor<QVariant>([device, path](QObject* c, auto cb) { device->readValue(path, c, cb); });
}

QString cloudIdOf(Device* device)
{
    // An empty string means the device has no cloud id, that is, it is not registered.
    return waitFor<QVariant>([device](QObject* c, auto cb) { device->readDeviceConfig(c, cb); }).toString();
}

// Reads the state of a node's transaction. For example, stateAt(tree, limit) reads
// deviceData.children.settings.children.limit.transaction.state.
QString stateAt(const QVariantMap& tree, const QString& path)
{
    return MappingHelper::getMap(tree, path + ".transaction").value("state").toString();
}

// Only the serial number and IP vary. A later answer with another IP lets a test see an update
// land in internal.enets.ip.
EnetsInformation answer(const QString& sn, const QString& ip = QStringLiteral("127.0.0.9"))
{
    EnetsInformation info;
    info.hardwareAddress = mac;
    info.ipAddress = ip;
    info.sn = sn;
    info.name = QStringLiteral("Boiler");
    info.ref = reference;
    return info;
}

// The settings nodes a connector would have made for the device's parameters.
QVariantMap settingsMeta()
{
    return treeFromJson("{'deviceData': {'children': {"
                        "  'settings': {'type': 'GroupDeviceData', 'children': {"
                        "    'limit': {'type': 'NumberDeviceData'},"
                        "    'mode': {'type': 'NumberDeviceData'},"
                        "    'network': {'type': 'GroupDeviceData', 'children': {"
                        "      'ip': {'type': 'ValueDeviceData'},"
                        "      'location': {'type': 'ValueDeviceData'},"
                        "      'description': {'type': 'ValueDeviceData'}}}}}}}}");
}

// Threads of this process; the global pool's come and go and are left out.
int threadCount()
{
    // Counts entries under /proc/self/task whose comm name does not start with "Thread (pooled)".
    // Entries that cannot be opened are not counted.
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && !name.readAll().startsWith("Thread (pooled)"))
            ++count;
    }
    return count;
}

// The devices' store files in the configuration folder.
QStringList storeFiles()
{
    // deletedDevicesAreFreed filters these names by a device's uuid to find its files.
    return QDir(SystemHelper::configurationPath())
        .entryList({QStringLiteral("trees-*"), QStringLiteral("cache-*")}, QDir::Files);
}
// Holds the HTTP thread at the first call relayed to the request until the test resumes it.
class HoldFirstRelay : public QObject
{
public:
    HoldFirstRelay(QSemaphore* held, QSemaphore* resume, QObject* parent)
        : QObject(parent)
        , m_held(held)
        , m_resume(resume)
    {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        // MetaCall is the event type of a queued call posted to the object. Only the first one is
        // held.
        if (event->type() == QEvent::MetaCall && !m_done) {
            m_done = true;
            // Releasing held tells the test the HTTP thread is now blocked. tryAcquire keeps it
            // blocked until the test releases resume, or until eventTimeout if it never does.
            m_held->release();
            m_resume->tryAcquire(1, eventTimeout);
        }
        // The event is not consumed, so the held call still runs once the thread goes on.
        return false;
    }

private:
    QSemaphore* m_held;
    QSemaphore* m_resume;
    bool m_done = false;
};
} // namespace

class TestOrxlinkDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void quickAnswersCreateOneDevice();
    void registrationAndOrganisationChange();
    void registrationWaitsForTheConnection();
    void oneRegistrationPerDevice();
    void registrationUnderWayAcrossOrganisationChange();
    void registrationOutlastsFailedMeta();
    void valueRefusedWith413IsSentAgain();
    void writtenSetsOnlyThatDevice();
    void writtenFollowsOrganisationChange();
    void transactionStatesReported_data();
    void transactionStatesReported();
    void networkSettingsReachTheRoot_data();
    void networkSettingsReachTheRoot();
    void deletedDevicesAreFreed();
    void virtualDeviceOnce();
    void virtualDeviceMadeOnceTheRegistryAnswers();
    void stopWhileTheOwnDeviceStarts();
    void unrequestedAnswersCreateNothing();
    void discoveryStopsAtTheDeviceLimit();
    void answerWhilePendingIsApplied();
    void silentRegistryCreatesNothingUntilItAnswers();
    void creationPastItsDeadlineIsAbandoned();
    void interfaceFilterFromTheCloud();
    void cloudIdRequestWhileTheDeviceIsFreed();

private:
    // The main object with its managers on the stand-in's store, wired as at start.
    void startConnector(bool discovery = false, const QList<NetworkInterfaceDescriptor>& interfaces = {
                                                    LoopbackDiscovery::interface()});
    void stopConnector();
    Device* deviceFor(const QString& sn);
    // With discovery and the cloud connected: the fake device, once registered and attached.
    Device* discoveredAndRegistered();
    Device* addDevice(const QString& sn);
    // A get answer as the discovery peer reports it, through the discovery manager.
    void report(const EnetsInformation& info);
    // With the cloud connected: a new device whose register request the stand-in holds.
    Device* registeringOnHold();
    int deviceCount();
    // A device that was never started, so never answers, added under a short task deadline: each
    // search by serial number ends at the deadline while it is there.
    Device* addSilentDevice();
    void setCloudId(Device* device, const QString& cloudId);

    std::unique_ptr<SignedInCloud> cloud;
    // Owned by the test: deleting it in stopConnector takes its managers with it.
    OrxlinkPrivate* d = nullptr;
    FakeEnetsDevice* fake = nullptr;
};

void TestOrxlinkDevices::initTestCase()
{
    SystemHelper::initConfigurationPath();
    // Sets the time-out between registration attempts to 0, which oneRegistrationPerDevice relies
    // on.
    qputenv("ORXDEVICEREGISTRATIORTIMEOUT", "0");
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestOrxlinkDevices::init()
{
    cloud = std::make_unique<SignedInCloud>();
    QVERIFY(cloud->start());
}

void TestOrxlinkDevices::cleanup()
{
    // The connector goes before the cloud, because its managers were built on the cloud's storage.
    stopConnector();
    delete fake;
    fake = nullptr;
    cloud.reset();
}

void TestOrxlinkDevices::startConnector(bool discovery, const QList<NetworkInterfaceDescriptor>& interfaces)
{
    // Every manager is parented to d, so stopConnector's delete frees them all.
    d = new OrxlinkPrivate(nullptr);
    d->cloudManager =
        new LegacyCloudManager(d, QStringLiteral("Orxlink:0.0.0.2320"), cloud->storage(), 600000);
    d->deviceManager = new DeviceManager(d, cloud->storage());
    d->connectionManager = new DeviceConnectionManager(d);
    d->enetsManager = new EnetsManager(d);
    // Wired before the registry starts, so no device event from the start is missed.
    d->connectDeviceEvents();
    QSignalSpy loaded(d->deviceManager.load(), &DeviceManager::initialized);
    d->deviceManager.load()->start();
    // The registry must report initialized before any device is added or looked up.
    QVERIFY(loaded.wait(eventTimeout));

    if (discovery) {
        const auto [requestPort, responsePort] = LoopbackDiscovery::freePorts();
        QVERIFY(requestPort && responsePort);
        // The ports stay in the environment. deletedDevicesAreFreed reads them back to restart the
        // fake device on the same ports.
        qputenv("ORXENETSREQUESTPORT", QByteArray::number(requestPort));
        qputenv("ORXENETSRESPONSEPORT", QByteArray::number(responsePort));
        // The fake device answers as serial number SN-77 of the reference family, and replies to
        // the loopback broadcast address.
        fake = new FakeEnetsDevice;
        fake->setHardwareAddress(mac);
        fake->setIpAddress(QStringLiteral("127.0.0.1"));
        fake->setName(QStringLiteral("Boiler"));
        fake->setValue(QStringLiteral("REF"), reference);
        fake->setValue(QStringLiteral("REF_Name"), QStringLiteral("Boiler"));
        fake->setValue(QStringLiteral("DEV_SN"), QStringLiteral("SN-77"));
        fake->setReplyAddress(LoopbackDiscovery::broadcastAddress());
        QVERIFY(fake->start(requestPort, responsePort));
        EnetsPeer* peer = d->enetsManager->peer();
        peer->setBroadcastAddress(LoopbackDiscovery::broadcastAddress());
        peer->setInterfaceList(interfaces);
        QSignalSpy up(peer, &EnetsPeer::connected);
        d->enetsManager->startDetection(1, 1);
        // Discovery counts as running once the peer reports connected.
        QVERIFY(up.wait(eventTimeout));
    }
}

void TestOrxlinkDevices::stopConnector()
{
    delete d;
    // Reset to null so that cleanup's second call deletes nothing.
    d = nullptr;
}

Device* TestOrxlinkDevices::deviceFor(const QString& sn)
{
    // Returns null when no device has that serial number, or when the registry does not answer in
    // time.
    return waitFor<Device*>([this, sn](QObject* c, auto cb) { d->deviceManager.load()->getBySn(sn, c, cb); });
}

Device* TestOrxlinkDevices::discoveredAndRegistered()
{
    startConnector(true);
    // Every failed wait returns null, so callers only need to check the pointer.
    if (!SignedInCloud::startAndConnect(d->cloudManager, eventTimeout))
        return nullptr;
    Device* device = nullptr;
    if (!QTest::qWaitFor([&] { return (device = deviceFor("SN-77")) != nullptr; }, eventTimeout))
        return nullptr;
    const bool ready = QTest::qWaitFor(
        [&] { return !cloudIdOf(device).isEmpty() && device->hasConnector(Types::Enets); }, eventTimeout);
    return ready ? device : nullptr;
}

Device* TestOrxlinkDevices::registeringOnHold()
{
    startConnector();
    if (!SignedInCloud::startAndConnect(d->cloudManager, eventTimeout))
        return nullptr;
    cloud->standIn()->setOperationFault("mutation register", CloudStandIn::Fault::BlackHole);
    Device* device = addDevice("SN-1");
    const bool held =
        QTest::qWaitFor([this] { return cloud->operations("mutation register").size() == 1; }, eventTimeout);
    return held ? device : nullptr;
}

int TestOrxlinkDevices::deviceCount()
{
    return waitFor<int>([this](QObject* c, auto cb) { d->deviceManager.load()->devicesCount(c, cb); });
}

Device* TestOrxlinkDevices::addSilentDevice()
{
    // The deadline is lowered before the silent device is added, so every later search already
    // uses it.
    d->deviceManager.load()->setTaskDeadline(300);
    auto* silent = new Device(QUuid::createUuid());
    d->deviceManager.load()->addDevice(silent);
    return silent;
}

Device* TestOrxlinkDevices::addDevice(const QString& sn)
{
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    // Emitting the discovery manager's signal skips the UDP path entirely. The device is the first
    // argument of deviceAdded, and null is returned if none comes.
    emit d->enetsManager->discoveredInformationChanged(answer(sn));
    if (!added.wait(eventTimeout))
        return nullptr;
    return added.last().at(0).value<Device*>();
}

void TestOrxlinkDevices::report(const EnetsInformation& info)
{
    emit d->enetsManager->peer()->getResponseReceived(info);
}

// Blocks in the event loop until the device has stored the id. An empty id clears the
// registration.
void TestOrxlinkDevices::setCloudId(Device* device, const QString& cloudId)
{
    bool done = false;
    QObject context;
    device->setCloudConfig(
        &context, [&done] { done = true; }, cloudId, DeviceDataModSet());
    QVERIFY(QTest::qWaitFor([&done] { return done; }, eventTimeout));
}

void TestOrxlinkDevices::quickAnswersCreateOneDevice()
{
    startConnector();
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    // Two identical answers back to back. Only one device may come of them, and the 300 ms wait
    // below catches a late second one.
    emit d->enetsManager->discoveredInformationChanged(answer("SN-1"));
    emit d->enetsManager->discoveredInformationChanged(answer("SN-1"));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
    QTest::qWait(300);
    QCOMPARE(added.count(), 1);
    QCOMPARE(deviceCount(), 1);

    // A later answer updates the device it created.
    Device* device = added.first().at(0).value<Device*>();
    QVERIFY(device->state()->isDiscovered());
    // The flag is cleared so that the later answer setting it again is visible.
    device->state()->setDiscovered(false);
    emit d->enetsManager->discoveredInformationChanged(answer("SN-1", "127.0.0.10"));
    QTRY_COMPARE_WITH_TIMEOUT(readValue(device, "internal.enets.ip").toString(), QStringLiteral("127.0.0.10"),
                              eventTimeout);
    QVERIFY(device->state()->isDiscovered());
    QCOMPARE(deviceCount(), 1);
}

void TestOrxlinkDevices::registrationAndOrganisationChange()
{
    startConnector();
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    CloudStandIn* standIn = cloud->standIn();
    const qint64 writeTime = 1700000000999;
    standIn->setWriteAnswerTime(QString::number(writeTime));
    QSignalSpy written(d->cloudManager, &LegacyCloudManager::written);
    Device* first = addDevice("SN-1");
    Device* second = addDevice("SN-2");
    QVERIFY(first && second);
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(first).isEmpty() && !cloudIdOf(second).isEmpty(), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    const QString firstId = cloudIdOf(first);
    QCOMPARE(cloud->standIn()->thing(firstId).serialnum, QStringLiteral("SN-1"));
    QCOMPARE(cloud->operations("mutation register").size(), 2);
    // Registered devices send their meta and subscribe to their configuration changes.
    QTRY_VERIFY_WITH_TIMEOUT(!cloud->standIn()->thing(firstId).meta.isEmpty(), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(cloud->subscriptions("subscription configurationChange").size(), 2,
                              eventTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(!MappingHelper::getMap(readConfig(first), "deviceData.children.settings.config")
                                  .value("updateTime")
                                  .isNull(),
                             eventTimeout);
    // Every write of the registrations has come back to its device.
    const auto updateTime = [this](Device* device, const QString& segment) {
        return MappingHelper::getMap(readConfig(device), "deviceData.children." + segment + ".config")
            .value("updateTime")
            .toLongLong();
    };
    const auto writesApplied = [&]() {
        const auto writes = standIn->segmentWrites();
        if (writes.isEmpty() || written.count() != writes.size())
            return false;
        for (const auto& write : writes) {
            if (updateTime(write.thingId == firstId ? first : second, write.segment) != writeTime)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(writesApplied(), eventTimeout);

    // The cloud answers the next registrations without times: none of the old ones stays. The new
    // registrations stop at their meta, before their data are written.
    for (const QString& id : standIn->thingIds())
        standIn->setThingTimes(id, {});
    standIn->setOperationFault("mutation meta", CloudStandIn::Fault::BlackHole);
    const int metas = cloud->operations("mutation meta").size();
    emit d->cloudManager->establishedConnection(true);
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations("mutation register").size(), 4, eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(cloudIdOf(first), firstId, eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations("mutation meta").size(), metas + 2, eventTimeout);
    for (Device* device : {first, second}) {
        const QVariantMap children = MappingHelper::getMap(readConfig(device), "deviceData.children");
        // None of the old update times may survive re-registration: with meta held, no new time is
        // written, so every segment reads 0.
        for (auto it = children.cbegin(); it != children.cend(); ++it)
            QCOMPARE(it.value().toMap().value("config").toMap().value("updateTime").toLongLong(), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(cloudIdOf(first), firstId, eventTimeout);
    QCOMPARE(deviceCount(), 2);
}

void TestOrxlinkDevices::registrationWaitsForTheConnection()
{
    startConnector();
    Device* device = addDevice("SN-1");
    QVERIFY(device);
    // The registrator is made once the device's cloud id is read: from then on it waits.
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 1, eventTimeout);
    QVERIFY(cloudIdOf(device).isEmpty());

    // The connection's first collect finds the device unregistered.
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    QCOMPARE(cloud->standIn()->thing(cloudIdOf(device)).serialnum, QStringLiteral("SN-1"));
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
}

void TestOrxlinkDevices::oneRegistrationPerDevice()
{
    Device* device = registeringOnHold();
    QVERIFY(device);
    CloudStandIn* standIn = cloud->standIn();
    // Collects while the answer is awaited; the time-out between attempts is 0 here.
    CollectResult unregistered;
    unregistered.unregistered << device->uuid().toString();
    // Two collects name the device unregistered, one handled before a forced collect and one
    // after, while its register request is held. None of them may send a second request.
    d->handleCollectResult(unregistered);
    d->cloudManager->forceCollect();
    d->handleCollectResult(unregistered);
    QTest::qWait(500);
    QCOMPARE(cloud->operations("mutation register").size(), 1);

    standIn->setOperationFault("mutation register", CloudStandIn::Fault::None);
    // Only now does the held request get its answer.
    QCOMPARE(standIn->releaseHeld(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    // A collect made before the registration ended still names the device.
    d->handleCollectResult(unregistered);
    QTest::qWait(500);
    QCOMPARE(cloud->operations("mutation register").size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    QCOMPARE(standIn->thingIds().size(), 1);
}

void TestOrxlinkDevices::registrationUnderWayAcrossOrganisationChange()
{
    Device* device = registeringOnHold();
    QVERIFY(device);
    CloudStandIn* standIn = cloud->standIn();

    QSignalSpy established(d->cloudManager, &CloudManager::establishedConnection);
    // Switching the organisation and requesting a new token reconnects. The still-held
    // registration must be sent again under org-2.
    standIn->setRorg("org-2");
    d->cloudManager->requestToken(d->cloudManager->refreshToken().text());
    QTRY_VERIFY_WITH_TIMEOUT(!established.isEmpty(), eventTimeout);
    QCOMPARE(established.last().first().toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations("mutation register").size(), 2, eventTimeout);

    // The old organisation's answer arrives after the reset.
    QCOMPARE(standIn->releaseHeld(1), 1);
    QTRY_COMPARE_WITH_TIMEOUT(standIn->thingIds().size(), 1, eventTimeout);
    const QString oldThing = standIn->thingIds().first();
    QCOMPARE(standIn->thing(oldThing).org, SignedInCloud::org());
    QTest::qWait(500);
    QVERIFY(cloudIdOf(device) != oldThing);

    standIn->setOperationFault("mutation register", CloudStandIn::Fault::None);
    standIn->releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    QCOMPARE(standIn->thing(cloudIdOf(device)).org, QStringLiteral("org-2"));
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    QTest::qWait(300);
    QCOMPARE(standIn->thing(cloudIdOf(device)).org, QStringLiteral("org-2"));
    // The old thing gets no meta, so nothing was sent to the abandoned registration.
    QVERIFY(standIn->thing(oldThing).meta.isEmpty());
}

void TestOrxlinkDevices::registrationOutlastsFailedMeta()
{
    startConnector();
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    // Short retry delays keep the failing meta calls quick.
    d->cloudManager->setRetryDelays(50, 400);
    CloudStandIn* standIn = cloud->standIn();
    standIn->setNewThingConfig(R"({"deviceData":{"children":{"info":{"config":{"interval":30}}}}})");
    // The meta call fails with 500 three times. At least four meta operations therefore means
    // three failures and one success.
    standIn->setGraphqlAnswer("mutation meta", 500, R"({"message":"Internal"})", 3);
    Device* device = addDevice("SN-1");
    QVERIFY(device);
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    const QString thing = cloudIdOf(device);
    QTRY_VERIFY_WITH_TIMEOUT(!standIn->thing(thing).meta.isEmpty(), eventTimeout);
    QVERIFY(cloud->operations("mutation meta").size() >= 4);
    // The configuration of its answer reached the device, and the registration ended.
    QTRY_COMPARE_WITH_TIMEOUT(MappingHelper::getMap(readConfig(device), "deviceData.children.info.config")
                                  .value("interval")
                                  .toInt(),
                              30, eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(standIn->thing(thing).segments.contains("info"), eventTimeout);
}

void TestOrxlinkDevices::valueRefusedWith413IsSentAgain()
{
    startConnector();
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    CloudStandIn* standIn = cloud->standIn();
    Device* device = addDevice("SN-1");
    QVERIFY(device);
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    const QString thing = cloudIdOf(device);
    const auto sentName = [standIn, thing]() {
        return standIn->thing(thing).segments.value("info").value("info.name").value("value").toString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(sentName(), QStringLiteral("Boiler"), eventTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(!MappingHelper::getMap(readConfig(device), "deviceData.children.info.config")
                                  .value("updateTime")
                                  .isNull(),
                             eventTimeout);

    // A gateway refuses the small write once.
    standIn->setGraphqlAnswer("mutation addInfo", 413, R"({"message":"Request entity too large"})", 1);
    QTest::qWait(20);
    device->writeValue("info.name", "Boiler 2", nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT(readValue(device, "info.name").toString(), QStringLiteral("Boiler 2"),
                              eventTimeout);
    const int writes = cloud->operations("mutation addInfo").size();
    d->cloudManager->forceCollect();
    QTRY_COMPARE_WITH_TIMEOUT(cloud->operations("mutation addInfo").size(), writes + 1, eventTimeout);
    QTest::qWait(300);
    QCOMPARE(sentName(), QStringLiteral("Boiler"));

    d->cloudManager->forceCollect();
    QTRY_COMPARE_WITH_TIMEOUT(sentName(), QStringLiteral("Boiler 2"), eventTimeout);
}

void TestOrxlinkDevices::writtenSetsOnlyThatDevice()
{
    startConnector();
    Device* first = addDevice("SN-1");
    Device* second = addDevice("SN-2");
    QVERIFY(first && second);
    setCloudId(first, "thing-1");
    setCloudId(second, "thing-2");
    const auto settingsTime = [](Device* device) {
        return MappingHelper::getMap(readConfig(device), "deviceData.children.settings.config")
            .value("updateTime");
    };
    const QVariant before = settingsTime(second);

    // thing-1 names only the first device. The second one's settings time must stay as it was.
    emit d->cloudManager->written("thing-1", "settings", 1700000000123);
    QTRY_COMPARE_WITH_TIMEOUT(settingsTime(first).toLongLong(), 1700000000123, eventTimeout);
    // The look-up that wrote the first one has answered: a write to the other would have been
    // posted with it, before this read.
    QCOMPARE(settingsTime(second), before);
    // Only the written segment changes: the first device's info time is not set to this value.
    QVERIFY(MappingHelper::getMap(readConfig(first), "deviceData.children.info.config").value("updateTime") !=
            QVariant(qint64(1700000000123)));
}

void TestOrxlinkDevices::writtenFollowsOrganisationChange()
{
    startConnector();
    Device* first = addDevice("SN-1");
    Device* second = addDevice("SN-2");
    QVERIFY(first && second);
    setCloudId(first, "thing-1");
    const auto settingsTime = [](Device* device) {
        return MappingHelper::getMap(readConfig(device), "deviceData.children.settings.config")
            .value("updateTime")
            .toLongLong();
    };
    emit d->cloudManager->written("thing-1", "settings", 1700000000123);
    QTRY_COMPARE_WITH_TIMEOUT(settingsTime(first), 1700000000123, eventTimeout);

    // The things of the old organisation are gone; the id now names another device.
    emit d->cloudManager->establishedConnection(true);
    QTRY_VERIFY_WITH_TIMEOUT(cloudIdOf(first).isEmpty() && settingsTime(first) == 0, eventTimeout);
    setCloudId(second, "thing-1");
    emit d->cloudManager->written("thing-1", "settings", 1700000000456);
    QTRY_COMPARE_WITH_TIMEOUT(settingsTime(second), 1700000000456, eventTimeout);
    // As above: a write to the first one would have been posted before this read.
    QCOMPARE(settingsTime(first), 0);
}

void TestOrxlinkDevices::transactionStatesReported_data()
{
    QTest::addColumn<bool>("registered");
    QTest::newRow("registered") << true;
    // Neither an empty thing nor an empty transaction id is reported.
    QTest::newRow("no cloud id") << false;
}

void TestOrxlinkDevices::transactionStatesReported()
{
    QFETCH(bool, registered);
    startConnector();
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    Device* device = addDevice("SN-1");
    QVERIFY(device);
    QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty(), eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(d->registrators.size(), 0, eventTimeout);
    const QString thing = cloudIdOf(device);
    device->writeMeta(settingsMeta(), nullptr, {});
    if (!registered)
        setCloudId(device, QString(QLatin1String("")));

    const QString limit = QStringLiteral("deviceData.children.settings.children.limit");
    const QString mode = QStringLiteral("deviceData.children.settings.children.mode");
    // A registered device gets the transaction through the cloud manager, addressed by its thing
    // id. Without a cloud id it is written straight to the device.
    if (registered)
        emit d->cloudManager->newTransaction(thing, pendingTransaction("tx-1", {{limit, 4}, {mode, 1}}));
    else
        device->writeTransaction(pendingTransaction("tx-1", {{limit, 4}, {mode, 1}}), nullptr, {});
    QTRY_COMPARE_WITH_TIMEOUT(stateAt(readTransactions(device), limit), QStringLiteral("Pending"),
                              eventTimeout);

    // As a connector writes its parts.
    device->writeTransaction(MappingHelper::setValue({}, limit + ".transaction.state", "Success"), nullptr,
                             {});
    QTest::qWait(300);
    QCOMPARE(
        MappingHelper::getMap(readTransactions(device), "deviceData.transaction").value("state").toString(),
        QStringLiteral("Pending"));
    QVERIFY(cloud->standIn()->transactionReports().isEmpty());
    device->writeTransaction(MappingHelper::setValue({}, mode + ".transaction.state", "Success"), nullptr,
                             {});
    QTRY_COMPARE_WITH_TIMEOUT(
        MappingHelper::getMap(readTransactions(device), "deviceData.transaction").value("state").toString(),
        QStringLiteral("Success"), eventTimeout);
    if (registered)
        QTRY_COMPARE_WITH_TIMEOUT(cloud->standIn()->transactionReports().size(), 1, eventTimeout);
    QTest::qWait(300);
    const auto reports = cloud->standIn()->transactionReports();
    QCOMPARE(reports.size(), registered ? 1 : 0);
    if (registered) {
        QCOMPARE(reports.first().thingId, thing);
        QCOMPARE(reports.first().transactionId, QStringLiteral("tx-1"));
        // A registered device reports exactly one state for tx-1, with the thing id it was sent
        // with.
        QCOMPARE(reports.first().state, QStringLiteral("SEND_TO_DEVICE_OK"));
    }
}

void TestOrxlinkDevices::networkSettingsReachTheRoot_data()
{
    QTest::addColumn<QVariantMap>("parts");
    QTest::addColumn<QByteArray>("apply");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("reported");

    // A description change beside the IP sends an apply with addr1 only. The root stays Pending
    // and nothing is reported.
    QTest::newRow("description beside ip")
        << QVariantMap{{network + "ip", "127.0.0.9"}, {network + "description", "hall"}}
        << QByteArray("A 02:4f:52:00:00:17 addr1=127.0.0.9") << "Pending" << QString();
    // A location beside the IP goes into the same apply request on a second line. The root is then
    // Confirmed and reported as CONFIRM_SUCCESS.
    QTest::newRow("ip with location")
        << QVariantMap{{network + "ip", "127.0.0.9"}, {network + "location", "Hall 2"}}
        << QByteArray("A 02:4f:52:00:00:17 addr1=127.0.0.9\nlocation=Hall 2") << "Confirmed"
        << "CONFIRM_SUCCESS";
}

void TestOrxlinkDevices::networkSettingsReachTheRoot()
{
    QFETCH(QVariantMap, parts);
    QFETCH(QByteArray, apply);
    QFETCH(QString, root);
    QFETCH(QString, reported);

    Device* device = discoveredAndRegistered();
    QVERIFY(device);
    const QString thing = cloudIdOf(device);
    device->writeMeta(settingsMeta(), nullptr, {});

    emit d->cloudManager->newTransaction(thing, pendingTransaction("tx-9", parts));
    // The fake device must get exactly one apply request, as checked again at the end after the
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(fake->requests('A').size(), 1, eventTimeout);
    QCOMPARE(fake->requests('A').first(), apply);
    QTRY_COMPARE_WITH_TIMEOUT(stateAt(readTransactions(device), network + "ip"), QStringLiteral("Confirmed"),
                              eventTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(
        MappingHelper::getMap(readTransactions(device), "deviceData.transaction").value("state").toString(),
        root, eventTimeout);
    if (!reported.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(cloud->standIn()->transactionReports().size(), 1, eventTimeout);
    QTest::qWait(300);
    const auto reports = cloud->standIn()->transactionReports();
    QCOMPARE(reports.size(), reported.isEmpty() ? 0 : 1);
    if (!reported.isEmpty()) {
        QCOMPARE(reports.first().transactionId, QStringLiteral("tx-9"));
        QCOMPARE(reports.first().state, reported);
    }
    QCOMPARE(fake->requests('A').size(), 1);
}

void TestOrxlinkDevices::deletedDevicesAreFreed()
{
    Device* device = discoveredAndRegistered();
    QVERIFY(device);
    const int threads = threadCount();
    const int files = storeFiles().size();
    const QPair<quint16, quint16> ports{quint16(qEnvironmentVariableIntValue("ORXENETSREQUESTPORT")),
                                        quint16(qEnvironmentVariableIntValue("ORXENETSRESPONSEPORT"))};
    // Five rounds of deletion and rediscovery. Afterwards the thread count and the store files
    // must be back where they started.
    for (int round = 0; round < 5; ++round) {
        // While the device is gone the fake device stays quiet, so no answer comes between.
        fake->stop();
        const QPointer<Device> gone(device);
        const QString uuid = device->uuid().toString();
        QSignalSpy removed(d->deviceManager.load(), &DeviceManager::deviceRemoved);
        QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
        // The deletion comes from the cloud. The device must leave the registry, be freed (the
        // QPointer turns null) and lose its store files.
        QVERIFY(cloud->standIn()->pushDeletion(cloudIdOf(device)) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, eventTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(!gone, eventTimeout);
        QCOMPARE(storeFiles().filter(uuid), QStringList());
        QCOMPARE(deviceCount(), 0);

        // Discovery forgot it: its next answer makes a new device.
        QVERIFY(fake->start(ports.first, ports.second));
        QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
        device = added.first().at(0).value<Device*>();
        QVERIFY(device->uuid().toString() != uuid);
        QCOMPARE(readValue(device, "info.sn").toString(), QStringLiteral("SN-77"));
        QTRY_VERIFY_WITH_TIMEOUT(!cloudIdOf(device).isEmpty() && device->hasConnector(Types::Enets),
                                 eventTimeout);
    }
    QCOMPARE(deviceCount(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threads, eventTimeout);
    QCOMPARE(storeFiles().size(), files);
}

void TestOrxlinkDevices::virtualDeviceOnce()
{
    QUuid uuid;
    // Two starts on the same storage. The second must find the device made by the first, with the
    // same uuid, and add nothing new.
    for (int start = 0; start < 2; ++start) {
        startConnector();
        QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
        d->virtualDevice->initVirtualDevice();
        Device* device = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((device = deviceFor(SystemHelper::machineId())), eventTimeout);
        if (start == 0) {
            QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
            uuid = device->uuid();
            QCOMPARE(device->objectName(), QStringLiteral("Virtual OL Device"));
            QVERIFY(!device->state()->isDiscovered());
        } else {
            QCOMPARE(device->uuid(), uuid);
        }
        QCOMPARE(deviceCount(), 1);
        QCOMPARE(readValue(device, "info.ref").toString(), QStringLiteral("2110300060"));
        QCOMPARE(readValue(device, "info.name").toString(), QStringLiteral("Orxlink"));
        // The machine's first usable interface; loopback where it has none, as in a namespace of
        // the test's own.
        const QList<InterfaceAddressEntry> entries = NetworkHelper::addressEntries(StringFilter());
        // The IP and MAC come from the same entry list the code reads. The expected values for a
        // machine with no usable interface are the loopback address and an all-zero MAC.
        QCOMPARE(readValue(device, "settings.network.ip").toString(),
                 entries.isEmpty() ? QStringLiteral("127.0.0.1") : entries.first().entry.ip().toString());
        QCOMPARE(readValue(device, "settings.network.mac").toString(),
                 entries.isEmpty() ? QStringLiteral("00:00:00:00:00:00") : entries.first().hardwareAddress);
        QCOMPARE(waitFor<QVariantMap>([device](QObject* c, auto cb) { device->readMeta(c, cb); })
                     .value("deviceData")
                     .toMap()
                     .value("id")
                     .toString(),
                 uuid.toString());
        QTest::qWait(300);
        // The own device has no connection states, since no connector serves it.
        QVERIFY(device->state()->connectionStates().isEmpty());
        stopConnector();
    }
}

void TestOrxlinkDevices::unrequestedAnswersCreateNothing()
{
    startConnector(true);
    Device* real = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((real = deviceFor("SN-77")), eventTimeout);
    const int threads = deviceWorkerThreads();
    // The stores; journals come and go with each write.
    const QDir folder(SystemHelper::configurationPath(), QStringLiteral("*.db"));
    const int stores = folder.entryList(QDir::Files).size();

    // Answers nobody asked for, each with a serial number of its own.
    QUdpSocket sender;
    const auto responsePort = quint16(qEnvironmentVariableIntValue("ORXENETSRESPONSEPORT"));
    // A hundred unsolicited answers, each with its own hardware address and serial number. The
    // last byte of the address is i in hex, so i=10 gives "0a".
    for (int i = 0; i < 100; ++i) {
        const QString flood = QStringLiteral("02:4f:52:01:00:%1").arg(i, 2, 16, QLatin1Char('0'));
        const FakeEnetsDevice::Values values{{"REF", reference},
                                             {"REF_Name", "Flood"},
                                             {"DEV_SN", QStringLiteral("FLOOD-%1").arg(i)},
                                             {"addr1", "127.0.0.1"}};
        sender.writeDatagram(FakeEnetsDevice::getAnswer(flood, values), LoopbackDiscovery::broadcastAddress(),
                             responsePort);
    }

    // The real device beside it is still read.
    fake->setIpAddress(QStringLiteral("127.0.0.2"));
    QTRY_COMPARE_WITH_TIMEOUT(readValue(real, "internal.enets.ip").toString(), QStringLiteral("127.0.0.2"),
                              eventTimeout);
    QCOMPARE(deviceCount(), 1);
    // The flood must leave no new device, no new worker thread and no new store file.
    QCOMPARE(deviceWorkerThreads(), threads);
    QCOMPARE(folder.entryList(QDir::Files).size(), stores);
}

void TestOrxlinkDevices::discoveryStopsAtTheDeviceLimit()
{
    startConnector();
    // Discovery refuses new devices past 3. Of six answers, three are made and a single warning is
    // logged.
    d->maxDiscoveredDevices = 3;
    LogCapture log("orxlink");
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    for (int i = 0; i < 6; ++i)
        report(answer(QStringLiteral("SN-%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 3, eventTimeout);
    // The refused ones again, as at the next change: still nothing, and no second warning.
    for (int i = 3; i < 6; ++i)
        report(answer(QStringLiteral("SN-%1").arg(i), QStringLiteral("127.0.0.10")));
    QTest::qWait(500);
    QCOMPARE(added.count(), 3);
    QCOMPARE(deviceCount(), 3);
    QCOMPARE(log.warnings().filter(QStringLiteral("most devices")).size(), 1);
}

void TestOrxlinkDevices::answerWhilePendingIsApplied()
{
    startConnector();
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    // The second answer comes while the device is being made, then while it is being updated.
    report(answer("SN-1", "127.0.0.9"));
    report(answer("SN-1", "127.0.0.10"));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
    Device* device = added.first().at(0).value<Device*>();
    QTRY_COMPARE_WITH_TIMEOUT(readValue(device, "internal.enets.ip").toString(), QStringLiteral("127.0.0.10"),
                              eventTimeout);
    report(answer("SN-1", "127.0.0.11"));
    report(answer("SN-1", "127.0.0.12"));
    QTRY_COMPARE_WITH_TIMEOUT(readValue(device, "internal.enets.ip").toString(), QStringLiteral("127.0.0.12"),
                              eventTimeout);
    QCOMPARE(deviceCount(), 1);
}

void TestOrxlinkDevices::silentRegistryCreatesNothingUntilItAnswers()
{
    startConnector();
    LogCapture log("orxlink.deviceManager");
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    // The silent device makes every search by serial number stall until the 300 ms deadline.
    Device* silent = addSilentDevice();
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);

    // Each search ends at the deadline and makes nothing; the answer is taken up again.
    report(answer("SN-5"));
    // At least two warnings show the same answer was tried again after the first search ran out.
    QTRY_VERIFY_WITH_TIMEOUT(log.warnings().filter(QStringLiteral("search by serial number")).size() >= 2,
                             eventTimeout);
    QCOMPARE(added.count(), 1);

    // With the silent device gone the search succeeds. SN-5 is made, and the count stays 1 because
    // the silent device left.
    d->deviceManager.load()->removeDevice(silent);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 2, eventTimeout);
    QCOMPARE(readValue(added.last().at(0).value<Device*>(), "info.sn").toString(), QStringLiteral("SN-5"));
    QCOMPARE(deviceCount(), 1);
}

void TestOrxlinkDevices::virtualDeviceMadeOnceTheRegistryAnswers()
{
    startConnector();
    LogCapture log("orxlink.deviceManager");
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    Device* silent = addSilentDevice();
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);

    // Its look-up ends at the deadline and makes nothing; it is made once the registry answers.
    d->virtualDevice->initVirtualDevice();
    QTRY_VERIFY_WITH_TIMEOUT(!log.warnings().filter(QStringLiteral("search by serial number")).isEmpty(),
                             eventTimeout);
    QCOMPARE(added.count(), 1);
    d->deviceManager.load()->removeDevice(silent);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 2, eventTimeout);
    Device* own = added.last().at(0).value<Device*>();
    QCOMPARE(own->objectName(), QStringLiteral("Virtual OL Device"));
    QCOMPARE(d->virtualDevice->device(), own);
    // A second device must not appear later from a retry.
    QTest::qWait(1000);
    QCOMPARE(added.count(), 2);
    QCOMPARE(deviceCount(), 1);
}

// The own device still starting goes with the stop, and its threads, which report the start to
// the object that makes it, have ended before that object starts to go.
void TestOrxlinkDevices::stopWhileTheOwnDeviceStarts()
{
    startConnector();
    // Watches the virtual device object so the test can see it destroyed and which of its threads
    // were still running.
    const DestructionWatch watch(d->virtualDevice);
    d->virtualDevice->initVirtualDevice();
    // Either a Device child still being started or a finished device shows the start is under way.
    QVERIFY(QTest::qWaitFor(
        [this] { return d->virtualDevice->findChild<Device*>() || d->virtualDevice->device(); },
        eventTimeout));
    stopConnector();
    QVERIFY(watch.destroyed());
    QVERIFY2(watch.runningThreads().isEmpty(), qPrintable(watch.runningThreads().join(", ")));
    // The registry's device worker threads must also end after the stop.
    QTRY_COMPARE_WITH_TIMEOUT(deviceWorkerThreads(), 0, eventTimeout);
}

void TestOrxlinkDevices::creationPastItsDeadlineIsAbandoned()
{
    startConnector();
    LogCapture log("orxlink");
    // A deadline of 0 abandons every creation, logged as "did not complete", and adds nothing.
    d->creationDeadlineMs = 0;
    QSignalSpy added(d->deviceManager.load(), &DeviceManager::deviceAdded);
    report(answer("SN-6"));
    QTRY_VERIFY_WITH_TIMEOUT(!log.warnings().filter(QStringLiteral("did not complete")).isEmpty(),
                             eventTimeout);
    QCOMPARE(added.count(), 0);

    // The serial number is free again and the answer is taken up anew.
    d->creationDeadlineMs = 30000;
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, eventTimeout);
    QTest::qWait(300);
    QCOMPARE(added.count(), 1);
    QCOMPARE(deviceCount(), 1);
}

void TestOrxlinkDevices::interfaceFilterFromTheCloud()
{
    // Discovery on two loopback interfaces: a discover request goes out on each enabled one in
    // every round, and rounds are a second apart.
    const QList<NetworkInterfaceDescriptor> interfaces{
        LoopbackDiscovery::interface("test0", "02:00:00:00:00:01", {"127.0.0.1"}),
        LoopbackDiscovery::interface("test1", "02:00:00:00:00:02", {"127.0.0.2"})};
    // Groups the times of discover ('D') requests into rounds: a gap of more than 300 ms starts a
    // new round. For example, times 0, 5, 1000, 1004 and 2000 give rounds of 2, 2 and 1, and the
    // second round's count, 2, is returned. It gives 0 if three rounds are not seen.
    const auto interfacesInARound = [this] {
        QElapsedTimer clock;
        clock.start();
        QList<qint64> times;
        const QMetaObject::Connection seen =
            connect(fake, &FakeEnetsDevice::requestReceived, this, [&](const QByteArray& datagram) {
                if (datagram.startsWith('D'))
                    times.append(clock.elapsed());
            });
        QList<int> rounds;
        const bool counted = QTest::qWaitFor(
            [&] {
                rounds.clear();
                for (int i = 0; i < times.size(); ++i) {
                    if (i == 0 || times.at(i) - times.at(i - 1) > 300)
                        rounds.append(0);
                    ++rounds.last();
                }
                return rounds.size() >= 3;
            },
            eventTimeout);
        disconnect(seen);
        // The first one may have begun before the count.
        return counted ? rounds.at(1) : 0;
    };
    startConnector(true, interfaces);
    // A stalled reader takes two rounds in one pass and counts them as one: counted again.
    QVERIFY(QTest::qWaitFor([&] { return interfacesInARound() == 2; }, eventTimeout));
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    d->virtualDevice->initVirtualDevice();
    Device* own = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((own = deviceFor(SystemHelper::machineId())) && !cloudIdOf(own).isEmpty(),
                             eventTimeout);
    const QString thing = cloudIdOf(own);
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(cloud->standIn()->realtimeSubscriptions().cbegin(),
                                         cloud->standIn()->realtimeSubscriptions().cend(),
                                         [&](const CloudStandIn::Subscription& subscription) {
                                             return subscription.variables.value("cloudid").toString() ==
                                                    thing;
                                         }),
                             eventTimeout);

    // The cloud switches test0 off: a transaction like any other, confirmed at once.
    const QJsonArray values{QJsonObject{{"name", "settings.enets.interfaces.test0"}, {"value", "false"}}};
    QVERIFY(cloud->standIn()->pushConfigurationChange(thing, "NEW_REQUEST", "tx-if", values) > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!cloud->standIn()->transactionReports().isEmpty(), eventTimeout);
    QCOMPARE(cloud->standIn()->transactionReports().first().transactionId, QStringLiteral("tx-if"));
    QCOMPARE(cloud->standIn()->transactionReports().first().state, QStringLiteral("CONFIRM_SUCCESS"));
    QCOMPARE(readValue(own, "settings.enets.interfaces.test0").toString(), QStringLiteral("false"));
    // After confirmation only one interface gets discover requests in a round.
    QVERIFY(QTest::qWaitFor([&] { return interfacesInARound() == 1; }, eventTimeout));

    // The stored filter holds after a restart.
    stopConnector();
    delete fake;
    fake = nullptr;
    // Restarted with both interfaces offered. The stored filter must still leave one per round
    // once the own device exists.
    startConnector(true, interfaces);
    d->virtualDevice->initVirtualDevice();
    QTRY_VERIFY_WITH_TIMEOUT(deviceFor(SystemHelper::machineId()), eventTimeout);
    QVERIFY(QTest::qWaitFor([&] { return interfacesInARound() == 1; }, eventTimeout));
}

QTEST_GUILESS_MAIN(TestOrxlinkDevices)
void TestOrxlinkDevices::cloudIdRequestWhileTheDeviceIsFreed()
{
    startConnector();
    Device* device = addDevice("SN-1");
    QVERIFY(device);
    setCloudId(device, "thing-1");

    // The HTTP interface in a thread of its own, as in the program.
    QThread httpThread;
    auto* server = new QHttpServer;
    server->moveToThread(&httpThread);
    // The server is deleted in its own thread once the thread finishes.
    connect(&httpThread, &QThread::finished, server, &QObject::deleteLater);
    QSemaphore held;
    QSemaphore resume;
    httpThread.start();
    // Releases resume first, so a thread still held in the filter can return. It then stops and
    // joins the thread, even when a check fails early.
    const auto stop = qScopeGuard([&] {
        resume.release();
        httpThread.quit();
        httpThread.wait();
    });
    DeviceManager* registry = d->deviceManager.load();
    quint16 port = 0;
    // Blocks until listen has run in the HTTP thread, so port is set when this returns.
    QMetaObject::invokeMethod(
        server,
        [&, server, registry] {
            server->listen(QHostAddress::LocalHost, 0,
                           [&, registry](QHttpRequest* request, QHttpResponse* response) {
                               OrxlinkPrivate::answerHttpRequest(registry, request, response);
                               // Installed after answerHttpRequest returns, so the first queued
                               // call posted to the request afterwards is the one held. The filter
                               // is parented to the request and goes with it.
                               request->installEventFilter(new HoldFirstRelay(&held, &resume, request));
                           });
            port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(port);

    QTcpSocket client;
    QByteArray reply;
    connect(&client, &QTcpSocket::readyRead, [&] { reply += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, port);
    client.write(
        "GET /?cloudid=thing-1&value=info.sn HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // The registry's answer waits in the HTTP thread while the device is deleted in the cloud and freed.
    QVERIFY(QTest::qWaitFor([&held] { return held.tryAcquire(); }, eventTimeout));
    const QPointer<Device> gone(device);
    d->removeCloudDevice(QStringLiteral("thing-1"));
    QTRY_VERIFY_WITH_TIMEOUT(!gone, eventTimeout);
    resume.release();

    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, eventTimeout);
    reply += client.readAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    // The indented body puts a space after the colon, hence the exact text.
    QVERIFY2(reply.contains(R"("info.sn": "SN-1")"), reply.constData());
}

#include "tst_orxlinkdevices.moc"
