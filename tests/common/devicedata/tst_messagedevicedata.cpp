/*
 * Drives table and message nodes against a real SQL store: table creation from headers, storing
 * messages and closing them with an all-clear, confirming one message by id, and how confirmation
 * answers reach their caller across node deletion, context deletion and threads. Helpers read rows
 * straight from the store, and settle() drains pending statements and queued answers before each
 * check. Each test starts its own store by name and hands it to the tree under storage key 2.
 * Warnings from the node logging category are captured and counted wherever a test expects the
 * store to fail or succeed silently.
 */
#include <functional>
#include <memory>

#include <QLoggingCategory>
#include <QSemaphore>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include "device/devicedata.h"
#include "device/messagedevicedata.h"
#include "device/tabledevicedata.h"
#include "device/devicedataschema.h"
#include "devicedatatestutil.h"
#include "helpers/contextcallback.h"
#include "helpers/systemhelper.h"
#include "storage/sqlstorage.h"
#include "treefixtures.h"

namespace {

const char* const nodeCategory = "orx.deviceData";
const QString idColumn = QStringLiteral("id");

using ConfirmCallback = std::function<void(QVariant&)>;

// The meta tree of a device with a messages node, as the device creator builds it.
QVariantMap messagesMeta()
{
    return DeviceDataSchema::createDeviceDataTree(
        "meta", {"messages"}, QVariantMap{{"messages", QStringList{"DeviceData", "MessageDeviceData"}}}, {});
}

// Waits until every statement issued so far has run and every answer has been delivered.
void settle(StorageProvider* store)
{
    // Each round blocks on a harmless read of sqlite_master and then runs the event loop, so
    // answers queued by earlier statements are delivered before the next round.
    for (int round = 0; round < 3; ++round) {
        store->readBlocking(QString(), {}, QVariantMap{{"statement", "select"}, {"table", "sqlite_master"}});
        QCoreApplication::processEvents();
    }
}

// Every row of the table, oldest first.
QList<QVariantMap> rows(StorageProvider* store, const QString& table)
{
    settle(store);
    // Ordering by insertTimestamp gives insertion order, which the tests rely on when they take
    // first() as the oldest message.
    const QVariantList list =
        store
            ->readBlocking(QString(), {},
                           QVariantMap{{"statement", "select"},
                                       {"table", table},
                                       {"order", QVariantMap{{"insertTimestamp", "ASC"}}}})
            .toList();
    QList<QVariantMap> result;
    for (const QVariant& row : list)
        result << row.toMap().value(table).toMap();
    return result;
}

QVariantMap message(const QString& code)
{
    // Every test message is an error flagged as confirmable, with a text derived from its code so
    // rows can be told apart.
    return {{"code", code}, {"level", "Error"}, {"msg", "text " + code}, {"confirmable", "true"}};
}

// Confirms and waits for the one answer: 1 true, 0 false, -1 none.
int confirm(DeviceData* node, const QVariantMap& confirmation)
{
    // A local context lives for the whole wait, so the answer is never dropped for lack of a
    // receiver.
    QObject context;
    int answer = -1;
    int answers = 0;
    const ConfirmCallback callback = [&](QVariant& result) {
        answer = result.toBool() ? 1 : 0;
        ++answers;
    };
    // By name, as the device's worker may call it.
    const ContextCallback target(&context);
    // A direct invocation by name needs confirm to be invokable and its argument types known to
    // the meta-type system; it runs in the calling thread.
    const bool invoked = QMetaObject::invokeMethod(
        node, "confirm", Qt::DirectConnection, Q_ARG(const ContextCallback&, target),
        Q_ARG(std::function<void(QVariant&)>, callback), Q_ARG(const QVariantMap&, confirmation));
    // -2 means the call could not be made or answered at once; the answer must arrive later
    // through the event loop.
    if (!invoked || answers != 0)
        return -2;
    if (!QTest::qWaitFor([&answers]() { return answers > 0; }, eventTimeoutMs))
        return -1;
    // One more pass over the event loop catches a second answer, which also yields -2.
    QCoreApplication::processEvents();
    return answers == 1 ? answer : -2;
}

} // namespace

