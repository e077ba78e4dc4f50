/*
 * Tests how DeviceData trees are written to and read back from a key-value store. The tests cover
 * a full round trip of all four trees and the need for both an id and a store before anything is
 * written or read. They also cover storing announced content as given, filtering by stored
 * modification times, skipping stored children whose type cannot be built, logging a failed write,
 * and keeping one node's loading state away from another node. Each test starts its own
 * UnqliteStorage through startStore and passes it to DeviceData in a StoragesList. Records are
 * keyed by node id plus a tree suffix such as "-meta" or "-value". Writes are queued, so settle
 * must run before a readBlocking check.
 */
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include "device/devicedata.h"
#include "devicedatatestutil.h"
#include "helpers/systemhelper.h"
#include "storage/unqlitestorage.h"
#include "storage/volatilestorage.h"
#include "treefixtures.h"

namespace {

// Category captured by LogCapture so tests can count the warnings the nodes emit.
const char* const nodeCategory = "orx.deviceData";

// Meta tree with id {dev}, written in single-quoted form for treeFromJson: a 'settings' group
// holding a number leaf (range 1 to 9) and an option leaf, plus 'properties' holding one property.
const char* const deviceMeta =
    "{'deviceData': {'id': '{dev}', 'children': {"
    "  'settings': {'type': 'GroupDeviceData', 'children': {"
    "    'limit': {'type': 'NumberDeviceData', 'properties': {'min': 1, 'max': 9}},"
    "    'mode': {'type': 'OptionDeviceData', 'properties': {'options': ['a', 'b']}}}},"
    "  'properties': {'type': 'DeviceData', 'children': {"
    "    'P1': {'type': 'PropertyDeviceData', 'properties': {'number': '1'}}}}}}}";

// Meta is listed first, matching the reload order where meta must exist before the other trees can
// be applied.
const QList<DeviceData::Tree> allTrees{DeviceData::TreeMeta, DeviceData::TreeConfig, DeviceData::TreeValue,
                                       DeviceData::TreeTransaction};

// Waits until every write issued to the store so far has run.
void settle(StorageProvider* store)
{
    // The key read here does not matter; the blocking read only returns once the store reaches it,
    // after the earlier queued writes.
    store->readBlocking(QStringLiteral("settle"));
    // Delivers events posted back to this thread before the caller checks results.
    QCoreApplication::processEvents();
}

void writeRecord(StorageProvider* store, const QString& key, const char* json)
{
    // Compact JSON of the parsed tree, the same form the node itself writes.
    store->write(key, QJsonDocument::fromVariant(treeFromJson(json)).toJson(QJsonDocument::Compact));
}

} // namespace

class tst_DeviceDataStorage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void treesReloadEqual();
    void storeAndLoadNeedIdAndStore();
    void announcedTreeIsStoredAsItWasMade();
    void timeRuleWithStoredTimes_data();
    void timeRuleWithStoredTimes();
    void unconstructibleStoredTypeIsSkipped();
    void failedStoreIsLogged();
    void loadingModeBelongsToOneTree();
};

