// Load of many Modbus devices on one connector: each device a real Device with its stores and a
// DeviceConnectorModbus, every property read every second, every changing value changed every
// second by fake slaves in a second process on 127.0.0.x. Prints CPU share, memory, lag of the
// stored values behind the slaves, store commits, bytes written and descriptors per device.
// Runs of two minutes or more also sample the anonymous RSS every 10 s and print the slope of a
// least-squares line through the second half's samples: the heap's steady growth, if any.
// bench_connector runs on the programs' heap; --system-heap runs the same load in
// bench_connector_system, the same bench built without it: the C library's heap with its defaults.
//
//   bench_connector [--devices N] [--seconds S] [--port P] [--watch NAME] [--dump] [--system-heap]
//   bench_connector --slaves N --port P --epoch MS   (the slave process, started by the bench)

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef ORX_HEAP_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "connector/deviceconnectormodbus.h"
#include "eventwait.h"
#include "device/abstractdeviceconnector.h"
#include "device/device.h"
#include "device/deviceconnectionmanager.h"
#include "enets/devicecreator.h"
#include "enets/enetsinformation.h"
#include "fakemodbusslave.h"
#include "helpers/systemhelper.h"
#include "platform/platform.h"
#include "simulateddevice.h"

namespace {
// Eight changing float registers at extraBase, 1100 to 1107, named Bench_Value1 to Bench_Value8.
constexpr int extraProperties = 8; // beside the simulator's 21 and "DEV_TYPE": 30 in all
constexpr quint16 extraBase = 1100;

QString addressOf(int index)
{
    // 127.0.0.1 .. 127.0.0.250, then 127.0.1.1 ..
    return QStringLiteral("127.0.%1.%2").arg(index / 250).arg(index % 250 + 1);
}

// Five digits padded with zeros: index 42 gives ORXB00042. Indexes of six or more digits are not
// cut.
QString serialOf(int index)
{
    return QStringLiteral("ORXB%1").arg(index, 5, 10, QLatin1Char('0'));
}

// The text after the option name, or the fallback when the name is missing or is the last
// argument.
QString argValue(const QStringList& args, const QString& name, const QString& fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

const char usage[] = "usage: bench_connector [--devices N] [--seconds S] [--port P] [--watch NAME] [--dump] "
                     "[--system-heap]\n"
                     "  --system-heap  the same load on the C library's heap with its defaults "
                     "(runs bench_connector_system)\n";

#if defined(ORX_HEAP_JEMALLOC)
// Chosen at build time by the same macros that select the heap setup in main.
const char heapName[] = "jemalloc, linked as in the programs, with their settings";
#elif defined(ORX_HEAP_GLIBC)
const char heapName[] = "the C library's, with the service's arena cap and release of free pages";
#else
const char heapName[] = "the C library's, with its defaults";
#endif

#ifndef ORX_BENCH_SYSTEM_HEAP
// A linked heap replaces malloc for the whole process: the same load on the C library's heap runs
// in the reference binary beside this one, with the same arguments but --system-heap.
int runOnSystemHeap(int argc, char** argv)
{
    // Takes the directory of this executable and runs bench_connector_system from it, with every
    // argument except --system-heap. execv replaces the process, so this function returns only
    // when the exec fails.
    char self[4096];
    // readlink does not terminate the path, so at most size - 1 bytes are read and the string is
    // built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("bench_connector: /proc/self/exe");
        return 1;
    }
    std::string reference(self, size_t(length));
    reference = reference.substr(0, reference.rfind('/') + 1) + "bench_connector_system";
    std::vector<char*> args{reference.data()};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-heap") != 0)
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execv(reference.c_str(), args.data());
    std::fprintf(stderr, "bench_connector: cannot run %s: %s\n", reference.c_str(), std::strerror(errno));
    return 1;
}
#endif

// Every argument is a known switch or a known option followed by its value.
bool knownArguments(const QStringList& args)
{
    // A switch stands alone, and each option must be followed by a value, which is skipped. An
    // unknown word, or an option as the last argument, rejects the line; --help is not listed, so
    // it also ends here.
    const QStringList switches{QStringLiteral("--dump"), QStringLiteral("--system-heap")};
    const QStringList options{QStringLiteral("--devices"), QStringLiteral("--seconds"),
                              QStringLiteral("--port"), QStringLiteral("--watch")};
    for (int i = 1; i < args.size(); ++i) {
        if (switches.contains(args.at(i)))
            continue;
        if (!options.contains(args.at(i)) || ++i >= args.size())
            return false;
    }
    return true;
}

// Registers 1000 to 1005 and 4002, and properties whose meta starts with 's', keep their values.
// Everything else is rewritten with the tick each second.
bool changes(quint16 number, const FakeModbusSlave::Property& property)
{
    // Identity, text and alarm properties keep their values.
    if (property.meta.startsWith(QLatin1Char('s')))
        return false;
    return !(number >= 1000 && number <= 1005) && number != 4002;
}

void fillSlave(FakeModbusSlave& slave, const QString& serial)
{
    // The simulator's properties, then DEV_TYPE at 5005, then the eight floats at 1100 onwards,
    // each starting at 0. Both the slave process and the probe in main fill their slaves here, so
    // they agree on the register table.
    addSimulatedDeviceProperties(slave, serial);
    slave.addProperty(5005, {QStringLiteral("DEV_TYPE"), QStringLiteral("srrrr"), QStringLiteral("text"),
                             QStringLiteral("21123642")});
    for (int i = 0; i < extraProperties; ++i)
        slave.addProperty(quint16(extraBase + i), {QStringLiteral("Bench_Value%1").arg(i + 1),
                                                   QStringLiteral("frrrr3.1"), QStringLiteral("ram"), 0.0f});
}

// The slave process: one FakeModbusSlave per device, each on that device's loopback address and
// the common port. It exits with 1 if any of them cannot listen; otherwise it prints "slaves
// ready", which the bench waits for, and runs until its parent goes.
int runSlaves(const QStringList& args)
{
    const int count = argValue(args, "--slaves", "1").toInt();
    const quint16 port = quint16(argValue(args, "--port", "15020").toUInt());
    const qint64 epoch = argValue(args, "--epoch", "0").toLongLong();
    std::vector<std::unique_ptr<FakeModbusSlave>> slaves;
    for (int i = 0; i < count; ++i) {
        auto slave = std::make_unique<FakeModbusSlave>();
        fillSlave(*slave, serialOf(i));
        if (!slave->start(QHostAddress(addressOf(i)), port)) {
            std::fprintf(stderr, "slave %d: cannot listen on %s:%u\n", i, qPrintable(addressOf(i)), port);
            return 1;
        }
        slaves.push_back(std::move(slave));
    }
    // Every slave is filled by fillSlave with the same registers, so the first one's table serves
    // for all.
    const QMap<quint16, FakeModbusSlave::Property> table = slaves.front()->properties();
    std::printf("slaves ready\n");
    // Flushed at once, because the bench reads this line through a pipe.
    std::fflush(stdout);

    // Every changing value becomes the number of whole seconds since the epoch, at each second.
    qint64 lastTick = -1;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Whole seconds since the bench's epoch, which is passed on the command line: 3.7 s after
        // it gives 3. The 10 ms timer finds each new second within about 10 ms, and lastTick makes
        // every slave change once per second.
        const qint64 tick = (QDateTime::currentMSecsSinceEpoch() - epoch) / 1000;
        if (tick == lastTick || tick < 0)
            return;
        lastTick = tick;
        for (auto& slave : slaves) {
            for (auto it = table.cbegin(); it != table.cend(); ++it) {
                if (!changes(it.key(), it.value()))
                    continue;
                FakeModbusSlave::Property property = it.value();
                // Keeps each register's type: an int stays an int, and anything else becomes a
                // float of the tick.
                property.value =
                    property.value.type() == QVariant::Int ? QVariant(int(tick)) : QVariant(float(tick));
                slave->addProperty(it.key(), property);
            }
            slave->clearRequestRecord();
        }
    });
    timer.start(10);
    // Ends with the bench, also when the bench ends without a word.
    const pid_t parent = getppid();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (getppid() != parent)
            QCoreApplication::quit();
    });
    watch.start(500);
    return QCoreApplication::exec();
}

