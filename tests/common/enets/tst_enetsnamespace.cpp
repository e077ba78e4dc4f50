#include <cstdio>
#include <unistd.h>

#include <QtTest>

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "childprocess.h"
#include "enets/enetsinformation.h"
#include "enets/enetspeer.h"

// Real broadcast between two network namespaces made here and joined by a veth pair, with no
// default route: the fake device runs in one, the peer (this executable as a child) in the other.
// Nothing is sent outside these namespaces.
namespace {
const QString deviceMac = QStringLiteral("02:4F:52:00:00:17");
const QString deviceAddress = QStringLiteral("10.77.0.2");

struct Command
{
    int exitCode = -1;
    QByteArray out;
};

Command run(const QStringList& args, int timeoutMs = 15000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), args);
    Command result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAll();
    return result;
}

// Two namespaces joined by a veth pair; removed with everything in them when it goes.
class NamespacePair
{
public:
    NamespacePair()
        : peerSide(QStringLiteral("orxenets%1p").arg(getpid()))
        , deviceSide(QStringLiteral("orxenets%1d").arg(getpid()))
    {}

    ~NamespacePair()
    {
        for (QProcess* process : {&device, &peer}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        // The veth pair goes with the namespaces that hold its ends.
        for (const QString& name : created)
            run({QStringLiteral("netns"), QStringLiteral("del"), name});
    }

    QString create()
    {
        for (const QString& name : {peerSide, deviceSide}) {
            const Command c = run({QStringLiteral("netns"), QStringLiteral("add"), name});
            if (c.exitCode != 0)
                return QStringLiteral("ip netns add %1: %2")
                    .arg(name, QString::fromLocal8Bit(c.out).trimmed());
            created.append(name);
        }
        const QList<QStringList> steps{
            {"-n", peerSide, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
             deviceSide},
            {"-n", peerSide, "addr", "add", "10.77.0.1/24", "broadcast", "+", "dev", "veth0"},
            {"-n", deviceSide, "addr", "add", deviceAddress + "/24", "broadcast", "+", "dev", "veth1"},
            {"-n", peerSide, "link", "set", "lo", "up"},
            {"-n", deviceSide, "link", "set", "lo", "up"},
            {"-n", peerSide, "link", "set", "veth0", "up"},
            {"-n", deviceSide, "link", "set", "veth1", "up"},
        };
        for (const QStringList& step : steps) {
            const Command c = run(step);
            if (c.exitCode != 0)
                return QStringLiteral("ip %1: %2")
                    .arg(step.join(' '), QString::fromLocal8Bit(c.out).trimmed());
        }
        return {};
    }

    const QString peerSide;
    const QString deviceSide;
    QStringList created;
    QProcess device;
    QProcess peer;
};

// The child: a peer on the namespace's own interfaces, at the default ports and broadcast address.
int runPeer()
{
    EnetsPeer peer;
    bool connected = false;
    QObject::connect(&peer, &EnetsPeer::connected, [&] { connected = true; });
    QObject::connect(&peer, &EnetsPeer::deviceDiscovered, [&](const EnetsInformation& info) {
        std::printf("discovered %s\n", qPrintable(info.hardwareAddress));
        std::fflush(stdout);
        peer.get(info.hardwareAddress);
    });
    QObject::connect(&peer, &EnetsPeer::getResponseReceived, [&](const EnetsInformation& info) {
        std::printf("get %s %s\n", qPrintable(info.hardwareAddress), qPrintable(info.ipAddress));
        std::fflush(stdout);
        peer.apply(info.hardwareAddress, {{QStringLiteral("addr1"), QStringLiteral("10.77.0.9")},
                                          {QStringLiteral("mask1"), QStringLiteral("255.255.255.0")}});
        QTimer::singleShot(1000, qApp, [] { qApp->exit(0); });
    });
    peer.start();

    // The veth pair may need a moment to report a carrier: check again until it is there.
    QTimer retry;
    QObject::connect(&retry, &QTimer::timeout, [&] {
        if (!connected)
            peer.checkInterfaces();
        peer.discover();
    });
    retry.start(500);
    QTimer::singleShot(30000, qApp, [] { qApp->exit(2); });
    return qApp->exec();
}

int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    return scenario == QLatin1String("peer") ? runPeer() : 3;
}
} // namespace

class TestEnetsNamespace : public QObject
{
    Q_OBJECT
private slots:
    void discoveryByLimitedBroadcastWithoutDefaultRoute();
};

void TestEnetsNamespace::discoveryByLimitedBroadcastWithoutDefaultRoute()
{
    if (geteuid() != 0)
        QSKIP("Needs root to create network namespaces (the CI runs it as root).");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("Needs the program ip (iproute2) to create network namespaces.");
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/orxfakeenetsdevice");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));

    NamespacePair pair;
    const QString problem = pair.create();
    if (!problem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Cannot set up network namespaces here: ") + problem));
    QCOMPARE(run({"-n", pair.peerSide, "route", "show", "default"}).out, QByteArray());

    pair.device.start(QStringLiteral("ip"), {"netns", "exec", pair.deviceSide, program, "--hardware-address",
                                             deviceMac, "--address", deviceAddress, "--lifetime", "60"});
    QVERIFY(pair.device.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(pair.device.canReadLine() || pair.device.state() == QProcess::NotRunning, 15000);
    QCOMPARE(pair.device.readLine(), QByteArray("ready\n"));

    pair.peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    pair.peer.start(QStringLiteral("ip"), {"netns", "exec", pair.peerSide,
                                           QCoreApplication::applicationFilePath(), "--child", "peer"});
    QVERIFY(pair.peer.waitForFinished(60000));
    const QByteArray out = pair.peer.readAllStandardOutput();
    QVERIFY2(pair.peer.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("discovered 02:4f:52:00:00:17\n"), out.constData());
    QVERIFY2(out.contains("get 02:4f:52:00:00:17 10.77.0.2\n"), out.constData());

    // The apply request crossed the link byte for byte.
    const QByteArray apply("A 02:4f:52:00:00:17 addr1=10.77.0.9\nmask1=255.255.255.0");
    QByteArray deviceOut;
    QTRY_VERIFY_WITH_TIMEOUT(
        (deviceOut += pair.device.readAllStandardOutput()).contains("request " + apply.toHex()), 10000);
}

ORX_TEST_MAIN_WITH_CHILD(TestEnetsNamespace, childMain)
#include "tst_enetsnamespace.moc"
