/*
 * Measures the property reader against a fake slave. The slave holds properties 1 to 1000, each
 * with meta "drrrr" and value n, plus three text properties at 5002, 5003 and 5006.
 * BM_ReaderUpdatePass gives a worker the stored list and a configuration that makes every property
 * due, then times full update passes. BM_MasterReadProperties and BM_LibmodbusReadPairs time 1000
 * reads through the master and through libmodbus. BM_FormatValue formats 1000 records without any
 * network. BM_ReaderFirstConnection times three connections that start from an empty list.
 */
#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <cerrno>

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QSignalSpy>

#include "fakemodbusslave.h"
#include "modbus/morvathmodbustcpmaster.h"
#include "modbus/propertyreaderworker.h"
#include "modbus/rawdataformatter.h"

// The property reader against a fake slave with 1,000 numeric properties: one update pass with all
// of them due, beside libmodbus's client reading the same 1,000 register pairs from the same slave,
// and the first connection (walk, descriptions, values).
namespace {
// Used for the slave's properties, the stored list, the configuration and the check in
// BM_ReaderFirstConnection. That check expects propertyCount + 3 entries, the extra 3 being the
// identity properties.
constexpr int propertyCount = 1000;
// Given to initialize and stored as the DEV_SN and PCB_SN value, both in storedIdentity and on the
// fake slave, so the three agree.
const QString serial = QStringLiteral("ORX-BENCH");
FakeModbusSlave* slave = nullptr;

// Mirrors the three text properties that main adds at 5002, 5003 and 5006, with the same names,
// numbers and meta.
QVariantList storedIdentity()
{
    return {QVariantMap{{"name", "DEV_SN"}, {"number", 5002.0}, {"meta", "srrrr"}, {"value", serial}},
            QVariantMap{{"name", "PCB_SN"}, {"number", 5003.0}, {"meta", "srrrr"}, {"value", serial}},
            QVariantMap{{"name", "version"}, {"number", 5006.0}, {"meta", "srrrr"}, {"value", "1.0"}}};
}

// Gives P1 to P1000 an interval of 0 under properties.children.
QVariantMap everyPropertyDue()
{
    QVariantMap children;
    for (int n = 1; n <= propertyCount; ++n)
        children.insert(QStringLiteral("P%1").arg(n), QVariantMap{{"config", QVariantMap{{"interval", 0}}}});
    return {{"properties", QVariantMap{{"children", children}}}};
}
} // namespace

static void BM_ReaderUpdatePass(benchmark::State& state)
{
    // Holds 1003 entries: the 3 identity entries followed by P1 to P1000.
    QVariantList list = storedIdentity();
    for (int n = 1; n <= propertyCount; ++n)
        list.append(
            QVariantMap{{"name", QStringLiteral("P%1").arg(n)}, {"number", double(n)}, {"meta", "drrrr"}});
    PropertyReaderWorker worker(list);
    worker.setConfig(everyPropertyDue());
    QSignalSpy initialized(&worker, &PropertyReaderWorker::initialized);
    worker.initialize(serial, QStringLiteral("127.0.0.1"), slave->port());
    if (!initialized.wait(10000) || worker.state() != Types::Connected) {
        state.SkipWithError("no connection");
        return;
    }
    // Spies on the (QVariantMap, bool) overload of updated. Its count is checked once the loop has
    // finished.
    QSignalSpy updated(&worker, qOverload<const QVariantMap&, bool>(&PropertyReaderWorker::updated));
    for (auto _ : state) {
        // With DirectConnection, both calls run at once in this thread. The first marks every
        // property due and the second runs the pass. The methods are found by name at run time, so
        // a renamed slot makes invokeMethod return false and the pass does nothing.
        QMetaObject::invokeMethod(&worker, "scheduleAllPropertiesForUpdate", Qt::DirectConnection);
        QMetaObject::invokeMethod(&worker, "updateProperties", Qt::DirectConnection);
    }
    // Expects exactly one updated emission per pass. Any other count is reported as an error.
    if (updated.size() != int(state.iterations()))
        state.SkipWithError("a pass read nothing");
    state.SetItemsProcessed(state.iterations() * propertyCount);
}
BENCHMARK(BM_ReaderUpdatePass)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_MasterReadProperties(benchmark::State& state)
{
    MorvathModbusTcpMaster master;
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(QStringLiteral("127.0.0.1"), slave->port());
    if (!connected.wait(5000)) {
        state.SkipWithError("no connection");
        return;
    }
    const QString meta = QStringLiteral("drrrr");
    for (auto _ : state) {
        // Reads properties 1 to 1000 with meta "drrrr". The error flag is not checked here.
        for (int n = 1; n <= propertyCount; ++n) {
            bool error = false;
            benchmark::DoNotOptimize(master.readProperty(quint16(n), meta, &error));
        }
    }
    state.SetItemsProcessed(state.iterations() * propertyCount);
}
BENCHMARK(BM_MasterReadProperties)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_FormatValue(benchmark::State& state)
{
    // The records are built once, outside the timed loop, so each iteration times only
    // formatValue.
    QVariantList records;
    for (int n = 1; n <= propertyCount; ++n)
        records.append(QVariantMap{{"name", QStringLiteral("P%1").arg(n)},
                                   {"number", double(n)},
                                   {"meta", "drrrr"},
                                   {"value", n},
                                   {"next_read", QDateTime::currentDateTime()}});
    for (auto _ : state)
        benchmark::DoNotOptimize(RawDataFormatter::formatValue(records));
}
BENCHMARK(BM_FormatValue)->UseRealTime()->Unit(benchmark::kMillisecond);

