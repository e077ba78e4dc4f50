/*
 * Tests UnqliteStorage, the key-value store: byte-exact round trips, key length limits, and error
 * codes for missing keys, unopenable files and a full map. It also covers persistence across
 * reopen and destruction, owner-only file permissions, two stores on one file, and durability when
 * a writer child process is killed. openStore starts a store and waits for initialized.
 * writeResult turns an asynchronous write answer into a return value by queuing a blocking read
 * behind it and then processing events. In child mode, childMain runs the writer that prints one
 * ack line for each record whose read answered.
 */
#include <cstdio>
#include <memory>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include "eventwait.h"
#include "childprocess.h"
#include "helpers/systemhelper.h"
#include "storage/unqlitestorage.h"
#include "storagetestutil.h"

namespace {

// A mapSize of 0 keeps the store's default; otherwise the size is set before start(). Returns null
// if initialized does not arrive within 10 s.
std::unique_ptr<UnqliteStorage> openStore(const QString& name, qint64 mapSize = 0)
{
    auto store = std::make_unique<UnqliteStorage>(name);
    if (mapSize)
        store->setMapSize(mapSize);
    QSignalSpy ready(store.get(), &StorageProvider::initialized);
    store->start();
    if (!ready.wait(10000))
        return nullptr;
    return store;
}

// The code a write answers with, 0 when it answered nothing (success).
int writeResult(UnqliteStorage* store, const QString& key, const QVariant& value)
{
    QObject context;
    // The code stays 0 when the write answers nothing, which is how success shows. The stack
    // context stops any answer that arrives after return.
    int code = 0;
    store->write(key, value, &context, [&code](const int& result) { code = result; });
    store->readBlocking(QStringLiteral("flush")); // the write has run
    QCoreApplication::processEvents();            // its answer has arrived
    return code;
}

QString storePath(const QString& name)
{
    // The store file is "<name>.db" under the configuration path; filesAreOwnerOnly also expects a
    // "-lock" file beside it.
    return SystemHelper::configurationPath() + QStringLiteral("/%1.db").arg(name);
}
} // namespace

class tst_UnqliteStorage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void readAnswersInTheContext();
    void refusedKeys_data();
    void refusedKeys();
    void overwriteKeepsTheLastValue();
    void recordsSurviveReopen();
    void pendingWritesFinishOnDestruction();
    void unopenableFileAnswersNotOpen();
    void filesAreOwnerOnly();
    void fullMapFailsTheWrite();
    void twoStoresOnOneFile();
    void acknowledgedWritesSurviveSigkill();
};

void tst_UnqliteStorage::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void tst_UnqliteStorage::roundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("expected");
    // The explicit length of 6 keeps the embedded zero bytes that a C-string constructor would cut
    // off.
    const QByteArray zeros("a\0b\0\0c", 6);
    QTest::newRow("json") << "devices" << QVariant(QByteArray("{\"a\":1}")) << QByteArray("{\"a\":1}");
    QTest::newRow("zero bytes inside") << "zeros" << QVariant(zeros) << zeros;
    // A QString value is stored as its UTF-8 bytes and read back as a QByteArray.
    QTest::newRow("string as utf-8") << "text" << QVariant(QStringLiteral("grüße"))
                                     << QStringLiteral("grüße").toUtf8();
    QTest::newRow("non-ascii key") << QStringLiteral("ключ-測試-é") << QVariant(QByteArray("v"))
                                   << QByteArray("v");
    QTest::newRow("empty value") << "empty" << QVariant(QByteArray()) << QByteArray();
    QTest::newRow("tree of 20 KB") << "tree" << QVariant(QByteArray(20 * 1024, 'x'))
                                   << QByteArray(20 * 1024, 'x');
    // 511 bytes is the longest key accepted; refusedKeys shows 512 is refused.
    QTest::newRow("key at the limit")
        << QString(511, QLatin1Char('k')) << QVariant(QByteArray("long")) << QByteArray("long");
}

