#include <cstdio>

#include <QtTest>

#include <QProcess>
#include <QTimer>

#include "eventwait.h"
#include "childprocess.h"
#include "netnspair.h"
#include "enets/enetsinformation.h"
#include "enets/enetspeer.h"

// Real broadcast between two network namespaces made here and joined by a veth pair, with no
// default route: the fake device runs in one, the peer (this executable as a child) in the other.
// Nothing is sent outside these namespaces.
namespace {
const QString deviceMac = QStringLiteral("02:4F:52:00:00:17");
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
    int answers = 0;
    QObject::connect(&peer, &EnetsPeer::getResponseReceived, [&](const EnetsInformation& info) {
        std::printf("get %s %s\n", qPrintable(info.hardwareAddress), qPrintable(info.ipAddress));
        std::fflush(stdout);
        // The answer to a get sent after the apply shows that the apply has gone out.
        if (++answers > 1) {
            qApp->exit(0);
            return;
        }
        peer.apply(info.hardwareAddress, {{QStringLiteral("addr1"), QStringLiteral("10.77.0.9")},
                                          {QStringLiteral("mask1"), QStringLiteral("255.255.255.0")}});
        peer.get(info.hardwareAddress);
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
    QTimer::singleShot(eventTimeoutMs, qApp, [] { qApp->exit(2); });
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
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/orxfakeenetsdevice");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));

    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    NetnsPair pair;
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(NetnsPair::ip({"-n", pair.peerSide(), "route", "show", "default"}).out, QByteArray());

    QProcess* device =
        pair.start(pair.deviceSide(), program,
                   {"--hardware-address", deviceMac, "--address", pair.deviceAddress(), "--lifetime", "180"});
    QVERIFY(device->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(device->canReadLine() || device->state() == QProcess::NotRunning,
                             eventTimeoutMs);
    QCOMPARE(device->readLine(), QByteArray("ready\n"));

    QProcess* peer = pair.start(pair.peerSide(), QCoreApplication::applicationFilePath(), {"--child", "peer"},
                                QProcess::ForwardedErrorChannel);
    QVERIFY(peer->waitForFinished(2 * eventTimeoutMs));
    const QByteArray out = peer->readAllStandardOutput();
    QVERIFY2(peer->exitCode() == 0, out.constData());
    QVERIFY2(out.contains("discovered 02:4f:52:00:00:17\n"), out.constData());
    QVERIFY2(out.contains("get 02:4f:52:00:00:17 10.77.0.2\n"), out.constData());

    // The apply request crossed the link byte for byte.
    const QByteArray apply("A 02:4f:52:00:00:17 addr1=10.77.0.9\nmask1=255.255.255.0");
    QByteArray deviceOut;
    QTRY_VERIFY_WITH_TIMEOUT(
        (deviceOut += device->readAllStandardOutput()).contains("request " + apply.toHex()), eventTimeoutMs);
}

ORX_TEST_MAIN_WITH_CHILD(TestEnetsNamespace, childMain)
#include "tst_enetsnamespace.moc"