static void BM_LibmodbusReadPairs(benchmark::State& state)
{
    modbus_t* context = modbus_new_tcp("127.0.0.1", slave->port());
    if (!context || modbus_connect(context) != 0) {
        state.SkipWithError("no connection");
        if (context)
            modbus_free(context);
        return;
    }
    modbus_set_slave(context, 255);
    // Waits up to 5 s for each reply.
    modbus_set_response_timeout(context, 5, 0);
    uint16_t registers[2];
    for (auto _ : state) {
        for (int n = 1; n <= propertyCount; ++n) {
            // Reads 2 registers from address 2 * n. For example, n = 1 reads address 2 and n =
            // 1000 reads address 2000.
            if (modbus_read_registers(context, 2 * n, 2, registers) != 2) {
                state.SkipWithError(modbus_strerror(errno));
                break;
            }
        }
        benchmark::DoNotOptimize(registers);
    }
    state.SetItemsProcessed(state.iterations() * propertyCount);
    modbus_close(context);
    modbus_free(context);
}
BENCHMARK(BM_LibmodbusReadPairs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_ReaderFirstConnection(benchmark::State& state)
{
    for (auto _ : state) {
        // A fresh worker with an empty list runs the whole first connection in every iteration.
        // Each wait may take up to 120 s.
        PropertyReaderWorker worker({});
        QSignalSpy initialized(&worker, &PropertyReaderWorker::initialized);
        worker.initialize(serial, QStringLiteral("127.0.0.1"), slave->port());
        if (!initialized.wait(120000) || worker.state() != Types::Connected ||
            worker.propertyList().size() != propertyCount + 3) {
            state.SkipWithError("first connection failed");
            break;
        }
    }
}
// The iteration count is fixed at 3 because each iteration is a full first connection.
BENCHMARK(BM_ReaderFirstConnection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // As the service runs: no debug lines.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    FakeModbusSlave fake;
    if (!fake.start())
        return 1;
    // Properties 1 to 1000 hold the value n and use the same meta as the stored list.
    for (int n = 1; n <= propertyCount; ++n)
        fake.addProperty(quint16(n),
                         {QStringLiteral("P%1").arg(n), QStringLiteral("drrrr"), QStringLiteral("ram"), n});
    fake.addProperty(5002,
                     {QStringLiteral("DEV_SN"), QStringLiteral("srrrr"), QStringLiteral("text"), serial});
    fake.addProperty(5003,
                     {QStringLiteral("PCB_SN"), QStringLiteral("srrrr"), QStringLiteral("text"), serial});
    fake.addProperty(5006,
                     {QStringLiteral("version"), QStringLiteral("srrrr"), QStringLiteral("text"), "1.0"});
    slave = &fake;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