// One reading of the process and the store folder. Results are differences between a start and an
// end reading, except maxRssBytes and descriptors, which are read at the end.
struct Sample
{
    double cpuSeconds = 0;
    qint64 rssBytes = 0;
    qint64 maxRssBytes = 0;
    quint64 writeBytes = 0;
    quint64 writeChars = 0;
    quint64 commits = 0;
    int descriptors = 0;
    qint64 folderBytes = 0;
};

// Reads the two meta pages at offsets 0 and one page size. A page counts only when its magic value
// at offset 16 matches, and the larger transaction id at offset 144 is returned. The result is 0
// for an unreadable file, a short file or no matching page.
quint64 lmdbTxnId(const QString& file)
{
    // Both meta pages; the newer one holds the last committed write transaction.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The pages are taken to be the system page size.
    const qint64 page = sysconf(_SC_PAGESIZE);
    quint64 best = 0;
    for (int i = 0; i < 2; ++i) {
        f.seek(i * page);
        const QByteArray head = f.read(160);
        if (head.size() < 152)
            continue;
        quint32 magic = 0;
        std::memcpy(&magic, head.constData() + 16, 4);
        if (magic != 0xBEEFC0DEu)
            continue;
        quint64 txn = 0;
        std::memcpy(&txn, head.constData() + 144, 8);
        best = std::max(best, txn);
    }
    return best;
}

