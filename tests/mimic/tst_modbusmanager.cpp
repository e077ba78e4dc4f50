/*
 * Tests ModbusManager and its MorvathModbusTcpSlave by talking to the slave over TCP through a
 * RawMaster with hand-built Modbus frames. The helpers build big-endian request frames, copy float
 * bit patterns to and from words, and cut register words out of read replies. exchange sends each
 * request and reads a reply whose length follows from the function code. Each test makes its own
 * manager, so the only state shared between tests is the serial number set once in initTestCase.
 * The cases cover raw request and reply pairs, the property walk through register 8002, the alarm
 * and its confirmation at 8004, register writes, and a timed pressure sweep.
 */
#include <cmath>
#include <cstring>
#include <functional>

#include <QtTest>

#include <QDeadlineTimer>
#include <QVariantAnimation>

#include "helpers/systemhelper.h"
#include "modbus/morvathmodbustcpslave.h"
#include "modbusmanager.h"
#include "rawmaster.h"

namespace {
// A read with transaction 0x7777, sent right after each test request. Replies come back in order,
// so if its reply arrives first, the request before it got no answer.
const QByteArray sentinelRequest = RawMaster::frame(0x7777, 3, QByteArray::fromHex("00000002"));
const QByteArray sentinelReply = QByteArray::fromHex("777700000007FF0304") + QByteArray::fromHex("00000000");

QByteArray be16(quint16 value)
{
    // Puts the high byte first, as Modbus does: 8002 (0x1F42) becomes the bytes 0x1F, 0x42.
    return QByteArray(1, char(value >> 8)) + QByteArray(1, char(value & 0xFF));
}

QByteArray readRequest(quint16 transaction, quint16 first, quint16 count)
{
    // Function code 3 with a start register and a count, so readRequest(1, 8002, 2) asks for
    // registers 8002 and 8003.
    return RawMaster::frame(transaction, 3, be16(first) + be16(count));
}

QByteArray writeRequest(quint16 transaction, quint16 first, const QVector<quint16>& values)
{
    // Function code 16 data holds the start, the register count and a byte count of twice that
    // count; for {0, 0} this gives count 2 and byte count 4, followed by each value high byte
    // first.
    QByteArray data = be16(first) + be16(quint16(values.size())) + QByteArray(1, char(2 * values.size()));
    for (quint16 v : values)
        data += be16(v);
    return RawMaster::frame(transaction, 16, data);
}

quint32 bitsOf(float value)
{
    quint32 bits = 0;
    // memcpy copies the bit pattern instead of converting the number, so 7.5f gives its IEEE-754
    // word rather than 7.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(quint32 bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The registers of one read reply.
QVector<quint16> registersOf(const QByteArray& reply)
{
    QVector<quint16> registers;
    // Skips the 9 bytes before the register data and joins each following byte pair high byte
    // first; a trailing odd byte is dropped.
    for (int i = 9; i + 1 < reply.size(); i += 2)
        registers.append(quint16((quint8(reply.at(i)) << 8) | quint8(reply.at(i + 1))));
    return registers;
}
} // namespace

class TestModbusManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void walkListsEveryProperty();
    void alarm();
    void confirmationIsIgnored_data();
    void confirmationIsIgnored();
    void masterWritesReachRegistersOnly();
    void pressureSweep();

private:
    // Sends the requests one by one and returns the registers of each reply.
    static QVector<QVector<quint16>> exchange(RawMaster& master, const QList<QByteArray>& requests);
};

void TestModbusManager::initTestCase()
{
    // Turns off debug output for every category and critical messages for gui, so the log shows
    // mainly test results.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ngui.critical=false"));
    // The 'text of a text' row expects this serial number back as a property text.
    SystemHelper::setSerialNumber(QStringLiteral("SN-4711"));
}

QVector<QVector<quint16>> TestModbusManager::exchange(RawMaster& master, const QList<QByteArray>& requests)
{
    QVector<QVector<quint16>> replies;
    for (const QByteArray& request : requests) {
        master.send(request);
        // Byte 7 is the function code, right after the 7-byte frame header.
        const quint8 code = quint8(request.at(7));
        if (code == 16) {
            // A write reply only echoes the start and the count, so its length is 12 bytes
            // whatever was written.
            replies.append(registersOf(master.receive(12)));
        } else {
            // For a read, the count sits in bytes 10 and 11, and the reply has 9 bytes plus two
            // per register, so a count of 2 waits for 13 bytes.
            const int count = quint8(request.at(10)) << 8 | quint8(request.at(11));
            replies.append(registersOf(master.receive(9 + 2 * count)));
        }
    }
    return replies;
}

