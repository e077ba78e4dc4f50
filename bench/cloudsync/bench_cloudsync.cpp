// The cloud sync of many devices against the cloud stand-in on loopback.
//
//   bench_cloudsync collect [--devices N] [--delay MS] [--unbounded]
//     One collect's segment writes (seven per device) through the cloud manager while the cloud
//     answers each after the delay (300 ms): how many were answered, how many timed out, and how
//     long the collect took. --unbounded hands every request to Qt at once.
//
//   bench_cloudsync sync [--devices N] [--collects C] [--no-flush]
//     Registered devices with their stores, wired to the main object as at start: cloud requests
//     per collect, the main thread's CPU time per collect, and the collects that a flush of every
//     device makes.

#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUuid>

#include "cloud/graphqlapi.h"
#include "cloud/restapi.h"
#include "cloudstandin.h"
#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "device/devicedatamodset.h"
#include "device/devicedataschema.h"
#include "device/devicemanager.h"
#include "device/deviceread.h"
#include "device/mappinghelper.h"
#include "enets/devicecreator.h"
#include "enets/enetsmanager.h"
#include "eventwait.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "signedincloud.h"

namespace {

// Returns the number after the option name, or the fallback when the name is missing or is the
// last argument; a value that is not a number gives 0. For example, "collect --devices 20" gives
// 20 for "--devices" and the fallback for "--delay".
int argValue(const QStringList& args, const QString& name, int fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

// Runs the event loop until the count has not changed for quietMs.
void waitQuiet(const std::function<int()>& count, int quietMs, int timeoutMs)
{
    // The quiet clock restarts at every change of the count, so the wait ends only after quietMs
    // with no change, or at timeoutMs, whichever comes first.
    QElapsedTimer quiet;
    quiet.start();
    int last = count();
    runEventsUntil(
        [&] {
            if (count() != last) {
                last = count();
                quiet.restart();
            }
            return quiet.elapsed() >= quietMs;
        },
        timeoutMs);
}

// User plus system CPU time of the calling thread only; RUSAGE_THREAD is Linux's. Seconds and
// microseconds are summed apart, so 1 s 600000 µs plus 2 s 700000 µs gives 3 + 1.3 = 4.3 s.
double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Shared by the message handler and benchCollect; a global, because a Qt message handler is a
// plain function pointer and cannot capture.
int timedOut = 0;
QtMessageHandler previousHandler = nullptr;

// Each message carrying the status-code-0 text is counted as a timed-out write and swallowed.
// Debug messages are dropped. The rest go on to the handler that was installed before this one.
void countFailures(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("response is invalid status code: 0"))) {
        ++timedOut;
        return;
    }
    if (type >= QtWarningMsg && previousHandler)
        previousHandler(type, context, message);
}

// One value per value segment, and one message.
QVariantMap segmentTree(int index)
{
    // A fixed millisecond base plus the index, so every device's tree carries its own modification
    // time.
    const QString ts = QString::number(1700000000000LL + index);
    QVariantMap children;
    // Six value segments with one leaf "v" each, plus the messages segment below: seven segments
    // per device, the seven writes benchCollect expects of each.
    for (const char* segment : {"dashboard", "info", "maintenance", "parameters", "properties", "settings"}) {
        const QVariantMap leaf{{"value", index}, {"ts-mod-value", ts}};
        children.insert(QLatin1String(segment), QVariantMap{{"children", QVariantMap{{"v", leaf}}}});
    }
    const QVariantMap message{{"id", index}, {"level", "Error"}, {"msg", "hot"}, {"code", "E1"}};
    // The messages segment holds a list under "value" rather than children.
    children.insert("messages", QVariantMap{{"value", QVariantList{QVariantMap{{"message", message}}}}});
    return {{"deviceData", QVariantMap{{"children", children}}}};
}