Sample sample(const QString& folder)
{
    // The CPU time of the whole process, every thread included, unlike the per-thread figures of
    // threadTimes.
    Sample s;
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    s.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in kB.
    s.maxRssBytes = qint64(usage.ru_maxrss) * 1024;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
        if (fields.size() > 1)
            s.rssBytes = fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE);
    }
    QFile io(QStringLiteral("/proc/self/io"));
    if (io.open(QIODevice::ReadOnly)) {
        // write_bytes counts what went to storage, and wchar counts bytes passed to write calls,
        // cached or not.
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("write_bytes:"))
                s.writeBytes = line.mid(12).trimmed().toULongLong();
            else if (line.startsWith("wchar:"))
                s.writeChars = line.mid(6).trimmed().toULongLong();
        }
    }
    // One entry per open descriptor of the process.
    s.descriptors = QDir(QStringLiteral("/proc/self/fd"))
                        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                        .size();
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        s.folderBytes += it.fileInfo().size();
        // Summing the newest transaction ids of every store file, so the end sum minus the start
        // sum is the number of commits in between. Lock files are skipped.
        if (!it.fileName().endsWith(QLatin1String("-lock")))
            s.commits += lmdbTxnId(file);
    }
    return s;
}

// The first "value" leaf of a subtree.
QVariant leafValue(const QVariantMap& tree)
{
    // Depth first, children taken in key order: {"Bench_Value1": {"value": 5}} gives 5, and a tree
    // with no value leaf gives an invalid QVariant.
    const QVariant own = tree.value(QStringLiteral("value"));
    if (own.isValid() && own.type() != QVariant::Map)
        return own;
    for (const QVariant& child : tree) {
        if (child.type() == QVariant::Map) {
            const QVariant inner = leafValue(child.toMap());
            if (inner.isValid())
                return inner;
        }
    }
    return {};
}