void TestModbusManager::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // empty: no reply

    QTest::newRow("iterator after reset") << QByteArray::fromHex("000100000006FF031F420002")
                                          << QByteArray::fromHex("000100000007FF030403E80000");
    QTest::newRow("name") << QByteArray::fromHex("000300000004FF64F007")
                          << QByteArray::fromHex("00030000000FFF64") + QByteArray("ComprPressure");
    QTest::newRow("name, odd word") << QByteArray::fromHex("000300000004FF64F107")
                                    << QByteArray::fromHex("00030000000FFF64") + QByteArray("ComprPressure");
    QTest::newRow("format") << QByteArray::fromHex("000400000004FF65F007")
                            << QByteArray::fromHex("00040000000AFF65") + QByteArray("frrrr3.1");
    QTest::newRow("memory") << QByteArray::fromHex("000500000004FF66F007")
                            << QByteArray::fromHex("000500000005FF66") + QByteArray("ram");
    QTest::newRow("text of a float") << QByteArray::fromHex("000600000004FF67F007")
                                     << QByteArray::fromHex("000600000003FF67") + QByteArray("5");
    QTest::newRow("text of a text") << QByteArray::fromHex("000700000004FF671427")
                                    << QByteArray::fromHex("000700000009FF67") + QByteArray("SN-4711");
    QTest::newRow("unknown number") << QByteArray::fromHex("000800000004FF640200")
                                    << QByteArray::fromHex("000800000002FF64");
    QTest::newRow("extra bytes ignored") << QByteArray::fromHex("000900000006FF66F0070102")
                                         << QByteArray::fromHex("000900000005FF66") + QByteArray("ram");
    QTest::newRow("image of 5.0") << QByteArray::fromHex("000A00000006FF0307F00002")
                                  << QByteArray::fromHex("000A00000007FF0304000040A0");
    QTest::newRow("image of a text register") << QByteArray::fromHex("000B00000006FF03080C0002")
                                              << QByteArray::fromHex("000B00000007FF030400000000");
    // Rows with an empty reply expect the slave to answer nothing; requests() checks this through
    // the sentinel.
    QTest::newRow("code 104") << QByteArray::fromHex("000C00000007FF68F007414200") << QByteArray();
    QTest::newRow("code 99") << QByteArray::fromHex("000D00000004FF63F007") << QByteArray();
    QTest::newRow("code 100 without number") << QByteArray::fromHex("000E00000003FF64F0") << QByteArray();
}

void TestModbusManager::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    ModbusManager manager(0);
    // The master connects to the port the slave reports rather than to a fixed one.
    RawMaster master(manager.slave()->serverPort());
    QVERIFY(master.connected());
    // Reset the iterator first, as a master's walk does.
    master.send(writeRequest(0x10, 8002, {0, 0}));
    QCOMPARE(master.receive(12), QByteArray::fromHex("001000000006FF101F420002"));

    master.send(request);
    // The sentinel goes out before any reply is read, so for a request that gets no answer, the
    // next bytes received are the sentinel's reply.
    master.send(sentinelRequest);
    if (!reply.isEmpty())
        QCOMPARE(master.receive(reply.size()), reply);
    QCOMPARE(master.receive(sentinelReply.size()), sentinelReply);
}

