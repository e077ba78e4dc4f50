/*
 * Checks that DeviceRead keeps one device's id, time and pruned data, that CollectResult splits a
 * map into unregistered uuids and registered reads, and that the registry's callback types can
 * cross a queued invocation. Data rows drive construction and collectResult, and a LogCapture on
 * the read category compares the warnings logged while each object is built. The receiver below
 * stands in for the registry's thread, answering each callback with a fixed value.
 */
#include <QtTest>

#include "device/collectresult.h"
#include "device/devicecallbacks.h"
#include "device/deviceread.h"
#include "treefixtures.h"

namespace {

// Warnings from DeviceRead and CollectResult are captured under this category.
const char* const readCategory = "orxlink.deviceManager.deviceRead";

// Receives the registry's callback types through queued invocations.
class CallbackReceiver : public QObject
{
    Q_OBJECT

public slots:
    // An empty map gives empty lists, so the caller expects a size sum of 0; the count answer of 3
    // and the null device are checked the same way.
    void collect(collectCallback callback) { callback(CollectResult(QVariantMap())); }
    void count(deviceCountCallback callback) { callback(3); }
    void device(deviceCallback callback) { callback(nullptr); }
};

} // namespace

class TestDeviceRead : public QObject
{
    Q_OBJECT

private slots:
    void construction_data();
    void construction();
    void dataLeavesStoredDataAlone();
    void collectResult_data();
    void collectResult();
    void collectResultTimes();
    void callbacksTravelQueued();
};

void TestDeviceRead::construction_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QStringList>("warnings");

    const QVariantMap tree = treeFromJson("{'deviceData': {'children': {'info': {'value': 'x'}}}}");
    QTest::newRow("one device") << QVariantMap{{QStringLiteral("cloud-1"), tree}} << "cloud-1" << tree
                                << QStringList();
    QTest::newRow("no data") << QVariantMap() << QString() << QVariantMap()
                             << QStringList{QStringLiteral("Trying to create DeviceRead without data!")};
    // QVariantMap orders its keys, so "a-1" comes first although written second, and the warning
    // lists both ids in that order.
    QTest::newRow("two devices, the first key wins")
        << QVariantMap{{QStringLiteral("b-2"), treeFromJson("{'b': 1}")},
                       {QStringLiteral("a-1"), treeFromJson("{'a': 1}")}}
        << "a-1" << treeFromJson("{'a': 1}")
        << QStringList{QStringLiteral(
               "Trying to create DeviceRead with data for more than one device! (\"a-1\", \"b-2\")")};
    // A value that is not a map keeps its id but yields empty data, and no warning is logged.
    QTest::newRow("data that is not a map")
        << QVariantMap{{QStringLiteral("cloud-1"), QStringLiteral("text")}} << "cloud-1" << QVariantMap()
        << QStringList();
    // Entries whose values are null or empty lists go: 'a' has nothing else and is dropped whole,
    // while 'b' keeps its value 1 and loses only the null 'ts-mod-value'.
    QTest::newRow("empty entries are left out")
        << QVariantMap{{QStringLiteral("cloud-1"),
                        treeFromJson("{'deviceData': {'children': {'a': {'value': null, 'list': []},"
                                     " 'b': {'value': 1, 'ts-mod-value': null}}}}")}}
        << "cloud-1" << treeFromJson("{'deviceData': {'children': {'b': {'value': 1}}}}") << QStringList();
}

void TestDeviceRead::construction()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, id);
    QFETCH(QVariantMap, data);
    QFETCH(QStringList, warnings);

    // A fixed time with milliseconds, compared exactly after construction, so the read must keep
    // the given time and not take one from the clock.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    LogCapture log(readCategory);
    const DeviceRead read(time, map);
    QCOMPARE(log.warnings(), warnings);
    QCOMPARE(read.deviceId(), id);
    COMPARE_TREE(read.data(), data);
    QCOMPARE(read.time(), time);

    // A copy must carry the same id and the same pruned data.
    const DeviceRead copy = read;
    QCOMPARE(copy.deviceId(), id);
    COMPARE_TREE(copy.data(), data);
}

void TestDeviceRead::dataLeavesStoredDataAlone()
{
    const DeviceRead read(
        QDateTime::currentDateTimeUtc(),
        {{QStringLiteral("id"), treeFromJson("{'keep': 1, 'drop': [], 'inner': {'gone': null}}")}});
    // 'inner' holds only a null, so once pruned it is empty and goes too, leaving only 'keep'.
    const QVariantMap expected = treeFromJson("{'keep': 1}");
    COMPARE_TREE(read.data(), expected);
    // Asking a second time gives the same tree, so pruning on read does not change what the read
    // holds.
    COMPARE_TREE(read.data(), expected);
}

