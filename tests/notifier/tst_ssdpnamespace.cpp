#include <cstdio>

#include <QtTest>

#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include "childprocess.h"
#include "clientbase.h"
#include "netnspair.h"
#include "ssdpresponder.h"

// SSDP over real multicast between two network namespaces made here and joined by a veth pair:
// the responder runs in one, the client in the other (both this executable as children). Nothing
// is sent outside these namespaces.
namespace {
const QString target = QStringLiteral("urn:velstrom-com:service:Orvex:1");
const QString usn = QStringLiteral("uuid:4f52-0017::urn:velstrom-com:service:Orvex:1");
constexpr int clientPort = 50100;
const QString secondAddress = QStringLiteral("10.77.0.3");

void say(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// The veth end of the namespace once it has a carrier and its address.
QNetworkInterface linkInterface()
{
    const QNetworkInterface networkInterface =
        QNetworkInterface::interfaceFromName(QStringLiteral("veth0")).isValid()
            ? QNetworkInterface::interfaceFromName(QStringLiteral("veth0"))
            : QNetworkInterface::interfaceFromName(QStringLiteral("veth1"));
    const bool ready = networkInterface.flags().testFlag(QNetworkInterface::IsRunning) &&
                       !networkInterface.addressEntries().isEmpty();
    return ready ? networkInterface : QNetworkInterface();
}

// Runs body once the link is up; lines written to standard input go to command.
int runWhenLinkIsUp(const std::function<void()>& body, const std::function<void(const QByteArray&)>& command)
{
    QFile input;
    input.open(0, QIODevice::ReadOnly | QIODevice::Unbuffered);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        // An empty read is the end of the input: the test is done with this child.
        const QByteArray line = input.readLine().trimmed();
        if (line.isEmpty())
            qApp->exit(0);
        else
            command(line);
    });

    QTimer wait;
    QObject::connect(&wait, &QTimer::timeout, [&] {
        if (!linkInterface().isValid())
            return;
        wait.stop();
        body();
    });
    wait.start(50);
    // A stuck child ends by itself; the end of its input ends it before.
    QTimer::singleShot(600000, qApp, [] { qApp->exit(2); });
    return qApp->exec();
}

int runResponder()
{
    SsdpResponder responder(target, usn);
    QObject::connect(&responder, &SsdpResponder::searchReceived,
                     [](const QByteArray& datagram) { say("search " + datagram.toHex()); });
    return runWhenLinkIsUp(
        [&] {
            if (!responder.start(linkInterface()))
                qApp->exit(3);
            say("ready");
        },
        [&](const QByteArray& line) {
            const QList<QByteArray> words = line.split(' ');
            const QHostAddress source(QString::fromLatin1(words.value(1)));
            const bool sent =
                words.first() == "alive" ? responder.notifyAlive(source) : responder.notifyByebye(source);
            say((sent ? "sent " : "failed ") + line);
        });
}

int runClient()
{
    ClientBase client(target, clientPort);
    bool answered = false;
    QObject::connect(&client, &ClientBase::servicesChanged, [&](const QList<QString>& services) {
        answered = true;
        say("services " + QStringList(services).join(QLatin1Char(',')).toLatin1());
    });
    // A search sent while the link still settles may be lost: search again until an answer comes.
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (answered) {
            again.stop();
            return;
        }
        client.stop();
        client.start();
    });
    return runWhenLinkIsUp(
        [&] {
            say("link " + linkInterface().name().toLatin1());
            client.start();
            again.start(2000);
        },
        [](const QByteArray&) {});
}

int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    if (scenario == QLatin1String("responder"))
        return runResponder();
    if (scenario == QLatin1String("client"))
        return runClient();
    return 4;
}

// Reads lines of process until one equals expected (or the time-out); collects all it read.
bool waitForLine(QProcess* process, const QByteArray& expected, QByteArray* seen, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        while (process->canReadLine()) {
            const QByteArray line = process->readLine();
            *seen += line;
            if (line.trimmed() == expected)
                return true;
        }
        if (process->state() == QProcess::NotRunning)
            return false;
        // Runs the event loop, so that the output of every child is read meanwhile.
        QTest::qWait(50);
    }
    return false;
}
} // namespace

class TestSsdpNamespace : public QObject
{
    Q_OBJECT
private slots:
    void searchAnswerAndAnnouncements();
};

void TestSsdpNamespace::searchAnswerAndAnnouncements()
{
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    NetnsPair pair;
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const NetnsPair::Command added =
        NetnsPair::ip({"-n", pair.deviceSide(), "addr", "add", secondAddress + "/24", "dev", "veth1"});
    QVERIFY2(added.exitCode == 0, added.out.constData());

    const QString self = QCoreApplication::applicationFilePath();
    QProcess* responder =
        pair.start(pair.deviceSide(), self, {"--child", "responder"}, QProcess::ForwardedErrorChannel);
    QByteArray responderOut;
    QVERIFY2(waitForLine(responder, "ready", &responderOut), responderOut.constData());

    QProcess* client =
        pair.start(pair.peerSide(), self, {"--child", "client"}, QProcess::ForwardedErrorChannel);
    QByteArray clientOut;
    const bool answered = waitForLine(client, "services " + pair.deviceAddress().toLatin1(), &clientOut);
    responderOut += responder->readAll();
    if (!answered) {
        responderOut += NetnsPair::ip({"-n", pair.deviceSide(), "-s", "link", "show", "veth1"}).out;
        responderOut += NetnsPair::ip({"-n", pair.deviceSide(), "maddr", "show", "dev", "veth1"}).out;
        responderOut += NetnsPair::ip({"-n", pair.peerSide(), "-s", "link", "show", "veth0"}).out;
        responderOut += NetnsPair::ip({"-n", pair.peerSide(), "route", "get", "239.255.255.250"}).out;
    }
    QVERIFY2(answered, (clientOut + "\nresponder:\n" + responderOut).constData());

    // The search crossed the link byte for byte.
    const QByteArray search = QStringLiteral("M-SEARCH * HTTP/1.1\r\n"
                                             "HOST: 239.255.255.250:1900\r\n"
                                             "MAN: \"ssdp:discover\"\r\n"
                                             "MX: 0\r\n"
                                             "ST: %1\r\n"
                                             "SEARCHPORT.UPNP.ORG:%2\r\n")
                                  .arg(target)
                                  .arg(clientPort)
                                  .toLatin1();
    QVERIFY2(responderOut.contains("search " + search.toHex() + "\n") ||
                 waitForLine(responder, "search " + search.toHex(), &responderOut),
             responderOut.constData());

    // The same service announced from its second address: still one record, at the later address.
    responder->write("alive " + secondAddress.toLatin1() + "\n");
    QVERIFY2(waitForLine(client, "services " + secondAddress.toLatin1(), &clientOut), clientOut.constData());

    responder->write("byebye " + secondAddress.toLatin1() + "\n");
    QVERIFY2(waitForLine(client, "services", &clientOut), clientOut.constData());

    responder->closeWriteChannel();
    client->closeWriteChannel();
    QVERIFY(client->waitForFinished(30000));
    QCOMPARE(client->exitCode(), 0);
    QVERIFY(responder->waitForFinished(30000));
    QCOMPARE(responder->exitCode(), 0);
}

ORX_TEST_MAIN_WITH_CHILD(TestSsdpNamespace, childMain)
#include "tst_ssdpnamespace.moc"