void tst_DeviceDataStorage::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void tst_DeviceDataStorage::treesReloadEqual()
{
    auto store = startStore<UnqliteStorage>("trees-reload");
    QVERIFY(store);
    VolatileStorage cache("vcache-reload");
    // The Unqlite store sits in slot 0 and a volatile cache in slot 1.
    DeviceData root(treeFromJson(deviceMeta), nullptr, StoragesList{{0, store.get()}, {1, &cache}});
    QCOMPARE(root.data(DeviceData::BranchId).toString(), QStringLiteral("{dev}"));

    // Config adds a cloud id on the root and cache and delta settings on the limit leaf.
    root.setTree(
        DeviceData::TreeConfig,
        treeFromJson("{'deviceData': {'config': {'cloudid': 'c1'}, 'children': {'settings': {'children': {"
                     "'limit': {'config': {'cache': true, 'delta': 0.5}}}}}}}"));
    root.setTree(DeviceData::TreeValue,
                 treeFromJson("{'deviceData': {'children': {'settings': {'children': {"
                              "'limit': {'value': 4}, 'mode': {'value': 'b'}}},"
                              "'properties': {'children': {'P1': {'value': '17'}}}}}}"));
    root.setTree(
        DeviceData::TreeTransaction,
        treeFromJson("{'deviceData': {'children': {'settings': {'children': {"
                     "'mode': {'transaction': {'id': 't1', 'state': 'Pending', 'value': 'a'}}}}}}}"));
    // Each storeTree only queues a write, so settle is needed before another node reads the
    // records.
    for (DeviceData::Tree tree : allTrees)
        root.storeTree(tree);
    settle(store.get());

    VolatileStorage otherCache("vcache-reloaded");
    // Starts empty and uses a different cache, so all reloaded content must come from the Unqlite
    // records.
    DeviceData reloaded(QVariantMap(), nullptr, StoragesList{{0, store.get()}, {1, &otherCache}});
    QSignalSpy changed(&reloaded, &DeviceData::treeChanged);
    // The empty node has no id yet, so meta is loaded under an explicit id; the later loads then
    // use the id that meta supplied.
    reloaded.loadTree(DeviceData::TreeMeta, "{dev}");
    for (DeviceData::Tree tree : {DeviceData::TreeConfig, DeviceData::TreeValue, DeviceData::TreeTransaction})
        reloaded.loadTree(tree);

    for (DeviceData::Tree tree : allTrees)
        COMPARE_TREE(reloaded.tree(tree), root.tree(tree));
    // Loading meta builds typed children, not just plain data.
    QCOMPARE(reloaded.find("settings.limit")->typeName(), QStringLiteral("NumberDeviceData"));
    // One treeChanged per loaded tree, four in all.
    QCOMPARE(changed.count(), 4);
    // Values applied from storage are not recorded again.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    // Asked with a since time, root answers with a one-entry list for the value it was given.
    QCOMPARE(root.data("settings.limit", DeviceData::BranchValue, before).toList().size(), 1);
    // The reloaded node yields 4 through toInt.
    QCOMPARE(reloaded.data("settings.limit", DeviceData::BranchValue, before).toInt(), 4);
}

void tst_DeviceDataStorage::storeAndLoadNeedIdAndStore()
{
    auto store = startStore<UnqliteStorage>("trees-conditions");
    QVERIFY(store);
    // With no id the key would be just "-meta", which must stay absent.
    DeviceData unnamed(QVariantMap(), nullptr, StoragesList{{0, store.get()}});
    unnamed.storeTree(DeviceData::TreeMeta);
    settle(store.get());
    QVERIFY(!store->readBlocking("-meta").isValid());

    // Without a key-value store nothing is written or read.
    DeviceData noStore(treeFromJson("{'n': {'id': '{n}'}}"));
    // Both calls must return without touching any store.
    noStore.storeTree(DeviceData::TreeMeta);
    noStore.loadTree(DeviceData::TreeMeta);

    // A missing record changes nothing and emits nothing.
    DeviceData node(treeFromJson("{'n': {'id': '{n}'}}"), nullptr, StoragesList{{0, store.get()}});
    QSignalSpy changed(&node, &DeviceData::treeChanged);
    QSignalSpy completed(&node, &DeviceData::treeChangeCompleted);
    // No record exists yet under "{n}-value".
    node.loadTree(DeviceData::TreeValue);
    // An unparsable record must be ignored just like a missing one.
    store->write("{n}-config", QByteArray("not json"));
    node.loadTree(DeviceData::TreeConfig);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(completed.count(), 0);
}