void TestModbusManager::walkListsEveryProperty()
{
    ModbusManager manager(0);
    MorvathModbusTcpSlave* slave = manager.slave();
    RawMaster master(slave->serverPort());
    QVERIFY(master.connected());

    // Before any reset a read gives the initial 0 and moves on.
    QCOMPARE(exchange(master, {readRequest(1, 8002, 2)}).at(0), (QVector<quint16>{0, 0}));

    // Resets the iterator, then writes 0xC275 and 10 at 8000; the check after the walk shows that
    // 8000 still holds the first value.
    exchange(master, {writeRequest(2, 8002, {0, 0}), writeRequest(3, 8000, {0xC275, 10})});
    QVector<quint16> walked;
    // Each two-register read at 8002 returns the current property number in the first register and
    // then advances. The 23 reads cover the 21 numbers plus two reads past the end, which give
    // 0xFFFF.
    for (int i = 0; i < 23; ++i) {
        const QVector<quint16> registers = exchange(master, {readRequest(quint16(10 + i), 8002, 2)}).at(0);
        QCOMPARE(registers.size(), 2);
        QCOMPARE(registers.at(1), quint16(0));
        walked.append(registers.at(0));
        // After six reads the iterator points at the seventh number, 1014. The single-register
        // read shows it, and the next walked entry repeats it.
        if (i == 5) {
            // A read of one register does not move the iterator.
            QCOMPARE(exchange(master, {readRequest(99, 8002, 1)}).at(0), (QVector<quint16>{1014}));
        }
    }
    const QVector<quint16> expected{1000, 1001, 1002, 1003, 1004, 1005, 1014, 1016, 1018, 2013,   2019,  2020,
                                    2021, 4002, 4004, 4005, 5001, 5002, 5003, 5004, 5006, 0xFFFF, 0xFFFF};
    QCOMPARE(walked, expected);
    QCOMPARE(slave->holdingRegister(8000), QVariant(0xC275));

    // The walk leaves the alarm as it was.
    QCOMPARE(slave->propertyValue(1000), QVariant(0u));
    QCOMPARE(slave->propertyText(4004), QStringLiteral("No event."));

    // A write of another value is only stored; the iterator then goes on from its position.
    exchange(master, {writeRequest(50, 8002, {5, 0})});
    QCOMPARE(exchange(master, {readRequest(51, 8002, 2)}).at(0), (QVector<quint16>{5, 0}));
    // The iterator was already past the end after the full walk, so the next read gives 0xFFFF,
    // not a number after 5.
    QCOMPARE(exchange(master, {readRequest(52, 8002, 2)}).at(0), (QVector<quint16>{0xFFFF, 0}));
    // A reset starts the walk again.
    exchange(master, {writeRequest(53, 8002, {0, 0})});
    QCOMPARE(exchange(master, {readRequest(54, 8002, 2)}).at(0), (QVector<quint16>{1000, 0}));
}

void TestModbusManager::alarm()
{
    ModbusManager manager(0);
    MorvathModbusTcpSlave* slave = manager.slave();
    // Taken before the alarm is raised, so the timestamp in 1005 can be checked as not earlier,
    // with no fixed time.
    const uint before = uint(QDateTime::currentSecsSinceEpoch());
    manager.setMotorShortcircuitAlarm();
    QCOMPARE(slave->propertyValue(1000), QVariant(3u));
    QCOMPARE(slave->propertyValue(1001), QVariant(0x31020011u));
    QCOMPARE(slave->propertyValue(1002), QVariant(2u));
    QCOMPARE(slave->propertyValue(1003), QVariant(0u));
    QCOMPARE(slave->propertyValue(1004), QVariant(1u));
    QVERIFY(slave->propertyValue(1005).toUInt() >= before);
    QCOMPARE(slave->propertyValue(4002), QVariant(1u));
    QCOMPARE(slave->propertyText(4004), QStringLiteral("Motor too hot."));

    // The connector's confirmation: 0, 0 written at 8004.
    RawMaster master(slave->serverPort());
    QVERIFY(master.connected());
    // exchange waits for the reply, so the write has reached the slave before the property checks.
    exchange(master, {writeRequest(1, 8004, {0, 0})});
    QCOMPARE(slave->propertyValue(1000), QVariant(4u));
    QCOMPARE(slave->propertyValue(1001), QVariant(0x4102001Au));
    QCOMPARE(slave->propertyValue(1002), QVariant(2u));
    QCOMPARE(slave->propertyValue(1004), QVariant(1u));
    QCOMPARE(slave->propertyValue(4002), QVariant(0u));
    QCOMPARE(slave->propertyText(4004), QStringLiteral("Motor emergency operation."));

    // Removing the alarm sets every alarm property checked here back to 0 and the text to empty,
    // even after a confirmation.
    manager.removeMotorShortcircuitAlarm();
    for (quint16 number : {1000, 1001, 1002, 1003, 1004, 1005, 4002})
        QCOMPARE(slave->propertyValue(number), QVariant(0u));
    QCOMPARE(slave->propertyText(4004), QString());
}