class tst_MessageDeviceData : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tableNode();
    void tableNodeWithoutTable_data();
    void tableNodeWithoutTable();
    void messagesStoredAndClosed();
    void confirmation();
    void hostileConfirmation_data();
    void hostileConfirmation();
    void confirmationOutlivesNodeNotContext();
    void confirmationOnTheTreesThread();
    void messagesInOneMillisecondAreKept();
    void failuresAreLogged();
};

void tst_MessageDeviceData::initTestCase()
{
    SystemHelper::initConfigurationPath();
    // Debug output of the node category is switched off, so the log holds only the warnings the
    // tests inspect.
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=false"));
}

void tst_MessageDeviceData::tableNode()
{
    auto store = startStore<SqlStorage>("cache-table");
    QVERIFY(store);
    const StoragesList storages{{2, store.get()}};
    const QVariantMap meta =
        treeFromJson("{'t': {'type': 'TableDeviceData', 'properties': {'headers': ['a', 'b']}}}");
    // One second back, so the row written below counts as changed after this time even on a coarse
    // clock.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    {
        // The block destroys the first node before the schema is read, as if the program had
        // stopped.
        TableDeviceData node(meta, nullptr, storages);
        QCOMPARE(node.tableName(), QStringLiteral("t"));
        node.setData(DeviceData::BranchValue, QVariantMap{{"a", "x"}});
    }
    settle(store.get());
    const QVariantList master =
        store
            ->readBlocking(
                QString(), {},
                QVariantMap{
                    {"statement", "select"},
                    {"table", "sqlite_master"},
                    {"sqlite_master", QVariantList{"sql"}},
                    {"where",
                     QVariantMap{{"name", QVariantMap{{"operator", "="}, {"value", "t"}, {"bind", true}}}}}})
            .toList();
    QCOMPARE(master.size(), 1);
    // The headers become TEXT columns, followed by the two timestamps the node adds, with
    // insertTimestamp as the primary key.
    QCOMPARE(master.first().toMap().value("sqlite_master").toMap().value("sql").toString(),
             QStringLiteral("CREATE TABLE t(a TEXT, b TEXT, insertTimestamp INTEGER PRIMARY KEY, "
                            "modifierTimestamp INTEGER)"));

    // Constructed again on the next start: the create is refused, the rows stay.
    LogCapture log(nodeCategory);
    TableDeviceData node(meta, nullptr, storages);
    // Asking for data since a time returns each row changed after it, wrapped under the table
    // name.
    const QVariantList changed = node.data(DeviceData::BranchValue, before).toList();
    QCOMPARE(changed.size(), 1);
    const QVariantMap row = changed.first().toMap().value("t").toMap();
    QCOMPARE(row.value("a").toString(), QStringLiteral("x"));
    // A header that was given no value is stored as NULL.
    QVERIFY(row.value("b").isNull());
    QCOMPARE(row.value("insertTimestamp"), row.value("modifierTimestamp"));
    // A time in the future gives a valid but empty list, unlike a node without a table, which
    // gives an invalid value.
    const QVariant later = node.readStorage(QDateTime::currentDateTimeUtc().addSecs(60));
    QVERIFY(later.isValid());
    QVERIFY(later.toList().isEmpty());
    // Refusing the existing table must not be reported as a warning.
    QVERIFY(log.warnings().isEmpty());
}

void tst_MessageDeviceData::tableNodeWithoutTable_data()
{
    QTest::addColumn<QByteArray>("meta");
    QTest::addColumn<bool>("withStore");
    // Each row removes one thing the node needs for a table: a store, the headers key, or any
    // header.
    QTest::newRow("no SQL store") << QByteArray("{'u': {'properties': {'headers': ['a']}}}") << false;
    QTest::newRow("no headers") << QByteArray("{'u': {'properties': {}}}") << true;
    QTest::newRow("empty headers") << QByteArray("{'u': {'properties': {'headers': []}}}") << true;
}

