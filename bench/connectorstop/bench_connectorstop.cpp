// Starts the connector again and again on one configuration folder, waits each time until it has
// its own device, stops it with SIGTERM and measures the time until it has ended.
//
//   bench_connectorstop [--stops 20] [--devices 0] [--program <Orxlink>]
//
// The connector looks for devices on every interface: run it where only loopback exists
// (unshare -n, lo up). It refuses to run anywhere else.
#include <algorithm>
#include <csignal>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "devicefixtures.h"
#include "helpers/systemhelper.h"

namespace {
bool onlyLoopback()
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.flags().testFlag(QNetworkInterface::IsUp) &&
            !interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            return false;
    }
    return true;
}

// How often the connectors on this folder have reported their own device.
int ownDeviceReports()
{
    const QDir folder(SystemHelper::configurationPath());
    int count = 0;
    for (const QString& name : folder.entryList({QStringLiteral("log_Orxlink_*.txt")})) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            count += file.readAll().count("Initialized Machine");
    }
    return count;
}

// One start and stop: the time from SIGTERM to the end in ms, -1 when it failed.
double stopOnce(const QString& program, const QProcessEnvironment& env, int run)
{
    QProcess connector;
    connector.setProcessEnvironment(env);
    connector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connector.setStandardOutputFile(QProcess::nullDevice());
    connector.start(program, {QStringLiteral("-noservice")});
    if (!connector.waitForStarted(10000))
        return -1;
    QElapsedTimer wait;
    wait.start();
    while (ownDeviceReports() < run + 1) {
        if (connector.state() != QProcess::Running || wait.hasExpired(60000)) {
            std::fprintf(stderr, "run %d: the connector did not report its device\n", run);
            connector.kill();
            connector.waitForFinished();
            return -1;
        }
        QThread::msleep(20);
    }
    QElapsedTimer stop;
    stop.start();
    ::kill(pid_t(connector.processId()), SIGTERM);
    if (!connector.waitForFinished(60000))
        return -1;
    const double ms = double(stop.nsecsElapsed()) / 1e6;
    if (connector.exitStatus() != QProcess::NormalExit || connector.exitCode() != 0) {
        std::fprintf(stderr, "run %d: ended with %d\n", run, connector.exitCode());
        return -1;
    }
    return ms;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("stops"), QStringLiteral("Stops measured."), QStringLiteral("n"),
                      QStringLiteral("20")});
    parser.addOption({QStringLiteral("devices"), QStringLiteral("Devices listed in the store."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("program"), QStringLiteral("The connector program."),
                      QStringLiteral("path"),
                      QCoreApplication::applicationDirPath() + QStringLiteral("/Orxlink")});
    parser.process(app);
    const int stops = parser.value(QStringLiteral("stops")).toInt();
    const int devices = parser.value(QStringLiteral("devices")).toInt();
    const QString program = parser.value(QStringLiteral("program"));
    if (!onlyLoopback()) {
        std::fprintf(stderr, "run this where only loopback is up (unshare -n)\n");
        return 2;
    }

    QTemporaryDir folder;
    if (!folder.isValid() || !QDir(folder.path()).mkpath(QStringLiteral("programdata")) ||
        !QDir(folder.path()).mkpath(QStringLiteral("tmp")))
        return 1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PROGRAMDATA"), folder.filePath(QStringLiteral("programdata")));
    env.insert(QStringLiteral("TMPDIR"), folder.filePath(QStringLiteral("tmp")));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    qputenv("PROGRAMDATA", QFile::encodeName(folder.filePath(QStringLiteral("programdata"))));
    SystemHelper::initConfigurationPath();
    if (devices > 0 && !seedListedDevices(devices))
        return 1;

    // The first run makes the stores of every device; the measured ones load them.
    if (stopOnce(program, env, 0) < 0)
        return 1;
    QList<double> times;
    for (int run = 1; run <= stops; ++run) {
        const double ms = stopOnce(program, env, run);
        if (ms < 0)
            return 1;
        times.append(ms);
    }
    std::sort(times.begin(), times.end());
    const int n = times.size();
    const double median = n % 2 ? times.at(n / 2) : (times.at(n / 2 - 1) + times.at(n / 2)) / 2;
    std::printf("devices %d: stop %.1f ms median of %d (min %.1f, max %.1f)\n", devices, median, n,
                times.first(), times.last());
    return 0;
}
