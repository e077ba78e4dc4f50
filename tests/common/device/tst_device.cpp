/*
 * Drives Device end to end against stores created in the configuration folder. Most tests build a
 * device with a fresh uuid and the tree from deviceMeta, start it with startAndWait, then issue
 * writes, reads, observations and message confirmations and check whether, where and in what form
 * answers arrive. Answers go to the thread of the context object given with each request, and
 * ContextThread supplies a second thread so this can be seen. settle queues readMessages twice and
 * waits for each answer, so work issued earlier has been handled when it returns. One device made
 * in initTestCase serves all delivery rows; the other tests each build their own.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include "device/device.h"
#include "device/devicedataschema.h"
#include "device/devicedatamodset.h"
#include "device/devicestate.h"
#include "device/mappinghelper.h"
#include "helpers/systemhelper.h"
#include "devicefixtures.h"
#include "eventwait.h"
#include "treefixtures.h"

namespace {

// A device tree as the device creator makes it: its root id is the device's uuid.
QVariantMap deviceMeta(const QUuid& uuid)
{
    // Builds the messages node from the named schemas; it is merged below with the hand-written
    // settings and info branches.
    const QVariantMap messages = DeviceDataSchema::createDeviceDataTree(
        "meta", {"messages"}, QVariantMap{{"messages", QStringList{"DeviceData", "MessageDeviceData"}}}, {});
    QVariantMap own = treeFromJson("{'deviceData': {'children': {"
                                   "  'settings': {'type': 'GroupDeviceData', 'children': {"
                                   "    'limit': {'type': 'NumberDeviceData'}}},"
                                   "  'info': {'type': 'DeviceData', 'children': {"
                                   "    'sn': {'type': 'ValueDeviceData'}}}}}}");
    // The id is set after building, so the merged tree's root id is the device's uuid string.
    own = MappingHelper::setValue(own, "deviceData.id", uuid.toString());
    return MappingHelper::mergeMaps(messages, own);
}

QVariantMap message(const QString& code)
{
    // A confirmable error message whose text is derived from its code, e.g. "0x12" gives "text
    // 0x12".
    return {{"code", code}, {"level", "Error"}, {"msg", "text " + code}, {"confirmable", "true"}};
}

// Waits for every request issued before, including the store round trips of confirmations.
void settle(Device& device)
{
    // Two rounds: the first answer can come before follow-up work that earlier requests queued,
    // and the second read is queued behind that work.
    for (int round = 0; round < 2; ++round) {
        // A fresh context in this thread per round, so the answer runs here when events are
        // processed and the callback goes away with the context.
        QObject context;
        bool done = false;
        device.readMessages(&context, [&done](const QVariantMap&) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, eventTimeoutMs);
    }
    // Delivers any answers still posted to contexts in this thread before the caller checks them.
    QCoreApplication::processEvents();
}

QVariantMap readMessages(Device& device)
{
    // readTree turns the callback form of readMessages into a returned map.
    return readTree([&device](QObject* context, AbstractDevice::MapCallback callback) {
        device.readMessages(context, std::move(callback));
    });
}

// A thread of its own for contexts: answers must arrive there.
class ContextThread
{
public:
    // The anchor is moved before the thread starts, so every call run through it executes on
    // m_thread.
    ContextThread()
    {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
    }
    // Quit and wait stop the event loop before the members are destroyed, m_anchor first, as it is
    // declared last.
    ~ContextThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    void run(const std::function<void()>& fn)
    {
        // BlockingQueuedConnection makes the caller wait until fn has run on m_thread, so
        // variables it sets can be read right afterwards; calling this from m_thread itself would
        // deadlock.
        QMetaObject::invokeMethod(&m_anchor, fn, Qt::BlockingQueuedConnection);
    }
    QThread* thread() { return &m_thread; }

private:
    // Declared before m_anchor so the thread object outlives the anchor.
    QThread m_thread;
    QObject m_anchor;
};

} // namespace

class tst_Device : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void delivery_data();
    void delivery();
    void startsThreadStoresAndTree();
    void blockedStoresDoNotStallTheStart();
    void reloadsAllTreesAndQueuedWrites();
    void observeFromAnotherThread();
    void readDeviceConfig();
    void messages();
    void connectorsAndDiscovery();
    void destroyedWithoutStart();

private:
    std::unique_ptr<Device> m_device; // shared by the delivery rows
    // Id of the message written in initTestCase; the confirmation rows confirm it again and again.
    QString m_messageId;
};

void tst_Device::initTestCase()
{
    // Points the stores' files at the configuration folder that later tests list.
    SystemHelper::initConfigurationPath();
    // Turns off debug output of the device data category for the run.
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=false"));
    const QUuid uuid = QUuid::createUuid();
    m_device = std::make_unique<Device>(uuid, deviceMeta(uuid));
    QVERIFY(startAndWait(*m_device));
    // Writes one confirmable message so the confirmation rows have an id to confirm.
    m_device->writeValue("messages", message("0x12"), nullptr, {});
    settle(*m_device);
    m_messageId = readMessages(*m_device).value("id").toString();
    QVERIFY(!m_messageId.isEmpty());
}

void tst_Device::cleanupTestCase()
{
    // Destroys the shared device once, after every row has run.
    m_device.reset();
}

void tst_Device::delivery_data()
{
    // Five request kinds times four context cases give twenty rows.
    QTest::addColumn<QString>("kind");
    // "null" passes no context, "no callback" an empty function, and "deleted" destroys the
    // context right after the request returns.
    QTest::addColumn<QString>("context"); // "given", "null", "no callback", "deleted"

    for (const char* kind : {"write", "tree read", "value read", "confirmation", "readMessages"}) {
        for (const char* context : {"given", "null", "no callback", "deleted"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(kind, context))) << kind << context;
    }
}

void tst_Device::delivery()
{
    QFETCH(QString, kind);
    QFETCH(QString, context);
    Device& device = *m_device;
    // Static, so each row writes a distinct value; for example, the third row writes 3, and the
    // final read then proves this row's write landed, not an earlier one's.
    static int written = 0;
    const int value = ++written;

    ContextThread contextThread;
    QMutex mutex;
    // These are written by the answer callback on the context thread and read on the test thread,
    // so all access goes through the mutex.
    int answers = 0;
    // Becomes true if an answer runs synchronously inside the request call instead of being
    // delivered later.
    bool answeredInside = false;
    bool inCall = false;
    QThread* answerThread = nullptr;
    const auto answered = [&]() {
        QMutexLocker locker(&mutex);
        ++answers;
        answeredInside = answeredInside || inCall;
        answerThread = QThread::currentThread();
    };
    const bool withCallback = context != "no callback";

    // The owner object is made and destroyed on the context thread, so it belongs to that thread
    // and answers to it run there.
    std::unique_ptr<QObject> owner; // lives in the context thread
    contextThread.run([&]() {
        owner = std::make_unique<QObject>();
        QObject* target = context == "null" ? nullptr : owner.get();
        QMutexLocker locker(&mutex);
        // inCall marks the time spent inside the request; the lock is dropped before the call so a
        // callback run inside it could still take the non-recursive mutex without deadlocking.
        inCall = true;
        locker.unlock();
        if (kind == "write") {
            device.writeValue("settings.limit", value, target,
                              withCallback ? AbstractDevice::DoneCallback(answered)
                                           : AbstractDevice::DoneCallback());
        } else if (kind == "tree read") {
            device.readValues("settings.limit", target,
                              withCallback
                                  ? AbstractDevice::MapCallback([&](const QVariantMap&) { answered(); })
                                  : AbstractDevice::MapCallback());
        } else if (kind == "value read") {
            device.readValue("settings.limit", target,
                             withCallback
                                 ? AbstractDevice::ValueCallback([&](const QVariant&) { answered(); })
                                 : AbstractDevice::ValueCallback());
        } else if (kind == "confirmation") {
            // Each row sends a different tConf, the base plus this row's value.
            device.confirmMessage({{"id", m_messageId}, {"tConf", QString::number(1700000000000 + value)}},
                                  withCallback
                                      ? AbstractDevice::ValueCallback([&](const QVariant&) { answered(); })
                                      : AbstractDevice::ValueCallback(),
                                  target);
        } else {
            device.readMessages(
                target, withCallback ? AbstractDevice::MapCallback([&](const QVariantMap&) { answered(); })
                                     : AbstractDevice::MapCallback());
        }
        locker.relock();
        inCall = false;
        locker.unlock();
        // The context thread is busy in this lambda, so no queued answer can run before the
        // context is destroyed here.
        if (context == "deleted")
            owner.reset();
    });

    // Only "given" expects an answer; a null context, an empty callback and a deleted context all
    // expect none.
    const bool delivers = context == "given";
    if (delivers)
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, eventTimeoutMs);
    // Waits until the device has handled this row's request and any follow-up work.
    settle(device);
    // This empty blocking call is queued after any answers already posted to the context thread,
    // so those answers have run when it returns.
    contextThread.run([]() {}); // lets queued answers reach the context thread
    // The owner is destroyed on its own thread.
    contextThread.run([&owner]() { owner.reset(); });
    QMutexLocker locker(&mutex);
    QCOMPARE(answers, delivers ? 1 : 0);
    // Answers must never run inside the request call.
    QVERIFY(!answeredInside);
    if (delivers)
        QCOMPARE(answerThread, contextThread.thread());
    locker.unlock();
    // Writes happen whatever becomes of their answer.
    if (kind == "write")
        QCOMPARE(readValue(device, "settings.limit").toInt(), value);
}

void tst_Device::startsThreadStoresAndTree()
{
    const QUuid uuid = QUuid::createUuid();
    const QString braced = uuid.toString();
    Device device(uuid, deviceMeta(uuid));
    QString threadName;
    int initialized = 0;
    // DirectConnection runs the lambda on the emitting thread, so currentThread() is the device's
    // worker, whose objectName is checked below.
    connect(
        &device, &Device::initialized, &device,
        [&]() {
            threadName = QThread::currentThread()->objectName();
            ++initialized;
        },
        Qt::DirectConnection);

    // Issued before start(): answered once the thread runs, before the tree exists.
    QObject context;
    bool early = false;
    // Starts non-empty so the later isEmpty check proves the callback replaced it.
    QVariantMap earlyTree{{"not", "answered"}};
    device.readMeta(&context, [&](const QVariantMap& tree) {
        early = true;
        earlyTree = tree;
    });
    // The test thread's queue has been handled and still there is no answer, so the request waits
    // for the worker, which has not started.
    QVERIFY(queuedEventsHandled(&context, eventTimeoutMs));
    QVERIFY(!early);
    QVERIFY(startAndWait(device));
    QTRY_VERIFY_WITH_TIMEOUT(early, eventTimeoutMs);
    QVERIFY(earlyTree.isEmpty());

    QCOMPARE(initialized, 1);
    // The worker is named "DeviceWorker" followed by the braced uuid.
    QCOMPARE(threadName, "DeviceWorker" + braced);
    const QDir folder(SystemHelper::configurationPath());
    // Store files are named from the braced uuid: the tree and cache stores exist after start, the
    // "vcache-" one does not.
    QVERIFY(folder.exists("trees-" + braced + ".db"));
    QVERIFY(folder.exists("cache-" + braced + ".db"));
    QVERIFY(!folder.exists("vcache-" + braced + ".db"));

    // The meta read back holds the hand-built settings.limit node with its schema type.
    const QVariantMap meta = readTree(
        [&device](QObject* c, AbstractDevice::MapCallback cb) { device.readMeta(c, std::move(cb)); });
    QCOMPARE(
        MappingHelper::getMap(meta, "deviceData.children.settings.children.limit").value("type").toString(),
        QStringLiteral("NumberDeviceData"));
    QCOMPARE(device.uuid(), uuid);
}

void tst_Device::blockedStoresDoNotStallTheStart()
{
    const QUuid uuid = QUuid::createUuid();
    const QString braced = uuid.toString();
    // Folders where the files should be: neither store can open.
    QDir folder(SystemHelper::configurationPath());
    // mkpath makes directories under the store file names, so opening either store as a file
    // fails.
    QVERIFY(folder.mkpath("trees-" + braced + ".db"));
    QVERIFY(folder.mkpath("cache-" + braced + ".db"));
    // Collects what the storage category logs while the device starts.
    LogCapture log("orx.storage");
    Device device(uuid, deviceMeta(uuid));
    QVERIFY(startAndWait(device));

    // Started one after another in type order; the key-value store tries again on later writes.
    const QStringList warnings = log.warnings().filter("cannot open");
    // At least two, since the key-value store warns again when later writes retry it.
    QVERIFY(warnings.size() >= 2);
    // The first warning names the tree store and the second the cache store, matching the order in
    // which they are started.
    QVERIFY2(warnings.at(0).contains("trees-") && warnings.at(1).contains("cache-"),
             qPrintable(warnings.join('\n')));
    // The value still round-trips through the device although neither store opened.
    device.writeValue("info.sn", "SN1", nullptr, {});
    QCOMPARE(readValue(device, "info.sn").toString(), QStringLiteral("SN1"));
}

void tst_Device::reloadsAllTreesAndQueuedWrites()
{
    const QUuid uuid = QUuid::createUuid();
    // A pending transaction for settings.limit that is written while the worker is held below.
    const QVariantMap transaction =
        treeFromJson("{'deviceData': {'children': {'settings': {'children': {'limit': {'transaction': "
                     "{'id': 't1', 'state': 'Pending', 'value': 7}}}}}}}");
    // Snapshots of each tree from the first device, compared with the reloaded one.
    QMap<QString, QVariantMap> before;
    // Answers to this object run on the device's thread, in turn with its work.
    std::unique_ptr<QObject> onWorker;
    // Handshake with the worker: the worker callback releases holding and then blocks on released
    // until destruction asks the worker to stop.
    QSemaphore holding;
    QSemaphore released;
    {
        // As the device creator makes a new device: the meta tree is written once the tree is up.
        Device device(uuid, QVariantMap());
        // The handler runs on the worker through DirectConnection, so the object made there
        // belongs to the worker thread.
        connect(
            &device, &Device::initialized, this, [&onWorker]() { onWorker.reset(new QObject); },
            Qt::DirectConnection);
        // Called when destruction asks the worker to stop; releasing the semaphore then lets the
        // held callback return.
        device.setStopRequestedHook([&released]() { released.release(); });
        QVERIFY(startAndWait(device));
        device.writeMeta(deviceMeta(uuid), nullptr, {});
        device.writeConfig(treeFromJson("{'deviceData': {'config': {'cloudid': 'c1'}}}"), nullptr, {});
        device.writeValue("settings.limit", 4, nullptr, {});
        device.writeValue("info.sn", "SN1", nullptr, {});
        before["meta"] =
            readTree([&](QObject* c, AbstractDevice::MapCallback cb) { device.readMeta(c, cb); });
        before["config"] =
            readTree([&](QObject* c, AbstractDevice::MapCallback cb) { device.readConfig(c, cb); });
        before["value"] =
            readTree([&](QObject* c, AbstractDevice::MapCallback cb) { device.readValues(c, cb); });
        // Destroyed right after the write, with a read behind it: the write still reaches the store.
        // The worker is held until the stop is asked, so the read is still queued then.
        device.readValue("info.sn", onWorker.get(), [&](const QVariant&) {
            holding.release();
            released.acquire();
        });
        // Waits up to 10000 ms until the worker is held.
        QVERIFY(holding.tryAcquire(1, 10000));
        device.writeTransaction(transaction, nullptr, {});
        // Its context lives in the test thread, so if this read were ever answered, QFAIL would
        // run during later event processing.
        device.readTransaction(this,
                               [](const QVariantMap&) { QFAIL("a read queued at destruction is dropped"); });
    }

    // Same uuid and an empty meta: everything compared below must come from the stores.
    Device reloaded(uuid, QVariantMap());
    QVERIFY(startAndWait(reloaded));
    COMPARE_TREE(readTree([&](QObject* c, AbstractDevice::MapCallback cb) { reloaded.readMeta(c, cb); }),
                 before["meta"]);
    COMPARE_TREE(readTree([&](QObject* c, AbstractDevice::MapCallback cb) { reloaded.readConfig(c, cb); }),
                 before["config"]);
    COMPARE_TREE(readTree([&](QObject* c, AbstractDevice::MapCallback cb) { reloaded.readValues(c, cb); }),
                 before["value"]);
    // The transaction written while the worker was held must have reached the store before the
    // first device went away.
    const QVariantMap after =
        readTree([&](QObject* c, AbstractDevice::MapCallback cb) { reloaded.readTransaction(c, cb); });
    COMPARE_TREE(
        MappingHelper::getMap(after, "deviceData.children.settings.children.limit").value("transaction"),
        MappingHelper::getMap(transaction, "deviceData.children.settings.children.limit")
            .value("transaction"));
}

void tst_Device::observeFromAnotherThread()
{
    const QUuid uuid = QUuid::createUuid();
    Device device(uuid, deviceMeta(uuid));
    QVERIFY(startAndWait(device));

    ContextThread observer;
    QMutex mutex;
    QList<QVariantMap> seen;
    QList<QThread*> threads;
    int missingSeen = 0;
    std::unique_ptr<QObject> context;
    observer.run([&]() {
        context = std::make_unique<QObject>();
        // Registered from the observer thread with a context living there, so notifications must
        // arrive on that thread.
        device.observeValues(
            "settings.limit",
            [&](const QVariantMap& tree) {
                QMutexLocker locker(&mutex);
                seen << tree;
                threads << QThread::currentThread();
            },
            context.get());
        // settings.later is not in the meta tree at the time this observation is made.
        device.observeValues(
            "settings.later",
            [&](const QVariantMap&) {
                QMutexLocker locker(&mutex);
                ++missingSeen;
            },
            context.get());
    });

    device.writeValue("settings.limit", 5, nullptr, {});
    // Adds the later node only after the observation for it was registered.
    device.writeMeta(treeFromJson("{'deviceData': {'children': {'settings': {'children': {"
                                  "'later': {'type': 'ValueDeviceData'}}}}}}"),
                     nullptr, {});
    device.writeValue("settings.later", 1, nullptr, {});
    device.writeValue("settings.limit", 6, nullptr, {});
    settle(device);
    observer.run([]() {});
    {
        QMutexLocker locker(&mutex);
        // One notification per write to limit, for 5 and then 6; the notified tree holds the node
        // under "limit" with its "value".
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.last().value("limit").toMap().value("value").toInt(), 6);
        QCOMPARE(threads, QList<QThread*>({observer.thread(), observer.thread()}));
        // The observation made before the node existed stays silent even after the node is added
        // and written.
        QCOMPARE(missingSeen, 0);
    }
    // The context is destroyed on its own thread.
    observer.run([&context]() { context.reset(); });
}

void tst_Device::readDeviceConfig()
{
    const QUuid uuid = QUuid::createUuid();
    Device device(uuid, deviceMeta(uuid));
    QVERIFY(startAndWait(device));
    QObject context;
    QList<QVariantMap> registered;
    int unregistered = 0;
    // Each collection reads the device config with a registered and an unregistered callback, then
    // settles so the answers have arrived.
    const auto collect = [&]() {
        device.readDeviceConfig(
            &context, [&](const QVariantMap& map) { registered << map; }, [&]() { ++unregistered; });
        settle(device);
    };

    collect();
    // With no cloud id yet, only the unregistered callback runs.
    QCOMPARE(unregistered, 1);
    // An empty cloud id still counts as unregistered.
    device.setCloudConfig(&context, {}, "", DeviceDataModSet());
    collect();
    QCOMPARE(unregistered, 2);
    QVERIFY(registered.isEmpty());

    device.writeValue("settings.limit", 3, nullptr, {});
    device.writeValue("info.sn", "SN1", nullptr, {});
    // Settings is stamped one hour ahead of now and info at 1 ms, so the limit written just before
    // predates its segment's stamp and is left out, while sn is newer than its stamp and is
    // reported.
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000;
    bool written = false;
    device.setCloudConfig(
        &context, [&written]() { written = true; }, "c1",
        DeviceDataModSet(QVariantMap{{"ts_settings_mod", later}, {"ts_info_mod", 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(written, eventTimeoutMs);
    QVariant cloudId;
    // This overload answers only the stored cloud id.
    device.readDeviceConfig(&context, [&cloudId](const QVariant& id) { cloudId = id; });
    QTRY_COMPARE_WITH_TIMEOUT(cloudId.toString(), QStringLiteral("c1"), eventTimeoutMs);

    collect();
    QCOMPARE(unregistered, 2);
    QCOMPARE(registered.size(), 1);
    // The registered answer is keyed by the cloud id, here "c1".
    QCOMPARE(registered.first().keys(), QStringList{"c1"});
    const QVariantMap changes = registered.first().value("c1").toMap();
    // Only what changed since each segment's update time.
    QCOMPARE(MappingHelper::getMap(changes, "deviceData.children.info.children.sn").value("value").toString(),
             QStringLiteral("SN1"));
    QVERIFY(!MappingHelper::getMap(changes, "deviceData.children.settings.children.limit")
                 .value("value")
                 .isValid());
}

void tst_Device::messages()
{
    const QUuid uuid = QUuid::createUuid();
    Device device(uuid, deviceMeta(uuid));
    QVERIFY(startAndWait(device));
    // A device with no messages answers an empty map.
    QCOMPARE(readMessages(device), QVariantMap());

    device.writeValue("messages", message("0x12"), nullptr, {});
    device.writeValue("messages", message("0x13"), nullptr, {});
    // readMessages answers the newest message, so code 0x13.
    const QVariantMap newer = readMessages(device);
    QCOMPARE(newer.value("code").toString(), QStringLiteral("0x13"));

    QObject context;
    QList<QVariant> answers;
    // Confirming the known id answers true; an unknown id answers false. The answers come in
    // request order.
    device.confirmMessage(
        {{"id", newer.value("id")}, {"tConf", "1700000000000"}},
        [&answers](const QVariant& result) { answers << result; }, &context);
    device.confirmMessage(
        {{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"tConf", "17"}},
        [&answers](const QVariant& result) { answers << result; }, &context);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, eventTimeoutMs);
    QCOMPARE(answers, QList<QVariant>({true, false}));
    // The stored message now carries the confirmation's tConf.
    QCOMPARE(readMessages(device).value("tConf").toString(), QStringLiteral("1700000000000"));

    // The all-clear closes both at once: the newer one is still the answer.
    device.writeValue("messages", QVariantMap{{"code", "0x0"}}, nullptr, {});
    const QVariantMap closed = readMessages(device);
    QCOMPARE(closed.value("code").toString(), QStringLiteral("0x13"));
    // The closed message carries a tRem value.
    QVERIFY(!closed.value("tRem").isNull());

    // A device without a messages node answers an invalid value.
    const QUuid other = QUuid::createUuid();
    // A device tree with no messages node.
    Device bare(other, treeFromJson("{'deviceData': {'type': 'DeviceData'}}"));
    QVERIFY(startAndWait(bare));
    bool answered = false;
    // Starts valid so the check below proves the callback replaced it.
    QVariant result = true;
    bare.confirmMessage(
        {{"id", "x"}, {"tConf", "1"}},
        [&](const QVariant& value) {
            answered = true;
            result = value;
        },
        &context);
    QTRY_VERIFY_WITH_TIMEOUT(answered, eventTimeoutMs);
    QVERIFY(!result.isValid());
}

void tst_Device::connectorsAndDiscovery()
{
    // No meta and no start: connector states are tracked without a running worker.
    Device device(QUuid::createUuid());
    QVERIFY(!device.hasConnector(Types::Modbus));
    // Any reported state makes the type known, and a later Disconnected does not remove it.
    device.connectionStateChanged(Types::Modbus, Types::Connecting);
    QVERIFY(device.hasConnector(Types::Modbus));
    QVERIFY(!device.hasConnector(Types::Enets));
    device.connectionStateChanged(Types::Modbus, Types::Disconnected);
    QVERIFY(device.hasConnector(Types::Modbus));
    // The device state keeps the last state reported for each type.
    QCOMPARE(device.state()->connectionStates().value(Types::Modbus), Types::Disconnected);

    QVERIFY(!device.isDiscovered());
    device.state()->setDiscovered(true);
    QVERIFY(device.isDiscovered());
}

void tst_Device::destroyedWithoutStart()
{
    // Requests queued to a worker that never ran go with it; LeakSanitizer checks that nothing stays.
    auto device = std::make_unique<Device>(QUuid::createUuid());
    QObject context;
    bool answered = false;
    device->writeValues(treeFromJson("{'deviceData': {'value': 1}}"), &context,
                        [&answered]() { answered = true; });
    device->readValues(&context, [&answered](const QVariantMap&) { answered = true; });
    // Destroyed before any start, while both requests are still queued.
    device.reset();
    // Delivers anything posted to the context in this thread; no answer may arrive.
    QCoreApplication::processEvents();
    QVERIFY(!answered);
}

QTEST_GUILESS_MAIN(tst_Device)
#include "tst_device.moc"