void tst_DeviceDataStorage::announcedTreeIsStoredAsItWasMade()
{
    auto store = startStore<UnqliteStorage>("trees-announced");
    QVERIFY(store);
    DeviceData root(treeFromJson(deviceMeta), nullptr, StoragesList{{0, store.get()}});
    QVariantMap announced;
    // On every tree change the handler keeps the announced content and writes it back unchanged.
    QObject::connect(&root, &DeviceData::treeChanged, &root,
                     [&root, &announced](DeviceData::Tree tree, const QVariantMap& content) {
                         announced = content;
                         root.storeTreeContent(tree, content);
                     });
    // Setting a value announces the value tree, which the handler then stores.
    root.setData("settings.limit", DeviceData::BranchValue, 7);
    settle(store.get());
    QVERIFY(!announced.isEmpty());
    const QJsonDocument stored = QJsonDocument::fromJson(store->readBlocking("{dev}-value").toByteArray());
    COMPARE_TREE(stored.object().toVariantMap(), announced);

    // The content handed in is what is written: the tree is not serialised again.
    const QVariantMap given = treeFromJson("{'deviceData': {'value': 'given'}}");
    // This content differs from the node's real value tree, so a match proves it was written as
    // given.
    root.storeTreeContent(DeviceData::TreeValue, given);
    settle(store.get());
    COMPARE_TREE(
        QJsonDocument::fromJson(store->readBlocking("{dev}-value").toByteArray()).object().toVariantMap(),
        given);

    // Without an id nothing is written.
    DeviceData unnamed(QVariantMap(), nullptr, StoragesList{{0, store.get()}});
    unnamed.storeTreeContent(DeviceData::TreeValue, given);
    settle(store.get());
    // An unnamed node would have used the key "-value".
    QVERIFY(!store->readBlocking("-value").isValid());
}

void tst_DeviceDataStorage::timeRuleWithStoredTimes_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<bool>("answers");
    // Times are milliseconds since the epoch. The since bound is inclusive: since - 1 is dropped,
    // since and since + 1 are kept, and 0 means no time, which is always answered.
    const qint64 since = 1700000000000;
    QTest::newRow("older than since") << since - 1 << false;
    QTest::newRow("equal to since") << since << true;
    QTest::newRow("newer") << since + 1 << true;
    QTest::newRow("no time") << qint64(0) << true;
}

void tst_DeviceDataStorage::timeRuleWithStoredTimes()
{
    QFETCH(qint64, stored);
    QFETCH(bool, answers);
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    auto store = startStore<UnqliteStorage>("trees-timerule");
    QVERIFY(store);
    DeviceData node(treeFromJson("{'n': {'id': '{n}'}}"), nullptr, StoragesList{{0, store.get()}});
    // Value 5 stamped with the row's time; for the "older than since" row the stamp is one
    // millisecond before since.
    const QVariantMap record{{"n", QVariantMap{{"value", 5}, {"ts-mod-value", stored}}}};
    store->write("{n}-value", QJsonDocument::fromVariant(record).toJson(QJsonDocument::Compact));

    // A stored tree carries its own modification time.
    node.loadTree(DeviceData::TreeValue);
    QCOMPARE(node.tree(DeviceData::TreeValue).value("n").toMap().value("ts-mod-value").toLongLong(), stored);
    // Filtered by since against the stored stamp, not the load time.
    const QVariant value = node.data(DeviceData::BranchValue, since);
    QCOMPARE(value.isValid(), answers);
    // A filtered tree drops both the value and its stamp when they are too old.
    const QVariantMap limited = node.tree(DeviceData::TreeValue, since).value("n").toMap();
    QCOMPARE(limited.value("value").isValid(), answers);
    QCOMPARE(limited.value("ts-mod-value").isValid(), answers);

    // "ts-mod-transaction" is taken from any tree, not only a stored one.
    node.setTree(DeviceData::TreeTransaction,
                 QVariantMap{{"n", QVariantMap{{"transaction", QVariantMap{{"state", "Pending"}}},
                                               {"ts-mod-transaction", stored}}}});
    QCOMPARE(node.data(DeviceData::BranchTransaction, since).isValid(), answers);
}

void tst_DeviceDataStorage::unconstructibleStoredTypeIsSkipped()
{
    auto store = startStore<UnqliteStorage>("trees-badtype");
    QVERIFY(store);
    // Three stored children: one typed QObject, one valid ValueDeviceData and one of an unknown
    // type.
    writeRecord(store.get(), "{dev}-meta",
                "{'deviceData': {'id': '{dev}', 'type': 'DeviceData', 'children': {"
                "'bad': {'type': 'QObject', 'id': '{bad}'},"
                "'good': {'type': 'ValueDeviceData', 'id': '{good}'},"
                "'unknown': {'type': 'Unknown', 'id': '{unknown}'}}}}");
    LogCapture log(nodeCategory);
    DeviceData root(QVariantMap(), nullptr, StoragesList{{0, store.get()}});
    // Only 'good' survives, and only the QObject child produces a warning.
    root.loadTree(DeviceData::TreeMeta, "{dev}");

    // The object name comes from the root key of the stored tree.
    QCOMPARE(root.objectName(), QStringLiteral("deviceData"));
    QVERIFY(root.find("good"));
    QVERIFY(!root.find("bad"));
    QVERIFY(!root.find("unknown"));
    QCOMPARE(root.childNodes().size(), 1);
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY(log.warnings().first().contains("QObject"));
}