void TestDeviceRead::collectResult_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QStringList>("unregistered");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QVariantList>("data");

    QTest::newRow("empty") << QVariantMap() << QStringList() << QStringList() << QVariantList();
    // Registered reads come in key order, thing-a before thing-b, each with its own tree.
    QTest::newRow("both lists") << treeFromJson("{'unregistered': ['{00000000-0000-0000-0000-000000000001}'],"
                                                " 'registered': {'thing-b': {'v': 2}, 'thing-a': {'v': 1}}}")
                                << QStringList{QStringLiteral("{00000000-0000-0000-0000-000000000001}")}
                                << QStringList{QStringLiteral("thing-a"), QStringLiteral("thing-b")}
                                << QVariantList{treeFromJson("{'v': 1}"), treeFromJson("{'v': 2}")};
    // A registered value that is not a map still gives a read under its key, with empty data.
    QTest::newRow("a registered value that is not a map")
        << treeFromJson("{'registered': {'thing-a': 'text'}}") << QStringList()
        << QStringList{QStringLiteral("thing-a")} << QVariantList{QVariantMap()};
    // Capitalized keys are not recognized, so both lists stay empty and nothing is warned.
    QTest::newRow("keys compare exactly")
        << treeFromJson("{'Unregistered': ['x'], 'Registered': {'thing-a': {}}}") << QStringList()
        << QStringList() << QVariantList();
}

void TestDeviceRead::collectResult()
{
    QFETCH(QVariantMap, map);
    QFETCH(QStringList, unregistered);
    QFETCH(QStringList, ids);
    QFETCH(QVariantList, data);

    LogCapture log(readCategory);
    const CollectResult result(map);
    QCOMPARE(result.unregistered, unregistered);
    QStringList readIds;
    QVariantList readData;
    for (const DeviceRead& read : result.registered) {
        readIds.append(read.deviceId());
        readData.append(read.data());
    }
    QCOMPARE(readIds, ids);
    COMPARE_TREE(readData, data);
    QCOMPARE(log.warnings(), QStringList());
}

void TestDeviceRead::collectResultTimes()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // Each read is stamped in UTC while the result is built, so its time lies between the two
    // clock readings, and the first read is never later than the second.
    const CollectResult result(treeFromJson("{'registered': {'a': {'v': 1}, 'b': {'v': 2}}}"));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QCOMPARE(result.registered.size(), 2);
    for (const DeviceRead& read : result.registered) {
        QCOMPARE(read.time().timeSpec(), Qt::UTC);
        QVERIFY(read.time() >= before && read.time() <= after);
    }
    QVERIFY(result.registered.at(0).time() <= result.registered.at(1).time());

    // The registry fills an empty result directly.
    CollectResult filled(QVariantMap{});
    // The lists are public, so an empty result can be filled by appending, and an appended read
    // keeps its id.
    filled.unregistered.append(QStringLiteral("{uuid}"));
    filled.registered.append(result.registered.first());
    QCOMPARE(filled.registered.first().deviceId(), QStringLiteral("a"));
}

void TestDeviceRead::callbacksTravelQueued()
{
    // Queued invocations need these types registered under these names, since Q_ARG passes them by
    // name.
    for (const char* name : {"collectCallback", "deviceCallback", "deviceCountCallback"})
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);

    CallbackReceiver receiver;
    int collected = -1;
    int counted = -1;
    bool deviceAnswered = false;
    QVERIFY(QMetaObject::invokeMethod(&receiver, "collect", Qt::QueuedConnection,
                                      Q_ARG(collectCallback, [&](CollectResult result) {
                                          collected = result.registered.size() + result.unregistered.size();
                                      })));
    QVERIFY(
        QMetaObject::invokeMethod(&receiver, "count", Qt::QueuedConnection,
                                  Q_ARG(deviceCountCallback, [&](const int& count) { counted = count; })));
    QVERIFY(
        QMetaObject::invokeMethod(&receiver, "device", Qt::QueuedConnection,
                                  Q_ARG(deviceCallback, [&](Device* device) { deviceAnswered = !device; })));
    // Queued calls run in the order posted, so once the last one has answered, the other two have
    // as well.
    QTRY_VERIFY(deviceAnswered);
    QCOMPARE(collected, 0);
    QCOMPARE(counted, 3);
}

QTEST_GUILESS_MAIN(TestDeviceRead)
#include "tst_deviceread.moc"