// Returns 2 when the cloud does not start, 3 when the manager does not connect, 4 when --unbounded
// finds no GraphQL API under the manager, 1 when not every write was answered, and 0 otherwise.
int benchCollect(const QStringList& args)
{
    const int devices = argValue(args, "--devices", 500);
    const int delay = argValue(args, "--delay", 300);
    SignedInCloud cloud;
    if (!cloud.start())
        return 2;
    CloudStandIn* standIn = cloud.standIn();
    QList<DeviceRead> reads;
    const QDateTime time = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < devices; ++i) {
        const QString thing = standIn->addThing(SignedInCloud::org(), QStringLiteral("SN%1").arg(i), "REF");
        reads.append(DeviceRead(time, {{thing, segmentTree(i)}}));
    }
    LegacyCloudManager manager(nullptr, QStringLiteral("Orxlink:1"), cloud.storage(), 600000);
    if (!SignedInCloud::startAndConnect(&manager, 30000))
        return 3;
    if (args.contains("--unbounded")) {
        auto* graphql = manager.findChild<GraphQLApi*>();
        if (!graphql)
            return 4;
        // 1 << 20 = 1048576 requests may be in flight, far above the 3500 writes of the default
        // 500 devices, so none wait in the API's queue.
        graphql->restApi()->setMaxInFlight(1 << 20);
    }
    // From here on, every GraphQL answer waits --delay milliseconds. Setting this after the
    // connect keeps the connect itself undelayed.
    standIn->setFault(CloudStandIn::GraphQL, CloudStandIn::Fault::Delay, -1, delay);
    // The baseline leaves the connect's own requests out of "received by the cloud".
    const int before = standIn->requestCount(CloudStandIn::GraphQL);
    int written = 0;
    QObject::connect(&manager, &LegacyCloudManager::written, [&written] { ++written; });
    // Six value segments plus the messages segment of segmentTree: 500 devices give 3500 writes.
    const int expected = devices * 7;
    // Installed only around the collect, so failures before it do not count. The previous handler
    // is kept for forwarding and restored afterwards.
    previousHandler = qInstallMessageHandler(countFailures);
    QElapsedTimer clock;
    clock.start();
    manager.writeThings(reads);
    // Ends once every write has been answered or reported as timed out, or after 30 minutes.
    runEventsUntil([&] { return written + timedOut >= expected; }, 1800000);
    const qint64 elapsed = clock.elapsed();
    qInstallMessageHandler(previousHandler);
    std::printf("collect of %d devices, %d segment writes, cloud answering after %d ms%s\n", devices,
                expected, delay, args.contains("--unbounded") ? ", every request handed to Qt at once" : "");
    std::printf("  received by the cloud: %d\n", standIn->requestCount(CloudStandIn::GraphQL) - before);
    std::printf("  answered: %d\n  timed out: %d\n  duration: %.1f s\n", written, timedOut,
                double(elapsed) / 1000.0);
    return written == expected ? 0 : 1;
}

// Each key joins a segment and a leaf name, matching the classes in valueClasses and the leaves in
// valueTree.
const QStringList valueKeys{"info_count",     "settings_limit", "parameters_level",
                            "properties_raw", "dashboard_temp", "maintenance_hours"};

// Each of the six segments gets the group classes and each of the six leaves the value classes.
// Both the meta tree and the value trees are built from this same map.
QVariantMap valueClasses()
{
    const QStringList group{"DeviceData", "GroupDeviceData"};
    const QStringList value{"DeviceData", "ValueDeviceData"};
    return {{"info", group},      {"settings", group},    {"parameters", group}, {"properties", group},
            {"dashboard", group}, {"maintenance", group}, {"count", value},      {"limit", value},
            {"level", value},     {"raw", value},         {"temp", value},       {"hours", value}};
}

// A new value in each value segment.
QVariantMap valueTree(int value)
{
    // The same number in all six leaves. Round 0 of benchSync writes 1000, round 1 writes 2000.
    QVariantMap values;
    for (const char* leaf : {"count", "limit", "level", "raw", "temp", "hours"})
        values.insert(QLatin1String(leaf), QVariantMap{{"value", value}});
    return DeviceDataSchema::createDeviceDataTree("value", valueKeys, valueClasses(), values);
}

// A started device with a cloud id, a meta tree and one value in each value segment.
Device* newDevice(int index, const QString& thing)
{
    // The device must be initialized before its meta, values and cloud id are written. The three
    // callbacks each bump steps, and the function waits for all three.
    auto* device = new Device(QUuid::createUuid());
    // Context for the connections below: Qt drops them when it is destroyed at return, so the
    // lambdas holding references to ready and steps cannot outlive them.
    QObject context;
    bool ready = false;
    QObject::connect(device, &Device::initialized, &context, [&ready] { ready = true; });
    device->start();
    runEventsUntil([&ready] { return ready; }, 30000);
    int steps = 0;
    device->writeMeta(MappingHelper::mergeMaps(
                          DeviceCreator::createInitialTree(),
                          DeviceDataSchema::createDeviceDataTree("meta", valueKeys, valueClasses(), {})),
                      &context, [&steps] { ++steps; });
    device->writeValues(valueTree(index), &context, [&steps] { ++steps; });
    device->setCloudConfig(
        &context, [&steps] { ++steps; }, thing, DeviceDataModSet());
    // Waits for the meta, value and cloud-config writes, up to 30 s; the result is not checked.
    runEventsUntil([&steps] { return steps == 3; }, 30000);
    return device;
}