void tst_UnqliteStorage::roundTrip()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, expected);
    auto store = openStore(QStringLiteral("roundtrip"));
    QVERIFY(store);
    QCOMPARE(writeResult(store.get(), key, value), 0);
    int code = 0;
    const QVariant read = store->readBlocking(key, [&code](const int& error) { code = error; });
    QCOMPARE(code, 0);
    // Reads always return a QByteArray, whatever type was written.
    QCOMPARE(read.userType(), int(QMetaType::QByteArray));
    QCOMPARE(read.toByteArray(), expected);
}

void tst_UnqliteStorage::readAnswersInTheContext()
{
    auto store = openStore(QStringLiteral("async"));
    QVERIFY(store);
    store->write(QStringLiteral("k"), QByteArray("v"));
    QObject context; // an answer after a failed wait goes with it
    QVariant value;
    int error = 0;
    bool valueCalled = false;
    store->read(
        QStringLiteral("k"), &context, [&](const QVariant& v) { value = v, valueCalled = true; },
        [&](const int& e) { error = e; });
    QTRY_VERIFY_WITH_TIMEOUT(valueCalled, eventTimeoutMs);
    QCOMPARE(value.toByteArray(), QByteArray("v"));

    valueCalled = false;
    store->read(
        QStringLiteral("never written"), &context, [&](const QVariant&) { valueCalled = true; },
        [&](const int& e) { error = e; });
    // The next line pins NotFound to -6, the number the provider tests use.
    QTRY_COMPARE_WITH_TIMEOUT(error, UnqliteStorage::NotFound, eventTimeoutMs);
    QCOMPARE(error, -6);
    QVERIFY(!valueCalled);
}

void tst_UnqliteStorage::refusedKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("code");
    // The empty key is refused with -3 and logs no warning, unlike over-long keys.
    QTest::newRow("empty") << QString() << -3;
    // 512 ASCII characters are 512 bytes, one over the limit.
    QTest::newRow("512 bytes") << QString(512, QLatin1Char('k')) << UnqliteStorage::KeyTooLong;
    // 171 three-byte characters: 513 bytes of UTF-8.
    QTest::newRow("long in utf-8") << QString(171, QChar(0x20AC)) << UnqliteStorage::KeyTooLong;
}

void tst_UnqliteStorage::refusedKeys()
{
    QFETCH(QString, key);
    QFETCH(int, code);
    auto store = openStore(QStringLiteral("refused"));
    QVERIFY(store);
    // Over-long keys log a warning on both the write and the read, so each expects its own
    // message.
    if (code == UnqliteStorage::KeyTooLong)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refuses a key of")));
    QCOMPARE(writeResult(store.get(), key, QByteArray("v")), code);

    if (code == UnqliteStorage::KeyTooLong)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refuses a key of")));
    int readCode = 0;
    QVERIFY(!store->readBlocking(key, [&readCode](const int& e) { readCode = e; }).isValid());
    QCOMPARE(readCode, code);

    // Never truncated: nothing was stored under the key's first 511 bytes either.
    if (code == UnqliteStorage::KeyTooLong) {
        QString prefix = key;
        // Drops characters until the UTF-8 form fits in 511 bytes. For example, 171 euro signs
        // (513 bytes) become 170 (510 bytes).
        while (prefix.toUtf8().size() > 511)
            prefix.chop(1);
        readCode = 0;
        store->readBlocking(prefix, [&readCode](const int& e) { readCode = e; });
        QCOMPARE(readCode, UnqliteStorage::NotFound);
    }
}

void tst_UnqliteStorage::overwriteKeepsTheLastValue()
{
    auto store = openStore(QStringLiteral("overwrite"));
    QVERIFY(store);
    // The shorter second value must come back whole, with nothing of the longer first value after
    // it. Both writes are queued before the read, so the read sees the last one.
    store->write(QStringLiteral("k"), QByteArray("first, longer value"));
    store->write(QStringLiteral("k"), QByteArray("second"));
    QCOMPARE(store->readBlocking(QStringLiteral("k")).toByteArray(), QByteArray("second"));
}