void tst_MessageDeviceData::tableNodeWithoutTable()
{
    QFETCH(QByteArray, meta);
    QFETCH(bool, withStore);
    // The store is started in every row so rows() can confirm afterwards that nothing was written
    // to "u".
    auto store = startStore<SqlStorage>("cache-notable");
    QVERIFY(store);
    TableDeviceData node(treeFromJson(meta.constData()), nullptr,
                         withStore ? StoragesList{{2, store.get()}} : StoragesList());
    QVERIFY(node.tableName().isEmpty());
    node.setData(DeviceData::BranchValue, QVariantMap{{"a", "x"}});
    // Without a table, reading the changes yields an invalid QVariant instead of an empty list.
    QVERIFY(!node.readStorage(QDateTime::currentDateTimeUtc().addSecs(-60)).isValid());
    QVERIFY(rows(store.get(), "u").isEmpty());
}

void tst_MessageDeviceData::messagesStoredAndClosed()
{
    auto store = startStore<SqlStorage>("cache-messages");
    QVERIFY(store);
    DeviceData root(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    auto* messages = qobject_cast<MessageDeviceData*>(root.find("messages"));
    QVERIFY(messages);
    QCOMPARE(messages->tableName(), QStringLiteral("message"));
    LogCapture log(nodeCategory);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    root.setData("messages", DeviceData::BranchValue, message("0x12"));
    root.setData("messages", DeviceData::BranchValue, QVariantMap{{"level", "Error"}}); // no code: not stored
    root.setData("messages", DeviceData::BranchValue, message("0x13"));
    QList<QVariantMap> stored = rows(store.get(), "messages");
    QCOMPARE(stored.size(), 2);
    const QVariantMap first = stored.first();
    QCOMPARE(first.value("code").toString(), QStringLiteral("0x12"));
    QCOMPARE(first.value("msg").toString(), QStringLiteral("text 0x12"));
    // The id must parse as a UUID written without braces, and each message gets its own.
    QVERIFY(!QUuid(first.value("id").toString()).isNull());
    QVERIFY(!first.value("id").toString().startsWith('{'));
    QVERIFY(first.value("id") != stored.last().value("id"));
    // tAdd holds epoch milliseconds as a string, so it is converted before comparing with the
    // clock.
    QVERIFY(first.value("tAdd").toString().toLongLong() >= before);
    QCOMPARE(first.value("insertTimestamp"), first.value("modifierTimestamp"));
    QVERIFY(first.value("tConf").isNull());
    QVERIFY(first.value("tRem").isNull());

    // The all-clear closes every open message and is not stored itself.
    root.setData("messages", DeviceData::BranchValue, QVariantMap{{"code", "0x0"}});
    stored = rows(store.get(), "messages");
    QCOMPARE(stored.size(), 2);
    for (const QVariantMap& row : stored) {
        QVERIFY(row.value("tRem").toString().toLongLong() >= before);
        // Closing a row stamps tRem and modifierTimestamp with the same value.
        QCOMPARE(row.value("modifierTimestamp").toLongLong(), row.value("tRem").toString().toLongLong());
    }
    // With nothing open an all-clear changes no row, which is no failure.
    root.setData("messages", DeviceData::BranchValue, message("0x14"));
    root.setData("messages", DeviceData::BranchValue, QVariantMap{{"code", "0x0"}});
    // An all-clear with extra fields is still an all-clear; closing no row must log no warning.
    root.setData("messages", DeviceData::BranchValue, QVariantMap{{"code", "0x0"}, {"msg", "again"}});
    settle(store.get());
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join('\n')));

    // The messages changed since a time, each under "message".
    const QVariantList changed =
        root.data("messages", DeviceData::BranchValue, QDateTime::fromMSecsSinceEpoch(before)).toList();
    // Three: 0x12, 0x13 and 0x14 were all inserted or closed after before.
    QCOMPARE(changed.size(), 3);
    QVERIFY(changed.first().toMap().contains("message"));
}

