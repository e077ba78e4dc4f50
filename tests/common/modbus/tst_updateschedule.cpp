#include <QtTest>

#include "modbus/updateschedule.h"

// The property reader's schedule on a clock the test moves.
class TestUpdateSchedule : public QObject
{
    Q_OBJECT
private slots:
    void followsItsOwnClock();
    void nextWait_data();
    void nextWait();
    void changedIntervalsKeepDueTimes();
};

void TestUpdateSchedule::followsItsOwnClock()
{
    qint64 now = 5000;
    UpdateSchedule schedule([&now] { return now; });
    schedule.setIntervals({100, -1, 25000});
    schedule.readAllAt(now);
    QVERIFY(!schedule.isDue(0, now + 99));
    QVERIFY(schedule.isDue(0, now + 100));
    QVERIFY(!schedule.isDue(1, now + 1000000));
    QVERIFY(schedule.isDue(2, now + 25000));

    // What the wall clock does is no concern of it: only its own clock moves the due times.
    schedule.markRead(0, now + 100);
    QVERIFY(!schedule.isDue(0, now + 199));
    QVERIFY(schedule.isDue(0, now + 200));
    schedule.makeAllDue();
    QVERIFY(schedule.isDue(0, now) && schedule.isDue(2, now) && !schedule.isDue(1, now));

    // A clock that has gone on since a long sleep still finds the property due.
    schedule.readAllAt(now);
    now += 3600 * 1000;
    QVERIFY(schedule.isDue(0, schedule.now()));
    QCOMPARE(UpdateSchedule().now() > 0, true);
}

void TestUpdateSchedule::nextWait_data()
{
    QTest::addColumn<QVector<int>>("intervals");
    QTest::addColumn<int>("sinceRead"); // ms between the reads and now
    QTest::addColumn<int>("sincePass"); // ms since the last pass ended, -1: none yet
    QTest::addColumn<bool>("readBack");
    QTest::addColumn<qint64>("wait");
    QTest::newRow("nothing scheduled") << QVector<int>{-1, -1} << 0 << -1 << false << qint64(-1);
    QTest::newRow("earliest of the intervals") << QVector<int>{500, 300} << 100 << -1 << false << qint64(200);
    QTest::newRow("due, but a pass just ended") << QVector<int>{100} << 200 << 50 << false << qint64(100);
    QTest::newRow("due after the pause") << QVector<int>{100} << 400 << 200 << false << qint64(0);
    QTest::newRow("a read-back at once") << QVector<int>{-1} << 0 << -1 << true << qint64(0);
    QTest::newRow("a read-back keeps the pause") << QVector<int>{-1} << 0 << 0 << true << qint64(150);
    QTest::newRow("long intervals wake within a second")
        << QVector<int>{60000} << 0 << -1 << false << qint64(UpdateSchedule::maxSleepMs);
    QTest::newRow("an empty list") << QVector<int>{} << 0 << -1 << true << qint64(0);
}

void TestUpdateSchedule::nextWait()
{
    QFETCH(QVector<int>, intervals);
    QFETCH(int, sinceRead);
    QFETCH(int, sincePass);
    QFETCH(bool, readBack);
    QFETCH(qint64, wait);
    qint64 now = 1000000;
    UpdateSchedule schedule([&now] { return now; });
    schedule.setIntervals(intervals);
    schedule.readAllAt(now - sinceRead);
    if (sincePass >= 0) {
        now -= sincePass;
        schedule.endPass();
        now += sincePass;
    }
    QCOMPARE(schedule.nextWait(readBack), wait);
}

void TestUpdateSchedule::changedIntervalsKeepDueTimes()
{
    qint64 now = 0;
    UpdateSchedule schedule([&now] { return now; });
    schedule.setIntervals({1000, -1});
    schedule.readAllAt(now);
    now = 500;
    // A new interval holds from the next read on; a property that had none is due at once.
    schedule.setIntervals({100, 100});
    QVERIFY(!schedule.isDue(0, now));
    QVERIFY(schedule.isDue(1, now));
    schedule.markRead(1, now);
    QVERIFY(!schedule.isDue(1, now + 99));
    QVERIFY(schedule.isDue(1, now + 100));
    // A longer list: the new property is due at once, the others keep their times.
    schedule.setIntervals({100, 100, 100});
    QVERIFY(schedule.isDue(2, now));
    QVERIFY(!schedule.isDue(0, now));
}

QTEST_GUILESS_MAIN(TestUpdateSchedule)
#include "tst_updateschedule.moc"