void TestModbusManager::confirmationIsIgnored_data()
{
    QTest::addColumn<int>("signature");
    QTest::addColumn<QByteArray>("confirmation");
    // Each row differs from the accepted confirmation in one way: the alarm id set does not match,
    // only one register is written, or the first value is not 0.
    QTest::newRow("another signature chosen") << 0x12345678 << writeRequest(1, 8004, {0, 0});
    QTest::newRow("one register") << 0x31020011 << writeRequest(1, 8004, {0});
    QTest::newRow("action not 0") << 0x31020011 << writeRequest(1, 8004, {1, 0});
}

void TestModbusManager::confirmationIsIgnored()
{
    QFETCH(int, signature);
    QFETCH(QByteArray, confirmation);
    ModbusManager manager(0);
    MorvathModbusTcpSlave* slave = manager.slave();
    manager.setMotorShortcircuitAlarm();
    manager.setAlarmId(signature);
    RawMaster master(slave->serverPort());
    QVERIFY(master.connected());
    master.send(confirmation);
    // The write is still acknowledged with a 12-byte reply; only the alarm state stays as it was.
    QCOMPARE(master.receive(12).size(), 12);
    QCOMPARE(slave->propertyValue(1000), QVariant(3u));
    QCOMPARE(slave->propertyValue(1001), QVariant(0x31020011u));
    QCOMPARE(slave->propertyText(4004), QStringLiteral("Motor too hot."));
}

void TestModbusManager::masterWritesReachRegistersOnly()
{
    ModbusManager manager(0);
    MorvathModbusTcpSlave* slave = manager.slave();
    RawMaster master(slave->serverPort());
    QVERIFY(master.connected());
    const quint32 bits = bitsOf(7.5f);
    // The low half goes to 2032 and the high half to 2033, the same word order the pressure reads
    // use later.
    exchange(master, {writeRequest(1, 2032, {quint16(bits & 0xFFFF), quint16(bits >> 16)})});
    QCOMPARE(slave->propertyValue(1016), QVariant(7.5f));
    // The text still tells the value stored last.
    master.send(RawMaster::frame(2, 103, QByteArray::fromHex("F007")));
    QCOMPARE(master.receive(9), QByteArray::fromHex("000200000003FF67") + QByteArray("5"));

    // An int property reads back unsigned.
    slave->setPropertyValue(1014, -1);
    QCOMPARE(slave->propertyValue(1014), QVariant(4294967295u));
    // Registered before the call so the warning is expected; QtTest fails the test if it is then
    // not logged.
    QTest::ignoreMessage(QtWarningMsg, "Unknown property number 7");
    slave->setPropertyValue(7, 1);
}