void tst_MessageDeviceData::confirmation()
{
    auto store = startStore<SqlStorage>("cache-confirm");
    QVERIFY(store);
    DeviceData root(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    DeviceData* messages = root.find("messages");
    root.setData("messages", DeviceData::BranchValue, message("0x12"));
    const QString id = rows(store.get(), "messages").first().value(idColumn).toString();

    // An unknown id, a missing tConf and an empty request are each refused, and the stored row
    // keeps tConf NULL.
    QCOMPARE(confirm(messages, {{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"tConf", "17"}}),
             0);
    QCOMPARE(confirm(messages, {{"id", id}}), 0);
    QCOMPARE(confirm(messages, {}), 0);
    QVERIFY(rows(store.get(), "messages").first().value("tConf").isNull());

    const QDateTime before = QDateTime::currentDateTimeUtc();
    // A known id with a time is accepted; tConf is stored as the given string and
    // modifierTimestamp moves to the time of confirmation.
    QCOMPARE(confirm(messages, {{"id", id}, {"tConf", "1700000000000"}}), 1);
    const QVariantMap row = rows(store.get(), "messages").first();
    QCOMPARE(row.value("tConf").toString(), QStringLiteral("1700000000000"));
    QVERIFY(row.value("modifierTimestamp").toLongLong() >= before.toMSecsSinceEpoch());

    // The confirmed row is among the changes since the confirmation.
    const QVariantList changed = messages->readStorage(before).toList();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().toMap().value("message").toMap().value(idColumn).toString(), id);
}

void tst_MessageDeviceData::hostileConfirmation_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("time");
    QTest::addColumn<int>("answer");
    // "A" stands for the id of the first message.
    QTest::newRow("quote in id") << "x\" OR 1=1 --"
                                 << "1700000000000" << 0;
    QTest::newRow("condition after id") << "\"A\" OR id IS NOT NULL"
                                        << "1700000000000" << 0;
    QTest::newRow("statement in time") << "A"
                                       << "1, tRem = 1" << 0;
    QTest::newRow("time with condition") << "A"
                                         << "1700000000000 WHERE 1=1" << 0;
    QTest::newRow("time zero") << "A"
                               << "0" << 0;
    QTest::newRow("braced id") << "{A}"
                               << "1700000000000" << 0;
    QTest::newRow("own row") << "A"
                             << "1700000000000" << 1;
}

