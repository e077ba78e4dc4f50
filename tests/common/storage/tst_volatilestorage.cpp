/*
 * Checks the in-memory storage's time window, its values, its errors for unknown keys and its
 * start signal, and checks the max-age rules of the time-based cache. Each test sets a clock with
 * setClock, so that every write gets an exact millisecond stamp. A read returns a list of one-key
 * maps, each from the write time in ms, as text, to the value. offsets turns such a list back into
 * offsets from base. window is data driven: each row writes at its offsets, moves the clock a year
 * ahead and then reads from time zero to see which entries are left.
 */
#include <limits>

#include <QtTest>

#include "storage/timebasedcache.h"
#include "storage/volatilestorage.h"
#include "treefixtures.h"

namespace {
// Milliseconds per minute. 20 * minute = 1200000 is the window edge that the rows below probe, and
// it is also the cache's default max age.
const qint64 minute = 60 * 1000;
const qint64 base = 1700000000000; // an arbitrary start, ms since the epoch

// Wraps a clock value in ms as a UTC QDateTime, which is the type that the setClock clocks return
// and that a read takes as its start.
QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The times (offsets from base) left in a read from the beginning.
QList<qint64> offsets(const QVariant& list)
{
    QList<qint64> result;
    for (const QVariant& entry : list.toList()) {
        const QVariantMap map = entry.toMap();
        // Each entry's single key is its write time in ms. For example, a key of 1700000900000
        // gives 900000, which is fifteen minutes.
        result.append(map.firstKey().toLongLong() - base);
    }
    return result;
}
} // namespace

class tst_VolatileStorage : public QObject
{
    Q_OBJECT
private slots:
    void window_data();
    void window();
    void entriesKeepTheirValues();
    void readFromNowWithoutOption();
    void unknownKey();
    void newMaxAgeEmptiesTheWindow();
    void refusedMaxAgeWarns_data();
    void refusedMaxAgeWarns();
    void startSignalsAtOnce();
};

void tst_VolatileStorage::window_data()
{
    QTest::addColumn<QList<qint64>>("writes"); // clock offsets of the writes
    QTest::addColumn<QList<qint64>>("left");
    // Ages count back from the newest entry, not from the clock. With the newest entry at 30
    // minutes, the one at 0 is more than 20 minutes older and goes, while the one at 15 is 15
    // minutes older and stays.
    QTest::newRow("0, 15, 30 minutes")
        << QList<qint64>{0, 15 * minute, 30 * minute} << QList<qint64>{15 * minute, 30 * minute};
    // 1200000 ms is exactly 20 minutes: an entry that old is still kept, and one ms more drops it.
    QTest::newRow("exactly 20 minutes later") << QList<qint64>{0, 1200000} << QList<qint64>{0, 1200000};
    QTest::newRow("one ms past 20 minutes") << QList<qint64>{0, 1200001} << QList<qint64>{1200001};
    // Three writes in the same millisecond come back stamped 5, 6 and 7, so no two entries share a
    // time key.
    QTest::newRow("same millisecond") << QList<qint64>{5, 5, 5} << QList<qint64>{5, 6, 7};
    QTest::newRow("single value long ago") << QList<qint64>{0} << QList<qint64>{0};
    // Entries are read back in time order, not in write order.
    QTest::newRow("clock going back") << QList<qint64>{10 * minute, 0} << QList<qint64>{0, 10 * minute};
    // Entries stamped ahead of a clock set back past the window would prune every new value.
    QTest::newRow("clock set back past the window")
        << QList<qint64>{30 * minute, 0, minute} << QList<qint64>{0, minute};
}

void tst_VolatileStorage::window()
{
    QFETCH(QList<qint64>, writes);
    QFETCH(QList<qint64>, left);
    VolatileStorage store(QStringLiteral("vcache-window"));
    qint64 now = base;
    // The clock captures now by reference, so each assignment to now moves the time the store
    // sees.
    store.setClock([&now]() { return at(now); });
    for (qint64 offset : writes) {
        now = base + offset;
        store.write(QStringLiteral("temp"), offset);
    }
    now = base + 365LL * 24 * 60 * minute; // a year later the window is unchanged
    // The second argument is the error callback, left empty, and the third is the start of the
    // read; at(0) takes every entry still held.
    QCOMPARE(offsets(store.readBlocking(QStringLiteral("temp"), {}, at(0))), left);
}

void tst_VolatileStorage::entriesKeepTheirValues()
{
    VolatileStorage store(QStringLiteral("vcache-values"));
    qint64 now = base;
    store.setClock([&now]() { return at(now); });
    store.write(QStringLiteral("a"), QStringLiteral("first"));
    now += 1000;
    store.write(QStringLiteral("a"), 42);
    store.write(QStringLiteral("b"), true);

    // Starting 1 ms before the first write takes both entries of key a.
    const QVariantList all = store.readBlocking(QStringLiteral("a"), {}, at(base - 1)).toList();
    QCOMPARE(all.size(), 2);
    // The text and the int 42 come back as written, each under its own write time.
    QCOMPARE(all.at(0).toMap(), (QVariantMap{{QString::number(base), QStringLiteral("first")}}));
    QCOMPARE(all.at(1).toMap(), (QVariantMap{{QString::number(base + 1000), 42}}));
    // A read from a time gives the entries not before it.
    QCOMPARE(store.readBlocking(QStringLiteral("a"), {}, at(base + 1000)).toList().size(), 1);
    // From 1 ms past the last write nothing is left. Key b keeps its entries apart from those of
    // a.
    QCOMPARE(store.readBlocking(QStringLiteral("a"), {}, at(base + 1001)).toList().size(), 0);
    QCOMPARE(store.readBlocking(QStringLiteral("b"), {}, at(base)).toList().size(), 1);
}