void TestModbusManager::pressureSweep()
{
    ModbusManager manager(0);
    // 400 ms sweeps keep the test short; the check on when the second turn came shows that this
    // length was applied.
    manager.setSweepDuration(400);
    MorvathModbusTcpSlave* slave = manager.slave();
    RawMaster master(slave->serverPort());
    QVERIFY(master.connected());

    // The number of times the values change direction. Each sweep is monotonic, so a change of
    // direction between two samples means the animation turned between them.
    auto turns = [](const QVector<float>& values) {
        int count = 0;
        int direction = 0;
        for (int i = 1; i < values.size(); ++i) {
            // step is +1, -1 or 0. Equal neighbours neither count as a turn nor reset the
            // direction, so 6, 7, 7, 6 counts one turn.
            const int step = values.at(i) > values.at(i - 1) ? 1 : values.at(i) < values.at(i - 1) ? -1 : 0;
            if (step != 0 && direction != 0 && step != direction)
                ++count;
            if (step != 0)
                direction = step;
        }
        return count;
    };
    quint16 transaction = 0;
    // Samples of the pressure, read through registers 2032 and 2033, until they are enough (or
    // 30 s have passed).
    auto sampleUntil = [&](const std::function<bool(const QVector<float>&)>& enough) {
        QVector<float> values;
        // The deadline ends sampling if a sweep never reaches the expected ends, so the test
        // cannot hang.
        const QDeadlineTimer deadline(30000);
        while (!enough(values) && !deadline.hasExpired()) {
            const QVector<quint16> r = exchange(master, {readRequest(++transaction, 2032, 2)}).at(0);
            // A reply without two registers ends the sampling, keeping what was gathered so far.
            if (r.size() != 2)
                break;
            // Register 2033 gives the high half and 2032 the low half, the reverse of how they are
            // read.
            values.append(floatOf(quint32(r.at(1)) << 16 | r.at(0)));
            // qWait runs the event loop, so the animation and the slave's socket can move on
            // between reads.
            QTest::qWait(5);
        }
        return values;
    };
    // Enough samples to have seen both ends and a whole up and down.
    auto bothEnds = [&turns](float low, float high) {
        // The returned predicate keeps turns by reference; it is only used while this test
        // function runs.
        return [&turns, low, high](const QVector<float>& values) {
            return values.contains(low) && values.contains(high) && turns(values) >= 2;
        };
    };
    // Samples until the animation has turned: later sweeps take the set points as they are now.
    auto waitForTurn = [&] {
        return turns(sampleUntil([&turns](const QVector<float>& values) { return turns(values) >= 1; })) >= 1;
    };

    QElapsedTimer clock;
    qint64 twoTurnsMs = -1;
    clock.start();
    manager.startAnimation();
    // Notes the elapsed time the first time two turns are seen, for the duration check below.
    QVector<float> values = sampleUntil([&](const QVector<float>& v) {
        if (twoTurnsMs < 0 && turns(v) >= 2)
            twoTurnsMs = clock.elapsed();
        return v.size() > 20 && bothEnds(6, 8)(v);
    });
    QVERIFY(values.size() > 20);
    for (float v : values) {
        QCOMPARE(v, std::round(v));
        QVERIFY(v >= 6 && v <= 8);
    }
    QVERIFY(values.contains(6.0f));
    QVERIFY(values.contains(8.0f));
    QVERIFY(turns(values) >= 2);
    // Sweeps of the set length: at the default length the first turn would come after 5 s, the
    // second after 10 s.
    QVERIFY2(twoTurnsMs < ModbusManager::defaultSweepDurationMs,
             qPrintable(QStringLiteral("second turn seen after %1 ms").arg(twoTurnsMs)));

    // A new high set point takes effect from the next sweep.
    const quint32 seven = bitsOf(7.0f);
    exchange(master, {writeRequest(++transaction, 4042, {quint16(seven & 0xFFFF), quint16(seven >> 16)})});
    // Waiting for one turn lets the sweep in progress finish, so the samples that follow come from
    // sweeps using the new high set point of 7.
    QVERIFY(waitForTurn());
    values = sampleUntil(bothEnds(6, 7));
    QVERIFY(values.contains(6.0f));
    QVERIFY(values.contains(7.0f));
    QVERIFY(turns(values) >= 2);
    QVERIFY(!values.contains(8.0f));

    // A set point that is no number keeps the previous end point.
    const quint32 nan = bitsOf(std::nanf(""));
    exchange(master, {writeRequest(++transaction, 4042, {quint16(nan & 0xFFFF), quint16(nan >> 16)})});
    QVERIFY(waitForTurn());
    values = sampleUntil(bothEnds(6, 7));
    QVERIFY(turns(values) >= 2);
    for (float v : values)
        QVERIFY(v >= 6 && v <= 7);
    QVERIFY(values.contains(7.0f));

    manager.stopAnimation();
    // The pressure right after stopping; it must not change while the probe runs.
    const float stoppedAt = slave->propertyValue(1016).toFloat();
    // Animations of one thread move on the same clock: once this one has run for two sweeps, a
    // sweep still running would have moved the pressure.
    QVariantAnimation probe;
    probe.setStartValue(0);
    probe.setEndValue(1);
    // 800 ms is two sweeps of the 400 ms length set above.
    probe.setDuration(800);
    QSignalSpy probeFinished(&probe, &QAbstractAnimation::finished);
    probe.start();
    // QTRY keeps the event loop running while it waits, so a sweep that had not stopped would get
    // the chance to move the pressure.
    QTRY_COMPARE_WITH_TIMEOUT(probeFinished.count(), 1, 30000);
    QCOMPARE(slave->propertyValue(1016).toFloat(), stoppedAt);
}

// Runs the tests under a QCoreApplication, since no widgets are needed.
QTEST_GUILESS_MAIN(TestModbusManager)
#include "tst_modbusmanager.moc"