// CPU seconds per thread name (digits and uuids dropped), from /proc/self/task.
QMap<QString, double> threadTimes()
{
    QMap<QString, double> times;
    // Times in stat are in clock ticks and are divided by this to give seconds.
    const double tick = double(sysconf(_SC_CLK_TCK));
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name sits between the first '(' and the last ')', since a name can itself contain
        // parentheses or spaces.
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        QString name = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        // Names are cut at 15 bytes; a device's uuid in them is dropped.
        name = name.section(QLatin1Char('{'), 0, 0)
                   .remove(QRegularExpression(QStringLiteral("[0-9]")))
                   .trimmed();
        // The main thread's task id equals the process id.
        if (task.toLongLong() == getpid())
            name = QStringLiteral("main thread");
        // After ") " the state is field 0, so fields 11 and 12 are user and system time.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 12)
            times[name] += (fields.at(11).toDouble() + fields.at(12).toDouble()) / tick;
    }
    return times;
}

// Counts of seconds in 10 ms bins: the median and maximum of a long run in fixed memory, so that
// the bench itself does not grow while it measures the connector's growth.
class Distribution
{
public:
    // Negative values count as 0. Values of 600 s or more all land in the last bin, while max
    // still keeps the exact worst value.
    void add(double seconds)
    {
        seconds = std::max(0.0, seconds);
        worst = std::max(worst, seconds);
        ++total;
        ++bins[std::min(bins.size() - 1, size_t(seconds / binSeconds))];
    }
    size_t count() const { return total; }
    double max() const { return worst; }
    // The middle value (the upper one of an even count), to the bin's middle.
    double median() const
    {
        // The first bin where the running count passes half of the total: with 5 values that is
        // the 3rd, and with 4 values also the 3rd, the upper middle one. Bin 12 gives 0.125 s, and
        // an empty distribution gives 0.
        size_t seen = 0;
        for (size_t i = 0; i < bins.size(); ++i) {
            seen += bins[i];
            if (seen > total / 2)
                return i == bins.size() - 1 ? worst : (double(i) + 0.5) * binSeconds;
        }
        return 0;
    }

private:
    static constexpr double binSeconds = 0.01;
    std::vector<quint32> bins = std::vector<quint32>(60000, 0); // the last one holds 10 minutes and more
    size_t total = 0;
    double worst = 0;
};

