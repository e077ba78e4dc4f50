/*
 * Checks the Modbus TCP slave against libmodbus as an independent client. The slave serves from
 * the Qt event loop on a system-chosen port, while a std::thread makes blocking libmodbus calls
 * and records their return codes and register values in a ClientResult. The test thread pumps
 * events with qWaitFor until the client sets done, then joins the thread. Only after that join
 * does it compare the results, so the struct is written by one thread and read by the other
 * strictly afterwards.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include <QtTest>

#include "modbus/modbustcpslave.h"

// What the independent client saw, compared on the test's thread.
struct ClientResult
{
    bool connected = false;
    // Return codes of libmodbus calls start at -1, which is also libmodbus's error return, so a
    // call that was never made fails the comparison just as a failed call does.
    int written = -1;
    int writtenLargest = -1;
    int readBack = -1;
    int readLargest = -1;
    std::vector<uint16_t> values;
    std::vector<uint16_t> largest;
    std::vector<uint16_t> preset;
};

class TestModbusSlaveInterop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nmodbus.warning=false"));
    }
    void libmodbusReadsAndWrites();
};

void TestModbusSlaveInterop::libmodbusReadsAndWrites()
{
    ModbusTcpSlave slave;
    slave.setHoldingRegister(40, 0xA8C0);
    slave.setHoldingRegister(41, 0x0101);
    // Port 0 lets the system choose a free port; serverPort() then gives it to the client.
    slave.start(0);
    QVERIFY(slave.isListening());
    QSignalSpy written(&slave, &ModbusTcpSlave::holdingRegisterWritten);

    const std::vector<uint16_t> values{0x0000, 0xFFFF, 0x1234, 0x8001, 42};
    ClientResult result;
    std::atomic<bool> done{false};
    const int port = slave.serverPort();
    // libmodbus blocks: it runs on a thread of its own while the slave serves from the event loop.
    std::thread client([&] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        if (ctx && modbus_connect(ctx) == 0) {
            result.connected = true;
            modbus_set_slave(ctx, 1);
            result.preset.resize(2);
            // The result is not checked here: a failed read leaves the zero-filled preset, which
            // then fails the comparison with 0xA8C0 and 0x0101.
            modbus_read_registers(ctx, 40, 2, result.preset.data());
            result.written = modbus_write_registers(ctx, 500, int(values.size()), values.data());
            result.values.resize(values.size());
            result.readBack = modbus_read_registers(ctx, 500, int(values.size()), result.values.data());
            // The largest requests of either code.
            std::vector<uint16_t> many(123);
            // i * 517 stays below 65536 up to i = 122 (122 * 517 = 63074), so no value wraps and
            // neighbouring values differ.
            for (size_t i = 0; i < many.size(); ++i)
                many[i] = uint16_t(i * 517);
            result.writtenLargest = modbus_write_registers(ctx, 1000, int(many.size()), many.data());
            result.largest.resize(125);
            // Reads two registers past the 123 that were written; 1123 and 1124 were never set, so
            // the check on largest[123] expects zero.
            result.readLargest = modbus_read_registers(ctx, 1000, 125, result.largest.data());
            modbus_close(ctx);
        }
        if (ctx)
            modbus_free(ctx);
        done = true;
    });
    // qWaitFor spins the event loop so the slave can answer; joining straight away would block the
    // loop the blocking client depends on.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    client.join();
    QVERIFY(finished);

    QVERIFY(result.connected);
    QCOMPARE(result.preset, (std::vector<uint16_t>{0xA8C0, 0x0101}));
    QCOMPARE(result.written, int(values.size()));
    QCOMPARE(result.readBack, int(values.size()));
    QCOMPARE(result.values, values);
    for (size_t i = 0; i < values.size(); ++i)
        QCOMPARE(slave.holdingRegister(quint16(500 + i)), QVariant(int(values[i])));
    QCOMPARE(result.writtenLargest, 123);
    QCOMPARE(result.readLargest, 125);
    for (size_t i = 0; i < 123; ++i)
        QCOMPARE(result.largest[i], uint16_t(i * 517));
    QCOMPARE(result.largest[123], uint16_t(0));
    // Two write requests were sent, so the signal fires once per request, not once per register.
    QCOMPARE(written.size(), 2);
}

QTEST_GUILESS_MAIN(TestModbusSlaveInterop)
#include "tst_modbusslaveinterop.moc"