void tst_VolatileStorage::readFromNowWithoutOption()
{
    VolatileStorage store(QStringLiteral("vcache-now"));
    qint64 now = base;
    store.setClock([&now]() { return at(now); });
    store.write(QStringLiteral("k"), 1);
    // With no start given, the read starts at the clock's current time, and an entry written at
    // that very ms counts.
    QCOMPARE(store.readBlocking(QStringLiteral("k")).toList().size(), 1); // written at "now"
    now += 1;
    QCOMPARE(store.readBlocking(QStringLiteral("k")).toList().size(), 0);
    // A start that is not a time is read like no start at all: at now + 1 the entry is no longer
    // included.
    QCOMPARE(store.readBlocking(QStringLiteral("k"), {}, QStringLiteral("no time")).toList().size(), 0);
}

void tst_VolatileStorage::unknownKey()
{
    VolatileStorage store(QStringLiteral("vcache-unknown"));
    int code = 0;
    bool valueCalled = false;
    // The callbacks have run by the time read returns, as the checks right after show. An unknown
    // key gives the error callback -1 and never calls the value callback.
    store.read(
        QStringLiteral("never"), nullptr, [&](const QVariant&) { valueCalled = true; },
        [&](const int& error) { code = error; });
    QCOMPARE(code, -1);
    QVERIFY(!valueCalled);
    code = 0;
    // readBlocking gives an invalid QVariant for an unknown key and hands the same -1 to its error
    // callback.
    QVERIFY(!store.readBlocking(QStringLiteral("never"), [&](const int& error) { code = error; }).isValid());
    QCOMPARE(code, -1);
    QVERIFY(!store.readBlocking(QStringLiteral("never")).isValid()); // empty error callback: nothing called
}

void tst_VolatileStorage::newMaxAgeEmptiesTheWindow()
{
    TimeBasedCache cache;
    qint64 now = base;
    cache.setClock([&now]() { return at(now); });
    cache.insert(1);
    // Setting the max age the cache already has keeps its entries, while the new value 1000 clears
    // them.
    cache.setMaxAge(1200000); // unchanged: keeps the entries
    QCOMPARE(cache.since(at(0)).size(), 1);
    cache.setMaxAge(1000);
    QCOMPARE(cache.maxAge(), qint64(1000));
    QVERIFY(cache.since(at(0)).isEmpty());
    cache.insert(2);
    // Worked through: entry 2 at base and entry 3 at base + 1001 are 1001 ms apart, which is more
    // than the 1000 ms max age, so only entry 3 is left.
    now += 1001;
    cache.insert(3);
    QCOMPARE(cache.since(at(0)).size(), 1);
}

void tst_VolatileStorage::refusedMaxAgeWarns_data()
{
    QTest::addColumn<qint64>("maxAge");
    QTest::addColumn<bool>("refused");
    QTest::newRow("zero") << qint64(0) << true;
    QTest::newRow("negative") << qint64(-5) << true;
    // One past the largest int, 2147483648, is refused, while the largest int itself is taken.
    QTest::newRow("beyond the timer's range") << qint64(std::numeric_limits<int>::max()) + 1 << true;
    QTest::newRow("largest") << qint64(std::numeric_limits<int>::max()) << false;
    QTest::newRow("unchanged") << qint64(1200000) << false;
}

void tst_VolatileStorage::refusedMaxAgeWarns()
{
    QFETCH(qint64, maxAge);
    QFETCH(bool, refused);
    TimeBasedCache cache;
    LogCapture log("orx.storage");
    cache.setMaxAge(maxAge);
    // A refused value leaves the default 1200000 in place and logs one warning that names the
    // value.
    QCOMPARE(cache.maxAge(), refused ? qint64(1200000) : maxAge);
    QCOMPARE(log.warnings().size(), refused ? 1 : 0);
    if (refused)
        QVERIFY2(log.warnings().first().contains(QString::number(maxAge)),
                 qPrintable(log.warnings().first()));
}

void tst_VolatileStorage::startSignalsAtOnce()
{
    VolatileStorage store(QStringLiteral("vcache-start"));
    QSignalSpy ready(&store, &StorageProvider::initialized);
    // initialized is counted right after start with no wait, so start emits it before returning.
    store.start();
    QCOMPARE(ready.count(), 1);
}

QTEST_GUILESS_MAIN(tst_VolatileStorage)
#include "tst_volatilestorage.moc"
