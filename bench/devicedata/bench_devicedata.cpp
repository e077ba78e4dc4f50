// Cost of one value change in a device tree of realistic size (10 groups of 30 parameters), with
// nobody listening and with the device worker's one listener on the root.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include "device/devicedata.h"

namespace {

// Builds the meta for a tree of 10 groups, g0 to g9, each holding 30 ValueDeviceData parameters,
// p0 to p29, so 300 leaves sit under "deviceData".
QVariantMap deviceMeta()
{
    QVariantMap groups;
    for (int g = 0; g < 10; ++g) {
        QVariantMap parameters;
        for (int p = 0; p < 30; ++p)
            parameters.insert(QStringLiteral("p%1").arg(p), QVariantMap{{"type", "ValueDeviceData"}});
        groups.insert(QStringLiteral("g%1").arg(g),
                      QVariantMap{{"type", "GroupDeviceData"}, {"children", parameters}});
    }
    return {{"deviceData", QVariantMap{{"children", groups}}}};
}

// Each pass sets the leaf g5.p17 to ++value, so each call carries a value different from the one
// before. With rootListener, the lambda adds up the sizes of the maps that treeChanged delivers,
// and DoNotOptimize keeps that sum alive.
void changeLeaf(benchmark::State& state, bool rootListener)
{
    DeviceData root(deviceMeta());
    qint64 serialised = 0;
    if (rootListener)
        QObject::connect(
            &root, &DeviceData::treeChanged,
            [&serialised](DeviceData::Tree, const QVariantMap& tree) { serialised += tree.size(); });
    int value = 0;
    for (auto _ : state)
        root.setData(QStringLiteral("g5.p17"), DeviceData::BranchValue, ++value);
    benchmark::DoNotOptimize(serialised);
}

void BM_ChangeLeafUnobserved(benchmark::State& state)
{
    changeLeaf(state, false);
}

void BM_ChangeLeafRootObserved(benchmark::State& state)
{
    changeLeaf(state, true);
}

// Times tree(TreeValue) alone on the same 300-leaf tree, with no change made between calls.
void BM_SerialiseValueTree(benchmark::State& state)
{
    DeviceData root(deviceMeta());
    for (auto _ : state)
        benchmark::DoNotOptimize(root.tree(DeviceData::TreeValue));
}

} // namespace

BENCHMARK(BM_ChangeLeafUnobserved);
BENCHMARK(BM_ChangeLeafRootObserved);
BENCHMARK(BM_SerialiseValueTree);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Turns off the debug lines of orx.deviceData so that logging stays out of the timed loops.
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