// The anonymous resident memory (heap and other private mappings), in kB.
qint64 rssAnonKb()
{
    // The value on the RssAnon line, in kB, or 0 when the file or the line is missing.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The heap as malloc sees it, in MB: what the program holds, and what the allocator holds for it
// (every arena and large block), which is more by what lies freed inside the arenas.
std::pair<double, double> mallocMb()
{
#if defined(ORX_HEAP_JEMALLOC)
    // Writing the epoch makes jemalloc refresh the statistics read below; without it they can be
    // stale.
    uint64_t epoch = 1;
    mallctl("epoch", nullptr, nullptr, &epoch, sizeof epoch);
    size_t allocated = 0;
    size_t resident = 0;
    size_t size = sizeof(size_t);
    mallctl("stats.allocated", &allocated, &size, nullptr, 0);
    mallctl("stats.resident", &resident, &size, nullptr, 0);
    return {double(allocated) / 1048576.0, double(resident) / 1048576.0};
#else
    // In use: small blocks allocated plus mmapped large blocks. Held: the arenas' whole size plus
    // the same large blocks.
    const struct mallinfo2 info = mallinfo2();
    return {double(info.uordblks + info.hblkhd) / 1048576.0, double(info.arena + info.hblkhd) / 1048576.0};
#endif
}

// Slope in units per minute of the least-squares line through (seconds, value) points.
double slopePerMinute(const std::vector<std::pair<double, double>>& points)
{
    // The slope is sxy/sxx per second, times 60. For points (0, 100) and (60, 101): means 30 and
    // 100.5, sxy = 30, sxx = 1800, so 1/60 per second gives 1 MB/min. Fewer than two points, or
    // all at one time, give 0.
    if (points.size() < 2)
        return 0;
    double meanX = 0;
    double meanY = 0;
    for (const auto& [x, y] : points) {
        meanX += x;
        meanY += y;
    }
    meanX /= double(points.size());
    meanY /= double(points.size());
    double sxy = 0;
    double sxx = 0;
    for (const auto& [x, y] : points) {
        sxy += (x - meanX) * (y - meanY);
        sxx += (x - meanX) * (x - meanX);
    }
    return sxx > 0 ? 60.0 * sxy / sxx : 0;
}

void dumpTree(const QVariant& value, const QString& prefix)
{
    // Prints one line per leaf with its dotted path, value and type name.
    if (value.type() == QVariant::Map) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            dumpTree(it.value(), prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key());
    } else {
        std::printf("  %s = %s (%s)\n", qPrintable(prefix), qPrintable(value.toString()), value.typeName());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering, so every result line appears at once, even through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
#ifndef ORX_BENCH_SYSTEM_HEAP
    // Checked before QCoreApplication exists: exec replaces the process with the system-heap
    // binary.
    if (std::any_of(argv, argv + argc,
                    [](const char* arg) { return std::strcmp(arg, "--system-heap") == 0; })) {
        return runOnSystemHeap(argc, argv);
    }
#endif
    // The heap and the event dispatcher the connector service runs with (see its main).
#ifdef ORX_HEAP_GLIBC
    Platform::limitHeapArenas(Platform::manyThreadHeapArenas);
#endif
    // Set before QCoreApplication, which picks its event dispatcher when it is built; a value
    // already in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The slave process is recognized before validation, because --slaves and --epoch are not
    // known options.
    if (args.contains(QStringLiteral("--slaves")))
        return runSlaves(args);

    if (!knownArguments(args)) {
        // With --help the usage goes to stdout and the exit code is 0; any other bad line exits
        // with 2.
        std::fputs(usage, args.contains(QStringLiteral("--help")) ? stdout : stderr);
        return args.contains(QStringLiteral("--help")) ? 0 : 2;
    }

    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
#ifdef ORX_HEAP_GLIBC
    // As the service does with the heap's free pages.
    QTimer heapRelease;
    QObject::connect(&heapRelease, &QTimer::timeout, [] { Platform::releaseFreeHeap(); });
    heapRelease.start(Platform::heapReleaseIntervalMs);
#endif
    // The defaults are 500 devices, 60 s, port 15020, and Bench_Value1 as the watched property.
    const int count = argValue(args, "--devices", "500").toInt();
    const int seconds = argValue(args, "--seconds", "60").toInt();
    const quint16 port = quint16(argValue(args, "--port", "15020").toUInt());
    const bool dump = args.contains(QStringLiteral("--dump"));
    const QString watched = argValue(args, "--watch", "Bench_Value1");

    // Only printed; each device adds its own descriptors, which are reported at the end.
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    std::printf("open-file limit: soft %llu, hard %llu (kept as is)\n", (unsigned long long)files.rlim_cur,
                (unsigned long long)files.rlim_max);
    std::printf("heap: %s\n", heapName);
#ifdef ORX_HEAP_JEMALLOC
    unsigned arenas = 0;
    size_t tcacheMax = 0;
    bool background = false;
    size_t size = sizeof arenas;
    mallctl("opt.narenas", &arenas, &size, nullptr, 0);
    size = sizeof tcacheMax;
    mallctl("opt.tcache_max", &tcacheMax, &size, nullptr, 0);
    size = sizeof background;
    mallctl("background_thread", &background, &size, nullptr, 0);
    std::printf("  %u arenas, thread caches up to %zu bytes, background thread %s\n", arenas, tcacheMax,
                background ? "on" : "off");
#endif
#ifdef ORX_HEAP_GLIBC
    std::printf("  at most %d arenas, free pages released every %d s\n", Platform::manyThreadHeapArenas,
                Platform::heapReleaseIntervalMs / 1000);
#endif

    // A fresh configuration folder on disk.
    QTemporaryDir base(QDir::tempPath() + QStringLiteral("/orx-bench-XXXXXX"));
    // Given --keep, the folder is left on disk after the run.
    base.setAutoRemove(!args.contains(QStringLiteral("--keep")));
    // Set before initConfigurationPath, so every device store lands in the fresh folder, which the
    // folder figures measure.
    qputenv("PROGRAMDATA", base.path().toUtf8());
    SystemHelper::initConfigurationPath();
    qputenv("ORXMODBUSPORT", QByteArray::number(port));
    const QString folder = base.path();

    // Shared with the slaves: a stored value of tick t was set by a slave at epoch + t × 1000 ms,
    // which is how lags are measured.
    const qint64 epoch = QDateTime::currentMSecsSinceEpoch();
    QProcess slaves;
    slaves.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The same executable in slave mode, with one slave per device.
    slaves.start(QCoreApplication::applicationFilePath(),
                 {"--slaves", QString::number(count), "--port", QString::number(port), "--epoch",
                  QString::number(epoch)});
    // The process must start within 10 s, then print "slaves ready" within 120 s, and still be
    // running after that.
    if (!slaves.waitForStarted(10000) ||
        !runEventsUntil(
            [&] {
                return slaves.readAllStandardOutput().contains("slaves ready") ||
                       slaves.state() != QProcess::Running;
            },
            120000) ||
        slaves.state() != QProcess::Running) {
        std::fprintf(stderr, "the slave process did not start\n");
        return 1;
    }
    std::printf("slaves: %d in process %lld on port %u\n", count, slaves.processId(), port);
    std::fflush(stdout);

    // Devices as discovery would make them.
    QElapsedTimer phase;
    phase.start();
    std::vector<Device*> devices(size_t(count), nullptr);
    int created = 0;
    for (int i = 0; i < count; ++i) {
        EnetsInformation info;
        // The index in the last three bytes, in hex: 300 gives 02:4F:52:00:01:2C.
        info.hardwareAddress = QStringLiteral("02:4F:52:%1:%2:%3")
                                   .arg((i >> 16) & 0xff, 2, 16, QLatin1Char('0'))
                                   .arg((i >> 8) & 0xff, 2, 16, QLatin1Char('0'))
                                   .arg(i & 0xff, 2, 16, QLatin1Char('0'))
                                   .toUpper();
        info.ipAddress = addressOf(i);
        info.sn = serialOf(i);
        info.ref = QStringLiteral("7730-18");
        info.name = QStringLiteral("Tarnix");
        // Each creator is parented to the application and removed once it has delivered its
        // device. The slot stores the device at its own index, so the order in which devices are
        // created does not matter.
        auto* creator = new DeviceCreator(&app);
        QObject::connect(creator, &DeviceCreator::created, [&, i, creator](Device* device, const QString&) {
            devices[size_t(i)] = device;
            ++created;
            creator->deleteLater();
        });
        creator->create(info);
    }
    // Up to 300 s for all creations.
    if (!runEventsUntil([&] { return created == count; }, 300000)) {
        std::fprintf(stderr, "only %d of %d devices were created\n", created, count);
        return 1;
    }
    std::printf("created %d devices in %.1f s\n", count, phase.elapsed() / 1000.0);

    // Every property read every second.
    const QMap<quint16, FakeModbusSlave::Property> table = [] {
        // A throwaway slave filled like the real ones, giving the same register table without a
        // network.
        FakeModbusSlave probe;
        fillSlave(probe, serialOf(0));
        return probe.properties();
    }();
    QVariantMap children;
    for (const FakeModbusSlave::Property& property : table)
        children.insert(property.name, QVariantMap{{"config", QVariantMap{{"interval", 1000}}}});
    const QVariantMap config{
        {"deviceData",
         QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", children}}}}}}}};

    // Each device's newest stored tick and the lag of each change as it is stored.
    const QString watchedPath = QStringLiteral("properties.") + watched;
    // -1 means nothing stored yet. A device counts as connected once a first value of its watched
    // property has been seen.
    std::vector<qint64> newestTick(size_t(count), -1);
    Distribution lags;
    bool measuring = false;
    // Once a device's properties are known: every one read every second, the watched one observed.
    std::vector<bool> prepared(size_t(count), false);
    auto prepare = [&](int i) {
        // The guard makes any later call for the same device a no-op, so config and observer are
        // set up once.
        if (prepared[size_t(i)])
            return;
        prepared[size_t(i)] = true;
        Device* device = devices[size_t(i)];
        device->writeConfig(config, device, [] {});
        device->observeValues(
            watchedPath,
            [&, i](const QVariantMap& tree) {
                const QVariant v = leafValue(tree);
                if (dump && i == 0)
                    dumpTree(tree, QStringLiteral("observed"));
                if (!v.isValid() || v.isNull())
                    return;
                // Rounded, so a float near 42 still gives tick 42. An older or repeated tick is
                // ignored, so each change counts once.
                const qint64 tick = qint64(v.toDouble() + 0.5);
                if (tick <= newestTick[size_t(i)])
                    return;
                newestTick[size_t(i)] = tick;
                if (measuring)
                    lags.add((QDateTime::currentMSecsSinceEpoch() - (epoch + tick * 1000)) / 1000.0);
            },
            &app);
    };

    phase.restart();
    auto connections = std::make_unique<DeviceConnectionManager>();
    for (int i = 0; i < count; ++i) {
        connections->connect(devices[size_t(i)], [&, i](AbstractDeviceConnector* connector) {
            // Only Modbus connectors are wired; their first complete read triggers prepare.
            if (auto* modbus = qobject_cast<DeviceConnectorModbus*>(connector))
                QObject::connect(modbus, &DeviceConnectorModbus::initialReadCompleted, &app,
                                 [&, i] { prepare(i); });
        });
    }

    const bool allConnected = runEventsUntil(
        [&] { return std::all_of(newestTick.begin(), newestTick.end(), [](qint64 t) { return t >= 0; }); },
        argValue(args, "--connect-timeout", "300").toInt() * 1000);
    const int connected =
        int(std::count_if(newestTick.begin(), newestTick.end(), [](qint64 t) { return t >= 0; }));
    std::printf("%d of %d devices connected with values in %.1f s\n", connected, count,
                phase.elapsed() / 1000.0);
    if (!allConnected)
        return 1;
    // Settle a few seconds before the measured minute.
    runEventsUntil([] { return false; }, 5000);

    // Baselines taken after the settling wait, so setup work stays out of every figure.
    const QMap<QString, double> threadsAtStart = threadTimes();
    const Sample start = sample(folder);
    measuring = true;
    Distribution staleness; // per device and second: how long its stored value has been outdated
    const bool longRun = seconds >= 120;
    constexpr qint64 rssPeriodMs = 10000;
    std::vector<std::pair<double, double>> rssAnon; // (seconds into the run, MB)
    // One slot per 10 s period plus the first and last: a 600 s run reserves 62, so the vector
    // does not grow while memory is measured.
    rssAnon.reserve(size_t(seconds) * 1000 / rssPeriodMs + 2);
    rssAnon.emplace_back(0.0, rssAnonKb() / 1024.0);
    const std::pair<double, double> mallocAtStart = mallocMb();
    QElapsedTimer clock;
    clock.start();
    qint64 nextCheck = 1000;
    qint64 nextRss = rssPeriodMs;
    runEventsUntil(
        [&] {
            // Once per second, each device's staleness is the time since its slave set the value
            // after the stored one. Tick 42 at epoch + 44.5 s gives 44.5 - 43 = 1.5 s; a value
            // still current gives 0.
            if (clock.elapsed() >= nextCheck) {
                nextCheck += 1000;
                const qint64 now = QDateTime::currentMSecsSinceEpoch();
                for (qint64 tick : newestTick)
                    staleness.add(std::max<qint64>(0, now - (epoch + (tick + 1) * 1000)) / 1000.0);
            }
            if (longRun && clock.elapsed() >= nextRss) {
                nextRss += rssPeriodMs;
                rssAnon.emplace_back(clock.elapsed() / 1000.0, rssAnonKb() / 1024.0);
            }
            // Ends after the given seconds; the event-loop limit allows 10 s more.
            return clock.elapsed() >= seconds * 1000;
        },
        seconds * 1000 + 10000);
    measuring = false;
    // A last point at the true end, so the line always reaches the end of the run.
    rssAnon.emplace_back(clock.elapsed() / 1000.0, rssAnonKb() / 1024.0);
    const Sample end = sample(folder);
    const QMap<QString, double> threadsAtEnd = threadTimes();
    const double wall = clock.elapsed() / 1000.0;

    const double cpu = end.cpuSeconds - start.cpuSeconds;
    std::printf("\nover %.1f s with %d devices of %d properties, every property every second:\n", wall, count,
                int(table.size()));
    // CPU seconds over wall seconds: 45 s of CPU in 60 s is 75 % of one core.
    std::printf("  CPU (user+sys)         %.1f %% of one core    (target < 100 %%)\n", 100.0 * cpu / wall);
    std::printf("  peak RSS               %.1f MB             (target < 500 MB)\n",
                end.maxRssBytes / 1048576.0);
    std::printf("  RSS start / end        %.1f MB / %.1f MB (%+.1f %%, target within 5 %%)\n",
                start.rssBytes / 1048576.0, end.rssBytes / 1048576.0,
                100.0 * double(end.rssBytes - start.rssBytes) / double(start.rssBytes));
    if (longRun) {
        std::vector<std::pair<double, double>> secondHalf;
        for (const auto& point : rssAnon) {
            // Only samples from the second half, so start-up growth does not enter the slope.
            if (point.first >= wall / 2)
                secondHalf.push_back(point);
        }
        const double slope = slopePerMinute(secondHalf);
        std::printf("  anonymous RSS          %.1f MB -> %.1f MB; over the second half %+.4f MB/min "
                    "(%+.1f MB/day, %zu samples every 10 s; target <= 0.01 MB/min)\n",
                    rssAnon.front().second, rssAnon.back().second, slope, slope * 60 * 24, secondHalf.size());
        const std::pair<double, double> mallocAtEnd = mallocMb();
        std::printf("  malloc in use / held   %.1f MB / %.1f MB -> %.1f MB / %.1f MB\n", mallocAtStart.first,
                    mallocAtStart.second, mallocAtEnd.first, mallocAtEnd.second);
    }
    std::printf("  lag of stored changes  max %.2f s, median %.2f s over %zu changes (target <= 3 s)\n",
                lags.max(), lags.median(), lags.count());
    std::printf("  outdated stored value  max %.2f s, median %.2f s (sampled each second per device)\n",
                staleness.max(), staleness.median());
    // Commit counts from the transaction ids that sample sums over every store.
    std::printf("  store commits          %.0f /s (%.1f per device per second)\n",
                double(end.commits - start.commits) / wall,
                double(end.commits - start.commits) / wall / count);
    std::printf("  written to the folder  %.1f MB to disk (%.1f kB/s), %.1f MB through write calls; folder "
                "%.1f -> %.1f MB\n",
                double(end.writeBytes - start.writeBytes) / 1048576.0,
                double(end.writeBytes - start.writeBytes) / 1024.0 / wall,
                double(end.writeChars - start.writeChars) / 1048576.0, start.folderBytes / 1048576.0,
                end.folderBytes / 1048576.0);
    std::printf("  open descriptors       %d (%.2f per device)\n", end.descriptors,
                double(end.descriptors) / count);
    std::printf("  CPU by thread name (threads ended in the minute are missing):\n");
    for (auto it = threadsAtEnd.cbegin(); it != threadsAtEnd.cend(); ++it) {
        // A thread that appeared during the run has no start entry and counts from 0. Threads
        // below 0.5 % of one core are left out.
        const double used = it.value() - threadsAtStart.value(it.key());
        if (used / wall >= 0.005)
            std::printf("    %-16s %.1f %% of one core\n", qPrintable(it.key()), 100.0 * used / wall);
    }
    std::fflush(stdout);

    // The connectors go before the devices they were connected to.
    connections.reset(); // its connectors go with it
    for (Device* device : devices)
        delete device;
    // The slaves would also end on their own once this process is gone, through their parent
    // check.
    slaves.terminate();
    slaves.waitForFinished(10000);
    return 0;
}
