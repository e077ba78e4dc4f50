/*
 * Tests StorageProvider's factory and the callback rules shared by the threaded stores (types 0
 * and 2) and the volatile store (type 1). Each threaded test starts a store through startedStore,
 * provokes an error answer with failingWrite or failingRead, and checks when and on which thread
 * callbacks run. A readBlocking on a "flush" key acts as a barrier for everything queued before
 * it, and queuedEventsHandled then drains the answers those requests posted back to this thread.
 * destroyedWhileStarting uses DestructionWatch to check that no worker thread outlives its store.
 */
#include <memory>

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include "helpers/systemhelper.h"
#include "storage/sqlstorage.h"
#include "storage/storageprovider.h"
#include "storage/unqlitestorage.h"
#include "storage/volatilestorage.h"

#include "destructionwatch.h"
#include "eventwait.h"

// The registry and the answer rules that every provider shares.
class tst_StorageProvider : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void create_data();
    void create();
    void storagesListIsRegistered();

    void callbacksRunLaterInTheContextThread_data() { threadedRows(); }
    void callbacksRunLaterInTheContextThread();
    void noCallbackWithoutContext_data() { threadedRows(); }
    void noCallbackWithoutContext();
    void noCallbackAfterContextDeleted_data() { threadedRows(); }
    void noCallbackAfterContextDeleted();
    void readBlockingOnTheStoreThread_data() { threadedRows(); }
    void readBlockingOnTheStoreThread();
    void readBlockingBeforeStart_data() { threadedRows(); }
    void readBlockingBeforeStart();
    void destroyedWhileStarting_data() { threadedRows(); }
    void destroyedWhileStarting();
    void volatileStoreAnswersInsideTheCall();

private:
    static void threadedRows();
    // Returns null both when create refuses the type and when initialized does not arrive within
    // eventTimeoutMs, so callers only need QVERIFY(store).
    std::unique_ptr<StorageProvider> startedStore(int type, const QString& name);
    // A write and a read that both answer through their error callback.
    static void failingWrite(StorageProvider* store, QObject* context,
                             StorageProvider::ResultCallback callback);
    // For type 0 it gives an invalid QVariant, so a key-value read runs normally against a missing
    // key; for other types it gives a select map with no table.
    static QVariant failingRead(int type);
};

void tst_StorageProvider::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void tst_StorageProvider::create_data()
{
    // Types 0, 1 and 2 map to the three concrete classes; an empty className marks a type the
    // factory must refuse with null, here 3 and -1.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("className");
    QTest::newRow("key-value") << 0 << "UnqliteStorage";
    QTest::newRow("volatile") << 1 << "VolatileStorage";
    QTest::newRow("sql") << 2 << "SqlStorage";
    QTest::newRow("unknown") << 3 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void tst_StorageProvider::create()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    QObject parent;
    StorageProvider* store = StorageProvider::create(type, QStringLiteral("created-%1").arg(type), &parent);
    if (className.isEmpty()) {
        QVERIFY(!store);
        return;
    }
    QVERIFY(store);
    QCOMPARE(QString::fromLatin1(store->metaObject()->className()), className);
    QCOMPARE(store->name(), QStringLiteral("created-%1").arg(type));
    // The parent passed to create becomes the QObject parent, so the store is deleted with parent
    // at the end of the scope.
    QCOMPARE(store->parent(), &parent);
    QCOMPARE(store->storageType(), type);
}

void tst_StorageProvider::storagesListIsRegistered()
{
    // Looking the type up by name proves it is registered under exactly "StoragesList", and the
    // comparison shows it is the same id as the template lookup.
    const int id = QMetaType::type("StoragesList");
    QVERIFY(id != QMetaType::UnknownType);
    QCOMPARE(id, qMetaTypeId<StoragesList>());
}

std::unique_ptr<StorageProvider> tst_StorageProvider::startedStore(int type, const QString& name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::create(type, name));
    if (!store)
        return store;
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    // A threaded store's signal is queued from its worker's thread; a volatile one emits at once.
    if (ready.isEmpty() && !ready.wait(eventTimeoutMs))
        return nullptr;
    return store;
}

void tst_StorageProvider::failingWrite(StorageProvider* store, QObject* context,
                                       StorageProvider::ResultCallback callback)
{
    // The key-value store refuses the empty key and answers -3. Other types get a delete statement
    // on table "t", which the sql rows expect to answer -1.
    if (store->storageType() == 0)
        store->write(QString(), QByteArray("x"), context, std::move(callback)); // empty key
    else
        store->write(QString(), QVariantMap{{"statement", "delete"}, {"table", "t"}}, context,
                     std::move(callback));
}