void tst_UnqliteStorage::recordsSurviveReopen()
{
    {
        // The inner scope destroys the first store before the same file is reopened.
        auto store = openStore(QStringLiteral("reopen"));
        QVERIFY(store);
        QCOMPARE(writeResult(store.get(), QStringLiteral("devices"), QByteArray("[1,2]")), 0);
    }
    auto store = openStore(QStringLiteral("reopen"));
    QVERIFY(store);
    QCOMPARE(store->readBlocking(QStringLiteral("devices")).toByteArray(), QByteArray("[1,2]"));
}

void tst_UnqliteStorage::pendingWritesFinishOnDestruction()
{
    {
        auto store = openStore(QStringLiteral("pending"));
        QVERIFY(store);
        // 200 writes are queued with no callback, and the store is destroyed straight after,
        // before they can all have run.
        for (int i = 0; i < 200; ++i)
            store->write(QStringLiteral("k%1").arg(i), durabilityValue(i));
    } // destroyed with the writes still queued
    auto store = openStore(QStringLiteral("pending"));
    QVERIFY(store);
    for (int i = 0; i < 200; ++i)
        QCOMPARE(durabilityIndex(store->readBlocking(QStringLiteral("k%1").arg(i)).toByteArray()), i);
}

void tst_UnqliteStorage::unopenableFileAnswersNotOpen()
{
    // A folder where the file should be.
    QVERIFY(QDir().mkpath(storePath(QStringLiteral("blocked"))));
    // The folder blocks the file, and opening it logs a warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot open")));
    auto store = openStore(QStringLiteral("blocked"));
    QVERIFY(store); // initialized() came all the same
    // -74 is the answer to writes on a store whose file did not open.
    QCOMPARE(writeResult(store.get(), QStringLiteral("k"), QByteArray("v")), -74);

    int code = 0;
    store->read(
        QStringLiteral("k"), this, [](const QVariant&) { QFAIL("value delivered"); },
        [&code](const int& e) { code = e; });
    QTRY_COMPARE_WITH_TIMEOUT(code, -74, eventTimeoutMs);
    code = 0;
    QVERIFY(!store->readBlocking(QStringLiteral("k"), [&code](const int& e) { code = e; }).isValid());
    QCOMPARE(code, -74);
}

void tst_UnqliteStorage::filesAreOwnerOnly()
{
    auto store = openStore(QStringLiteral("private"));
    QVERIFY(store);
    QCOMPARE(writeResult(store.get(), QStringLiteral("refresh"), QByteArray("secret")), 0);
    // ReadUser and WriteUser report the current user's access, which for the owner repeats the
    // owner bits, so they are cleared. What remains must be exactly owner read and write, with no
    // group, other or execute bits.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    for (const QString& file :
         {storePath(QStringLiteral("private")), storePath(QStringLiteral("private")) + "-lock"}) {
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        const QFile::Permissions permissions =
            QFile::permissions(file) & ~(QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(permissions, ownerOnly);
    }
}

void tst_UnqliteStorage::fullMapFailsTheWrite()
{
    // A 256 KiB map.
    auto store = openStore(QStringLiteral("full"), 256 * 1024);
    QVERIFY(store);
    QCOMPARE(writeResult(store.get(), QStringLiteral("first"), QByteArray("kept")), 0);
    // The failed write leaves a log line.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("is full, a write of 20480 bytes failed")));
    int code = 0;
    int written = 0;
    // Up to 100 writes of 20 KiB, far beyond 256 KiB in total; the loop stops at the first nonzero
    // code. written counts the failing attempt too, so written > 1 means at least one tree fitted
    // first.
    for (; written < 100 && code == 0; ++written)
        code = writeResult(store.get(), QStringLiteral("tree%1").arg(written), QByteArray(20 * 1024, 't'));
    QCOMPARE(code, UnqliteStorage::Full);
    QVERIFY(written > 1);
    // The store is still usable, and what it held is unchanged.
    QCOMPARE(store->readBlocking(QStringLiteral("first")).toByteArray(), QByteArray("kept"));
    // After the failure, rewriting an existing small key still succeeds.
    QCOMPARE(writeResult(store.get(), QStringLiteral("first"), QByteArray("changed")), 0);
    QCOMPARE(store->readBlocking(QStringLiteral("first")).toByteArray(), QByteArray("changed"));
}