// Returns 2 when the cloud does not start and 3 when the manager does not connect. The managers
// are made children of d and exist before connectDeviceEvents wires them together, as at start.
int benchSync(const QStringList& args)
{
    const int devices = argValue(args, "--devices", 500);
    const int collects = argValue(args, "--collects", 3);
    SignedInCloud cloud;
    if (!cloud.start())
        return 2;
    CloudStandIn* standIn = cloud.standIn();

    auto* d = new OrxlinkPrivate(nullptr);
    d->cloudManager = new LegacyCloudManager(d, QStringLiteral("Orxlink:1"), cloud.storage(), 600000);
    d->deviceManager = new DeviceManager(d, cloud.storage());
    d->connectionManager = new DeviceConnectionManager(d);
    d->enetsManager = new EnetsManager(d);
    d->connectDeviceEvents();
    bool loaded = false;
    QObject::connect(d->deviceManager.load(), &DeviceManager::initialized, [&loaded] { loaded = true; });
    // Devices are added only after the device manager reports initialized.
    d->deviceManager.load()->start();
    runEventsUntil([&loaded] { return loaded; }, 30000);

    QList<Device*> list;
    for (int i = 0; i < devices; ++i) {
        const QString thing = standIn->addThing(SignedInCloud::org(), QStringLiteral("SN%1").arg(i), "REF");
        Device* device = newDevice(i, thing);
        list.append(device);
        d->deviceManager.load()->addDevice(device);
    }
    int collected = 0;
    QObject::connect(d->cloudManager, &LegacyCloudManager::collect, [&collected] { ++collected; });
    int written = 0;
    QObject::connect(d->cloudManager, &LegacyCloudManager::written, [&written] { ++written; });
    int received = 0;
    QObject::connect(standIn, &CloudStandIn::requestReceived, [&received] { ++received; });
    const auto activity = [&] {
        return received + written;
    };
    std::fprintf(stderr, "%d devices made, connecting\n", devices);
    // Connecting after the devices exist, so the connection's own sync covers all of them.
    if (!SignedInCloud::startAndConnect(d->cloudManager, 60000))
        return 3;
    // The connection's own collect, the meta and configuration of every device.
    waitQuiet(activity, 3000, 1800000);

    std::printf("%d registered devices syncing with the cloud stand-in\n", devices);
    for (int round = 0; round < collects; ++round) {
        // Every value changes between two collects.
        int changed = 0;
        QObject context;
        for (Device* device : list)
            device->writeValues(valueTree(1000 * (round + 1)), &context, [&changed] { ++changed; });
        runEventsUntil([&] { return changed == list.size(); }, 600000);
        // Baselines, so the line printed below covers this collect only.
        const int requestsBefore = standIn->requestCount(CloudStandIn::GraphQL);
        const int writtenBefore = written;
        const double cpuBefore = threadCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        // The collect is triggered directly through the manager's signal, not by its timer.
        emit d->cloudManager->collect();
        // Until the segment times are stored: the main object is idle again.
        waitQuiet(activity, 2000, 1800000);
        // Only the main thread, and including the closing 2 s quiet wait, as the printed line
        // says.
        const double cpu = threadCpuSeconds() - cpuBefore;
        std::printf("  collect %d: %d cloud requests, %d segments written, main thread CPU %.2f s, "
                    "%.1f s with the final 2 s of quiet\n",
                    round + 1, standIn->requestCount(CloudStandIn::GraphQL) - requestsBefore,
                    written - writtenBefore, cpu, double(clock.elapsed()) / 1000.0);
    }

    // Deleting d also deletes the managers parented to it.
    if (args.contains("--no-flush")) {
        delete d;
        return 0;
    }
    // Counts collect signals from here on, so the figure printed is how many collects flushes of
    // all devices cause.
    const int collectsBefore = collected;
    // Every device is flushed in a single pass before the event loop runs again.
    for (Device* device : list)
        emit device->flush();
    waitQuiet(activity, 3000, 1800000);
    std::printf("  a flush of every device: %d collect(s)\n", collected - collectsBefore);
    delete d;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering, so each result appears as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Stores of their own, removed at the end.
    QTemporaryDir folder;
    // Set before initConfigurationPath, so every store of the run lands in the temporary folder.
    qputenv("PROGRAMDATA", folder.path().toUtf8());
    SystemHelper::initConfigurationPath();
    // Debug and info messages are silenced; warnings still appear.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("collect"))
        return benchCollect(args);
    if (args.value(1) == QLatin1String("sync"))
        return benchSync(args);
    // An unknown or missing command exits with 2.
    std::fprintf(stderr, "usage: bench_cloudsync collect|sync [--devices N] ...\n");
    return 2;
}