void tst_DeviceDataStorage::failedStoreIsLogged()
{
    // A folder where the store's file should be: the store cannot open.
    QVERIFY(QDir(SystemHelper::configurationPath()).mkpath("trees-blocked.db"));
    auto store = startStore<UnqliteStorage>("trees-blocked");
    QVERIFY(store);
    DeviceData node(treeFromJson("{'n': {'id': '{n}'}}"), nullptr, StoragesList{{0, store.get()}});
    LogCapture log(nodeCategory);
    node.storeTree(DeviceData::TreeMeta);
    // The write fails asynchronously, so the warning count is polled for up to eventTimeoutMs.
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 1, eventTimeoutMs);
    // The warning must name the record key and the store's error code -74.
    QVERIFY2(log.warnings().first().contains("{n}-meta") && log.warnings().first().contains("-74"),
             qPrintable(log.warnings().first()));
}

void tst_DeviceDataStorage::loadingModeBelongsToOneTree()
{
    auto store = startStore<UnqliteStorage>("trees-loading");
    QVERIFY(store);
    // Stamp 5 lies far in the past, so a time set during this test is larger.
    writeRecord(store.get(), "{a}-value", "{'a': {'value': 1, 'ts-mod-value': 5}}");
    settle(store.get());

    QThread loaderThread;
    loaderThread.start();
    // Raw pointer moved to the loader thread; it is deleted there in the final invoke.
    auto* loading =
        new DeviceData(treeFromJson("{'a': {'id': '{a}'}}"), nullptr, StoragesList{{0, store.get()}});
    loading->moveToThread(&loaderThread);
    QSemaphore inLoad;
    QSemaphore resume;
    // Releasing resume many times keeps a paused handler from blocking thread shutdown if a check
    // returns early.
    const auto endLoader = qScopeGuard([&] {
        resume.release(1000);
        loaderThread.quit();
        loaderThread.wait();
    });
    // A direct connection runs the handler on the loader thread mid-load, pausing the load there
    // while inLoad tells this thread it has started.
    connect(
        loading, &DeviceData::treeChanged, loading,
        [&](DeviceData::Tree) {
            inLoad.release();
            resume.acquire();
        },
        Qt::DirectConnection);
    // Queued to the loader thread, where the node now lives.
    QMetaObject::invokeMethod(loading, [loading]() { loading->loadTree(DeviceData::TreeValue); });

    // While the other tree loads on its thread, this one is in normal mode.
    QVERIFY(inLoad.tryAcquire(1, eventTimeoutMs));
    DeviceData other(treeFromJson("{'b': {'id': '{b}'}}"));
    // Set while the other node is paused in its load; its stamp 5 must be replaced by the current
    // time.
    other.setTree(DeviceData::TreeValue, treeFromJson("{'b': {'value': 2, 'ts-mod-value': 5}}"));
    resume.release();

    const qint64 otherTime =
        other.tree(DeviceData::TreeValue).value("b").toMap().value("ts-mod-value").toLongLong();
    QVERIFY2(otherTime > 5, qPrintable(QString::number(otherTime)));
    qint64 loadedTime = 0;
    // Reading and deleting on the owning thread; the blocking call makes loadedTime ready on
    // return.
    QMetaObject::invokeMethod(
        loading,
        [&]() {
            loadedTime =
                loading->tree(DeviceData::TreeValue).value("a").toMap().value("ts-mod-value").toLongLong();
            delete loading;
        },
        Qt::BlockingQueuedConnection);
    // The loaded tree keeps its stored stamp of 5.
    QCOMPARE(loadedTime, qint64(5));
    loaderThread.quit();
    QVERIFY(loaderThread.wait(eventTimeoutMs));
}

QTEST_GUILESS_MAIN(tst_DeviceDataStorage)
#include "tst_devicedatastorage.moc"