QVariant tst_StorageProvider::failingRead(int type)
{
    return type == 0 ? QVariant() : QVariant(QVariantMap{{"statement", "select"}});
}

void tst_StorageProvider::threadedRows()
{
    QTest::addColumn<int>("type");
    // Only the threaded types are listed; the volatile store answers inside the call and has its
    // own test.
    QTest::newRow("key-value") << 0;
    QTest::newRow("sql") << 2;
}

void tst_StorageProvider::callbacksRunLaterInTheContextThread()
{
    QFETCH(int, type);
    auto store = startedStore(type, QStringLiteral("later-%1").arg(type));
    QVERIFY(store);

    // Context in the calling thread: the answer comes later from the event loop.
    QObject context;
    int code = 0;
    QThread* thread = nullptr;
    failingWrite(store.get(), &context, [&](const int& result) {
        code = result;
        thread = QThread::currentThread();
    });
    // Still 0 right after the call, which proves the callback was not run synchronously.
    QCOMPARE(code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(code != 0, eventTimeoutMs);
    // -3 is the empty-key refusal of the key-value store, and -1 is the sql answer.
    QCOMPARE(code, type == 0 ? -3 : -1);
    QCOMPARE(thread, QThread::currentThread());

    // A value answer in the same way.
    bool valueCalled = false;
    int errorCode = 0;
    const QVariant option =
        type == 0 ? QVariant() : QVariant(QVariantMap{{"statement", "select"}, {"table", "none"}});
    store->read(
        QStringLiteral("absent"), &context, [&](const QVariant&) { valueCalled = true; },
        [&](const int& error) { errorCode = error; }, option);
    QVERIFY(!valueCalled && errorCode == 0);
    if (type == 0)
        QTRY_COMPARE_WITH_TIMEOUT(errorCode, -6, eventTimeoutMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(valueCalled, eventTimeoutMs);

    // Context in another thread: the answer runs there.
    QThread other;
    QObject remote;
    remote.moveToThread(&other);
    other.start();
    // Atomic because it is written on the other thread and polled here.
    std::atomic<QThread*> ranIn{nullptr};
    // Stops and joins the thread even when a QTRY below fails and returns early.
    const auto stopOther = qScopeGuard([&other] {
        other.quit();
        other.wait();
    });
    failingWrite(store.get(), &remote, [&](const int&) { ranIn = QThread::currentThread(); });
    QTRY_COMPARE_WITH_TIMEOUT(ranIn.load(), &other, eventTimeoutMs);
    other.quit();
    QVERIFY(other.wait(eventTimeoutMs));
    // Gives remote back to this thread before it is destroyed here.
    remote.moveToThread(QThread::currentThread());
}

void tst_StorageProvider::noCallbackWithoutContext()
{
    QFETCH(int, type);
    auto store = startedStore(type, QStringLiteral("nocontext-%1").arg(type));
    QVERIFY(store);
    bool called = false;
    // With a null context, neither callback may ever run, whatever the answer.
    failingWrite(store.get(), nullptr, [&](const int&) { called = true; });
    store->read(
        QStringLiteral("absent"), nullptr, [&](const QVariant&) { called = true; },
        [&](const int&) { called = true; }, failingRead(type));
    // A valid context with an empty callback must be accepted without calling anything.
    failingWrite(store.get(), this, {});
    store->readBlocking(QStringLiteral("flush"), {}, failingRead(type)); // everything above has run
    QVERIFY(queuedEventsHandled(this, eventTimeoutMs));                  // and what it queued here
    QVERIFY(!called);
}

void tst_StorageProvider::noCallbackAfterContextDeleted()
{
    QFETCH(int, type);
    auto store = startedStore(type, QStringLiteral("deleted-%1").arg(type));
    QVERIFY(store);
    int calls = 0;
    // 20 rounds of 50 writes and 50 reads give 2000 requests whose answers all target a context
    // that is deleted.
    for (int round = 0; round < 20; ++round) {
        auto* context = new QObject;
        for (int i = 0; i < 50; ++i) {
            failingWrite(store.get(), context, [&calls](const int&) { ++calls; });
            store->read(
                QStringLiteral("absent"), context, [&calls](const QVariant&) { ++calls; },
                [&calls](const int&) { ++calls; }, failingRead(type));
        }
        // Deleted while the worker is answering.
        if (round % 2)
            QThread::usleep(200);
        delete context;
    }
    store->readBlocking(QStringLiteral("flush"), {}, failingRead(type));
    QVERIFY(queuedEventsHandled(this, eventTimeoutMs));
    QCOMPARE(calls, 0);
}

void tst_StorageProvider::readBlockingOnTheStoreThread()
{
    QFETCH(int, type);
    auto store = startedStore(type, QStringLiteral("ownthread-%1").arg(type));
    QVERIFY(store);
    // The worker thread is found as a QObject child of the store.
    auto* storeThread = store->findChild<QThread*>();
    QVERIFY(storeThread);

    // A context living on the store's own thread calls readBlocking from its answer.
    auto* context = new QObject;
    // With the context on the worker thread, the write callback runs there, so readBlocking is
    // called from the thread that serves it; the test only needs it to return, and done becomes
    // true.
    context->moveToThread(storeThread);
    std::atomic<bool> done{false};
    std::atomic<int> code{0};
    std::atomic<bool> onStoreThread{false};
    StorageProvider* raw = store.get();
    failingWrite(store.get(), context, [&, raw, storeThread, type](const int&) {
        onStoreThread = QThread::currentThread() == storeThread;
        raw->readBlocking(
            QStringLiteral("absent"), [&](const int& error) { code = error; }, failingRead(type));
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, eventTimeoutMs);
    QVERIFY(onStoreThread);
    // NotFound (-6) from the key-value read of "absent", or -1 from sql.
    QCOMPARE(code.load(), type == 0 ? -6 : -1);
    // The context belongs to the store thread, so it is deleted through that thread's event loop
    // rather than directly from here.
    context->deleteLater();
}

void tst_StorageProvider::readBlockingBeforeStart()
{
    QFETCH(int, type);
    std::unique_ptr<StorageProvider> store(
        StorageProvider::create(type, QStringLiteral("unstarted-%1").arg(type)));
    QVERIFY(store);
    int code = 0;
    // start() was never called: the value is invalid, and the key-value store answers NotOpen
    // while sql answers -1.
    const QVariant value = store->readBlocking(
        QStringLiteral("key"), [&code](const int& error) { code = error; }, failingRead(type));
    QVERIFY(!value.isValid());
    QCOMPARE(code, type == 0 ? UnqliteStorage::NotOpen : -1);
    // Destroying a store that never started still ends cleanly.
}

// A store that goes while its worker's thread starts or has just reported: that thread has ended
// before the store starts to go, so it never signals a store whose connections Qt is taking
// apart (Qt 5.15 then leaks the connection, which the sanitizer build reports at exit).
void tst_StorageProvider::destroyedWhileStarting()
{
    QFETCH(int, type);
    for (int round = 0; round < 200; ++round) {
        auto* store = StorageProvider::create(type, QStringLiteral("brief-%1").arg(type));
        QVERIFY(store);
        // watch reports whether the store was destroyed and which of its threads were still
        // running at that moment.
        const DestructionWatch watch(store);
        QSignalSpy ready(store, &StorageProvider::initialized);
        store->start();
        // Every other round goes once the start has reported, the rest at once.
        if (round % 2)
            QVERIFY(ready.wait(eventTimeoutMs)); // queued from the worker's thread
        delete store;
        QVERIFY(watch.destroyed());
        QVERIFY2(watch.runningThreads().isEmpty(),
                 qPrintable(QStringLiteral("round %1: %2 still running as the store went")
                                .arg(round)
                                .arg(watch.runningThreads().join(QStringLiteral(", ")))));
    }
}

void tst_StorageProvider::volatileStoreAnswersInsideTheCall()
{
    // Type 1 is the volatile store.
    std::unique_ptr<StorageProvider> store(StorageProvider::create(1, QStringLiteral("vcache-inline")));
    QVERIFY(store);
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    // The count is checked without waiting, so initialized must be emitted inside start().
    QCOMPARE(ready.count(), 1);

    int code = 0;
    store->read(
        QStringLiteral("never"), nullptr, [](const QVariant&) {},
        [&code](const int& error) { code = error; });
    // The error callback has already run when read returns; a missing key answers -1.
    QCOMPARE(code, -1);

    store->write(QStringLiteral("k"), 5);
    QVariant value;
    // With a timestamp argument the value arrives as a list; here it holds one entry for the
    // single write of "k".
    store->read(
        QStringLiteral("k"), nullptr, [&value](const QVariant& v) { value = v; }, {},
        QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    QCOMPARE(value.toList().size(), 1);
}

QTEST_GUILESS_MAIN(tst_StorageProvider)
#include "tst_storageprovider.moc"