void tst_MessageDeviceData::hostileConfirmation()
{
    QFETCH(QString, id);
    QFETCH(QString, time);
    QFETCH(int, answer);
    // Each data row gets a store name of its own, derived from its tag.
    auto store = startStore<SqlStorage>(QStringLiteral("cache-hostile-%1").arg(QTest::currentDataTag()));
    QVERIFY(store);
    DeviceData root(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    root.setData("messages", DeviceData::BranchValue, message("0x12"));
    root.setData("messages", DeviceData::BranchValue, message("0x13"));
    const QList<QVariantMap> before = rows(store.get(), "messages");
    QCOMPARE(before.size(), 2);
    // Replaces the placeholder with the real id, so the hostile text wraps a row that does exist.
    id.replace("A", before.first().value(idColumn).toString());

    QCOMPARE(confirm(root.find("messages"), {{"id", id}, {"tConf", time}}), answer);
    const QList<QVariantMap> after = rows(store.get(), "messages");
    QCOMPARE(after.size(), 2);
    // The second message must never change, whatever the first request did.
    QCOMPARE(after.last(), before.last());
    if (answer == 1)
        QCOMPARE(after.first().value("tConf").toString(), time);
    else
        QCOMPARE(after.first(), before.first());
}

void tst_MessageDeviceData::confirmationOutlivesNodeNotContext()
{
    auto store = startStore<SqlStorage>("cache-gone");
    QVERIFY(store);
    auto root = std::make_unique<DeviceData>(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    root->setData("messages", DeviceData::BranchValue, message("0x12"));
    const QString id = rows(store.get(), "messages").first().value(idColumn).toString();
    auto* messages = qobject_cast<MessageDeviceData*>(root->find("messages"));

    // The node goes right after the request: the answer still comes.
    QObject context;
    QList<bool> answers;
    messages->confirm(ContextCallback(&context), [&answers](QVariant& result) { answers << result.toBool(); },
                      {{"id", id}, {"tConf", "1700000000001"}});
    // The tree is destroyed right after the request is issued, while the statement may still be
    // pending.
    root.reset();
    QTRY_COMPARE_WITH_TIMEOUT(answers, QList<bool>({true}), eventTimeoutMs);

    // The context goes first: no answer.
    DeviceData other(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    auto gone = std::make_unique<QObject>();
    // Confirms the already confirmed row again, but its context is destroyed before any answer can
    // arrive.
    qobject_cast<MessageDeviceData*>(other.find("messages"))
        ->confirm(ContextCallback(gone.get()), [&answers](QVariant& result) { answers << result.toBool(); },
                  {{"id", id}, {"tConf", "1700000000002"}});
    gone.reset();
    settle(store.get());
    // Only the answer from the first part was recorded.
    QCOMPARE(answers.size(), 1);
}

void tst_MessageDeviceData::confirmationOnTheTreesThread()
{
    auto store = startStore<SqlStorage>("cache-threaded");
    QVERIFY(store);
    QThread treeThread;
    QObject anchor;
    // The anchor lives on the tree's thread, so work queued to it runs there in order.
    anchor.moveToThread(&treeThread);
    treeThread.start();
    const auto onTreeThread = [&anchor](const std::function<void()>& fn) {
        // Blocks until fn has run on the tree thread, which keeps the captured references valid.
        QMetaObject::invokeMethod(&anchor, fn, Qt::BlockingQueuedConnection);
    };
    DeviceData* root = nullptr;
    // The tree is deleted on the thread that created it before that thread stops, even if a check
    // fails.
    const auto endTreeThread = qScopeGuard([&]() {
        onTreeThread([&root]() { delete root; });
        treeThread.quit();
        treeThread.wait();
    });
    onTreeThread([&]() {
        root = new DeviceData(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
        root->setData("messages", DeviceData::BranchValue, message("0x12"));
    });
    auto* messages = qobject_cast<MessageDeviceData*>(root->find("messages"));
    QVERIFY(messages);
    const QString id = rows(store.get(), "messages").first().value(idColumn).toString();

    QList<bool> answers;
    QList<QThread*> answerThreads;
    const ConfirmCallback callback = [&](QVariant& result) {
        answers << result.toBool();
        answerThreads << QThread::currentThread();
    };
    const auto confirmLater = [&](const ContextCallback& target, const QString& time) {
        // The lambda copies its captures, so the queued call stays usable after confirmLater
        // returns.
        QMetaObject::invokeMethod(&anchor, [messages, target, callback, id, time]() {
            messages->confirm(target, callback, {{"id", id}, {"tConf", time}});
        });
    };

    // The context goes while the request waits for the tree's thread: the row is still
    // confirmed, the answer is dropped.
    QSemaphore gate;
    // The semaphore starts at zero, so this job blocks the tree thread until release() and holds
    // back the confirm queued behind it.
    QMetaObject::invokeMethod(&anchor, [&gate]() { gate.acquire(); });
    auto context = std::make_unique<QObject>();
    confirmLater(ContextCallback(context.get()), "1700000000001");
    // The context is destroyed while the confirm still waits behind the gate.
    context.reset();
    gate.release();
    QTRY_COMPARE_WITH_TIMEOUT(rows(store.get(), "messages").first().value("tConf").toString(),
                              QStringLiteral("1700000000001"), eventTimeoutMs);
    settle(store.get());
    QVERIFY(answers.isEmpty());

    // A living context gets the answer in its own thread.
    QObject living;
    confirmLater(ContextCallback(&living), "1700000000002");
    QTRY_COMPARE_WITH_TIMEOUT(answers, QList<bool>({true}), eventTimeoutMs);
    // The answer runs in the thread of the living context, which is the test's thread, not the
    // tree's.
    QCOMPARE(answerThreads.first(), QThread::currentThread());
}

void tst_MessageDeviceData::messagesInOneMillisecondAreKept()
{
    auto store = startStore<SqlStorage>("cache-burst");
    QVERIFY(store);
    {
        DeviceData root(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
        // Fifty inserts in a tight loop fall in the same millisecond; insertTimestamp must still
        // rise strictly, or the primary key would clash.
        for (int i = 0; i < 50; ++i)
            root.setData("messages", DeviceData::BranchValue, message(QStringLiteral("0x%1").arg(i + 1)));
    }
    QList<QVariantMap> stored = rows(store.get(), "messages");
    QCOMPARE(stored.size(), 50);
    for (int i = 1; i < stored.size(); ++i)
        QVERIFY(stored.at(i).value("insertTimestamp").toLongLong() >
                stored.at(i - 1).value("insertTimestamp").toLongLong());

    // A row of an earlier run stamped ahead of the clock: the next start continues after it.
    const qint64 ahead = QDateTime::currentMSecsSinceEpoch() + 60000;
    // A row written straight to the store, one minute ahead of the clock, as if left by an earlier
    // run.
    store->write(QString(), QVariantMap{{"statement", "insert"},
                                        {"table", "messages"},
                                        {"messages", QVariantMap{{"code", "0x99"},
                                                                 {"insertTimestamp", ahead},
                                                                 {"modifierTimestamp", ahead}}}});
    DeviceData root(messagesMeta(), nullptr, StoragesList{{2, store.get()}});
    root.setData("messages", DeviceData::BranchValue, message("0x100"));
    stored = rows(store.get(), "messages");
    // 50 from the burst, the row written by hand, and the new message.
    QCOMPARE(stored.size(), 52);
    QCOMPARE(stored.last().value("code").toString(), QStringLiteral("0x100"));
    // The new node continues after the largest stored stamp, not from the clock.
    QVERIFY(stored.last().value("insertTimestamp").toLongLong() > ahead);
}

void tst_MessageDeviceData::failuresAreLogged()
{
    auto store = startStore<SqlStorage>("cache-failures");
    QVERIFY(store);
    // A message table without the columns the node fills in.
    DeviceData root(treeFromJson("{'r': {'children': {'m': {'type': 'MessageDeviceData',"
                                 "'properties': {'headers': ['code']}}}}}"),
                    nullptr, StoragesList{{2, store.get()}});
    // Capture starts after the tree is built, so only warnings caused by the writes below are
    // counted.
    LogCapture log(nodeCategory);
    root.setData("m", DeviceData::BranchValue, QVariantMap{{"code", "0x1"}});
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 1, eventTimeoutMs);
    QVERIFY2(log.warnings().first().contains("Inserting a row into"), qPrintable(log.warnings().first()));

    // An all-clear on this table fails as well and is logged with its own wording.
    root.setData("m", DeviceData::BranchValue, QVariantMap{{"code", "0x0"}});
    QTRY_COMPARE_WITH_TIMEOUT(log.warnings().size(), 2, eventTimeoutMs);
    QVERIFY2(log.warnings().last().contains("all-clear"), qPrintable(log.warnings().last()));
}

QTEST_GUILESS_MAIN(tst_MessageDeviceData)
#include "tst_messagedevicedata.moc"