void tst_UnqliteStorage::twoStoresOnOneFile()
{
    auto a = openStore(QStringLiteral("shared"));
    auto b = openStore(QStringLiteral("shared"));
    QVERIFY(a && b);
    // b reads what a wrote to the same file.
    QCOMPARE(writeResult(a.get(), QStringLiteral("k"), QByteArray("from a")), 0);
    QCOMPARE(b->readBlocking(QStringLiteral("k")).toByteArray(), QByteArray("from a"));
    // With a gone, b must still write to the file.
    a.reset();
    QCOMPARE(writeResult(b.get(), QStringLiteral("k"), QByteArray("from b")), 0);
    QCOMPARE(b->readBlocking(QStringLiteral("k")).toByteArray(), QByteArray("from b"));
}

// The child writes records and a whole tree under one key, one queue per store; a read that
// answers after a write acknowledges it. Killed mid-stream, every acknowledged write must be there.
void tst_UnqliteStorage::acknowledgedWritesSurviveSigkill()
{
    ChildResult writer;
    // Runs this binary's "writer" scenario on store "durable" and kills it once 60 acks have been
    // seen; the returned number bounds the records checked below.
    const int acknowledged = ChildProcess::killAfterAcknowledged(QStringLiteral("writer"),
                                                                 {QStringLiteral("durable")}, 60, writer);
    QVERIFY2(acknowledged >= 60, writer.err.constData());

    auto store = openStore(QStringLiteral("durable"));
    QVERIFY(store);
    // Reads every record from 0 up to acknowledged inclusive, and each must be present and hold
    // its own index.
    for (int i = 0; i <= acknowledged; ++i) {
        int code = 0;
        const QByteArray value =
            store->readBlocking(QStringLiteral("record%1").arg(i), [&code](const int& e) { code = e; })
                .toByteArray();
        QCOMPARE(code, 0);
        QCOMPARE(durabilityIndex(value), i);
    }
    // "tree" is overwritten at every step before that step's read, so its last index cannot be
    // lower than the last acknowledged record.
    const int treeIndex = durabilityIndex(store->readBlocking(QStringLiteral("tree")).toByteArray());
    QVERIFY2(treeIndex >= acknowledged, qPrintable(QString::number(treeIndex)));
}

static int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    // The writer needs the scenario name "writer" and the store name in argv[3]; anything else
    // exits with 2.
    if (scenario != QLatin1String("writer") || argc < 4)
        return 2;
    SystemHelper::initConfigurationPath();
    UnqliteStorage store(QString::fromLocal8Bit(argv[3]));
    QObject context;
    // Each step queues a record write, an overwrite of "tree", and then a read of the record. The
    // ack is printed only when that read answers, after both writes in queue order.
    std::function<void(int)> next = [&](int i) {
        store.write(QStringLiteral("record%1").arg(i), durabilityValue(i));
        store.write(QStringLiteral("tree"), durabilityValue(i));
        store.read(QStringLiteral("record%1").arg(i), &context,
                   [i](const QVariant&) {
                       std::printf("ack %d\n", i);
                       // Flushes at once so the parent sees each ack before it kills the child.
                       std::fflush(stdout);
                   },
                   {});
    };
    int issued = 0;
    // Keeps writing until killed.
    QTimer pump;
    // With context as receiver, the 1 ms timer issues one step per tick until it stops issuing
    // after 100000 steps, so the child runs until it is killed.
    QObject::connect(&pump, &QTimer::timeout, &context, [&]() {
        if (issued < 100000)
            next(issued++);
    });
    pump.start(1);
    store.start();
    return app.exec();
}

ORX_TEST_MAIN_WITH_CHILD(tst_UnqliteStorage, childMain)
#include "tst_unqlitestorage.moc"
