// Tree writes per second into key-value stores: the connector commits a device's whole value tree
// (about 20 KB) on every change, each device into its own store, many devices at once.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "helpers/systemhelper.h"
#include "storage/unqlitestorage.h"

static void BM_TreeWrites(benchmark::State& state)
{
    const int storeCount = int(state.range(0));
    std::vector<std::unique_ptr<UnqliteStorage>> stores;
    for (int i = 0; i < storeCount; ++i) {
        stores.push_back(
            std::make_unique<UnqliteStorage>(QStringLiteral("trees-bench-%1-%2").arg(storeCount).arg(i)));
        stores.back()->start();
    }
    for (auto& store : stores)
        store->readBlocking(QStringLiteral("ready")); // opened

    QByteArray tree(20 * 1024, 'x');
    qint64 round = 0;
    for (auto _ : state) {
        tree.replace(0, 8, QByteArray::number(++round).rightJustified(8, '0'));
        for (auto& store : stores)
            store->write(QStringLiteral("deviceData"), tree);
        // One queue per store: an answered read follows the committed write.
        for (auto& store : stores)
            store->readBlocking(QStringLiteral("sync"));
    }
    state.counters["tree_writes_per_s"] =
        benchmark::Counter(double(state.iterations()) * storeCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeWrites)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    qputenv("PROGRAMDATA", QFile::encodeName(folder.path()));
    SystemHelper::initConfigurationPath();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
