/*
 * Times single reads against one FakeModbusSlave, which main starts, fills with property 5 and
 * publishes through slave before any benchmark runs. Each benchmark opens its own connection to
 * slave->port() and makes one request per iteration, so items processed equal iterations. The
 * first failed read ends the run with SkipWithError. The master benchmarks connect through
 * connectMaster, while the libmodbus one connects with modbus_connect on the same port.
 */
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "fakemodbusslave.h"
#include "modbus/morvathmodbustcpmaster.h"

// One request after the other on one connection to the same slave: the master under test, and
// libmodbus's own client as the yardstick. Run both in one process so they share the slave.
namespace {
// Set by main only between its start of the fake slave and benchmark::Shutdown. It is null outside
// that span.
FakeModbusSlave* slave = nullptr;

// The spy exists before connectToHost, so a connected signal sent during that call is still
// counted. wait runs the event loop for up to 5000 ms and returns false if no signal came.
bool connectMaster(ModbusTcpMaster& master)
{
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(QStringLiteral("127.0.0.1"), slave->port());
    return connected.wait(5000);
}
} // namespace

static void BM_MasterReadHoldingRegisters(benchmark::State& state)
{
    MorvathModbusTcpMaster master;
    if (!connectMaster(master)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        bool error = false;
        // Reads 2 registers from address 10. Both the error flag and the size are checked, since a
        // short reply is also a failure.
        const QVector<quint16> registers = master.readHoldingRegisters(10, 2, &error);
        if (error || registers.size() != 2) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(registers.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MasterReadHoldingRegisters)->UseRealTime()->MinTime(2.0);

static void BM_LibmodbusReadRegisters(benchmark::State& state)
{
    modbus_t* context = modbus_new_tcp("127.0.0.1", slave->port());
    if (!context || modbus_connect(context) != 0) {
        state.SkipWithError("no connection");
        if (context)
            modbus_free(context);
        return;
    }
    // Sets unit identifier 255 on every request of this context.
    modbus_set_slave(context, 255);
    uint16_t registers[2];
    for (auto _ : state) {
        if (modbus_read_registers(context, 10, 2, registers) != 2) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(registers);
    }
    state.SetItemsProcessed(state.iterations());
    modbus_close(context);
    modbus_free(context);
}
BENCHMARK(BM_LibmodbusReadRegisters)->UseRealTime()->MinTime(2.0);

static void BM_MasterReadPropertyName(benchmark::State& state)
{
    MorvathModbusTcpMaster master;
    if (!connectMaster(master)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        bool error = false;
        // Reads the name of property 5, which main registered as "Pump". An empty name counts as a
        // failed read.
        const QString name = master.readPropertyName(5, &error);
        if (error || name.isEmpty()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(name.constData());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MasterReadPropertyName)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FakeModbusSlave fake;
    if (!fake.start())
        return 1;
    // This is the property that BM_MasterReadPropertyName reads back by number.
    fake.addProperty(5, {QStringLiteral("Pump"), QStringLiteral("drrrr"), QStringLiteral("ram"), 0x00020001});
    slave = &fake;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared only after Shutdown, once no benchmark can use it any more.
    slave = nullptr;
    return 0;
}
