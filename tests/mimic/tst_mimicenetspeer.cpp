#include <QtTest>

#include <QMutex>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "enets/enetspeer.h"

// Loopback only: the peer's interfaces are injected and lie on lo, requests and replies go to
// 127.255.255.255, which every socket bound to the unspecified address receives.
namespace {
const QHostAddress loopbackBroadcast(QStringLiteral("127.255.255.255"));
const QString ownMac = QStringLiteral("02:4F:52:00:00:31");
const QString serial = QStringLiteral("ORX-31");
const auto bindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

QMutex logLock;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "enets") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
    }
    previousHandler(type, context, message);
}

int countLines(const QString& part)
{
    QMutexLocker locker(&logLock);
    int n = 0;
    for (const QString& line : qAsConst(logLines))
        n += line.contains(part) ? 1 : 0;
    return n;
}

int loopbackIndex()
{
    return QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
}

InterfaceAddressEntry pair(const QString& hardwareAddress, const QString& address, int prefixLength,
                           int interfaceIndex)
{
    InterfaceAddressEntry e;
    e.entry.setIp(QHostAddress(address));
    e.entry.setPrefixLength(prefixLength);
    e.entry.setBroadcast(loopbackBroadcast);
    e.hardwareAddress = hardwareAddress;
    e.interfaceIndex = interfaceIndex;
    return e;
}

// The interface every test request arrives on: lo, reported as ownMac at 127.0.0.5/16.
InterfaceAddressEntry ownPair()
{
    return pair(ownMac, QStringLiteral("127.0.0.5"), 16, loopbackIndex());
}

QPair<quint16, quint16> freePorts()
{
    QUdpSocket a;
    QUdpSocket b;
    a.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    b.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    return {a.localPort(), b.localPort()};
}

QByteArray getReply(const QString& address, const QString& mask)
{
    return QStringLiteral("g %1\tdhcp=off\ndevicetype=21123642\nREF=7730-18\nREF_Name=Tarnix\nPCB_SN=%2\n"
                          "addr1=%3\nmask1=%4\n")
        .arg(ownMac, serial, address, mask)
        .toUtf8();
}
} // namespace

class TestMimicEnetsPeer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requestsAndReplies_data();
    void requestsAndReplies();
    void nothingIsAnsweredOutsideHostMode();
    void requestFromAnUnknownInterfaceIsNotAnswered();
    void firstInterfaceComesBack();
    void interfaceAfterStartIsFound();

private:
    // Identity as start-up gives it; "REF" is set twice and keeps its place.
    void configure();
    void startPeer(const QList<InterfaceAddressEntry>& pairs);
    void send(const QByteArray& datagram);
    QList<QByteArray> received() const { return replies; }

    EnetsPeer* peer = nullptr;
    QUdpSocket* client = nullptr;
    QUdpSocket* listener = nullptr;
    QList<QByteArray> replies;
    QPair<quint16, quint16> ports;
};

void TestMimicEnetsPeer::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    QVERIFY(loopbackIndex() > 0);
}

void TestMimicEnetsPeer::init()
{
    {
        QMutexLocker locker(&logLock);
        logLines.clear();
    }
    replies.clear();
    ports = freePorts();
    listener = new QUdpSocket;
    QVERIFY(listener->bind(QHostAddress(QHostAddress::AnyIPv4), ports.second, bindMode));
    connect(listener, &QUdpSocket::readyRead, this, [this] {
        while (listener->hasPendingDatagrams())
            replies.append(listener->receiveDatagram().data());
    });
    client = new QUdpSocket;
    peer = new EnetsPeer;
    peer->setReplyAddress(loopbackBroadcast);
}

void TestMimicEnetsPeer::cleanup()
{
    delete peer;
    delete client;
    delete listener;
    peer = nullptr;
    client = nullptr;
    listener = nullptr;
}

void TestMimicEnetsPeer::configure()
{
    peer->setHostEnabled();
    peer->setEnetsName(QStringLiteral("Tarnix 7730-18 %1").arg(serial));
    peer->setEnetsDescription(QStringLiteral("Orxmimic"));
    peer->setValue(QStringLiteral("devicetype"), QStringLiteral("21123642"));
    peer->setValue(QStringLiteral("REF"), QStringLiteral("0000-00"));
    peer->setValue(QStringLiteral("REF_Name"), QStringLiteral("Tarnix"));
    peer->setValue(QStringLiteral("PCB_SN"), serial);
    peer->setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
}

void TestMimicEnetsPeer::startPeer(const QList<InterfaceAddressEntry>& pairs)
{
    peer->setAddressEntries(pairs);
    peer->start(ports.first, ports.second);
    // Returns once the first check, queued behind start, has run.
    peer->checkInterfaces();
}

void TestMimicEnetsPeer::send(const QByteArray& datagram)
{
    QCOMPARE(client->writeDatagram(datagram, loopbackBroadcast, ports.first), qint64(datagram.size()));
}

void TestMimicEnetsPeer::requestsAndReplies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("warnings");

    const QByteArray discover = "d " + ownMac.toUtf8() + " 127.0.0.5\tTarnix 7730-18 ORX-31\tOrxmimic";
    QTest::newRow("discover") << QByteArray("D someone") << discover << 0;
    QTest::newRow("get in lower case")
        << QByteArray("G 02:4f:52:00:00:31")
        << getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")) << 0;
    QTest::newRow("get for another device") << QByteArray("G 02:4f:52:00:00:99") << QByteArray() << 0;
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0;
    QTest::newRow("lower-case d") << QByteArray("d 02:4f:52:00:00:31 10.0.0.1\tX\tY") << QByteArray() << 1;
    QTest::newRow("unknown kind") << QByteArray("X") << QByteArray() << 1;
    QTest::newRow("echo") << QByteArray("E 02:4f:52:00:00:31") << QByteArray() << 0;
    QTest::newRow("put") << QByteArray("P 02:4f:52:00:00:31 addr1=10.0.0.9") << QByteArray() << 0;
    QTest::newRow("apply") << QByteArray("A 02:4f:52:00:00:31 dhcp=on\nREF=1") << QByteArray() << 0;
}

void TestMimicEnetsPeer::requestsAndReplies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, warnings);

    configure();
    startPeer({ownPair()});
    send(request);
    // A get for the own address follows: requests are answered in order, so its reply comes last
    // and shows every value unchanged.
    send("G " + ownMac.toLower().toUtf8());
    const QByteArray values = getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0"));
    QList<QByteArray> expected;
    if (!reply.isEmpty())
        expected << reply;
    expected << values;
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), expected.size(), 10000);
    QCOMPARE(received(), expected);
    QCOMPARE(countLines(QStringLiteral("Received invalid request type.")), warnings);
}

void TestMimicEnetsPeer::nothingIsAnsweredOutsideHostMode()
{
    peer->setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
    startPeer({ownPair()});
    send("D someone");
    send("G " + ownMac.toUtf8());
    QTest::qWait(300);
    QVERIFY(received().isEmpty());

    peer->setHostEnabled(true);
    peer->checkInterfaces();
    send("G " + ownMac.toUtf8());
    // Host mode came after the any-address adapter: no address lines.
    const QByteArray expected = "g " + ownMac.toUtf8() + "\tREF=7730-18\ndhcp=off\n";
    QTRY_COMPARE_WITH_TIMEOUT(received(), QList<QByteArray>{expected}, 10000);
}

void TestMimicEnetsPeer::requestFromAnUnknownInterfaceIsNotAnswered()
{
    configure();
    // The only usable pair lies on an interface that is not lo: the request on lo matches none.
    startPeer({pair(ownMac, QStringLiteral("127.0.0.5"), 16, loopbackIndex() + 1000)});
    send("D someone");
    send("G " + ownMac.toUtf8());
    QTest::qWait(300);
    QVERIFY(received().isEmpty());
    QCOMPARE(countLines(QStringLiteral("Added port for device %1 with ip 0.0.0.0").arg(ownMac)), 1);
}

void TestMimicEnetsPeer::firstInterfaceComesBack()
{
    configure();
    startPeer({ownPair()});
    send("D someone");
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 10000);

    peer->setAddressEntries({});
    peer->checkInterfaces();
    QCOMPARE(countLines(QStringLiteral("Removed interface %1").arg(ownMac)), 1);
    send("D someone");
    QTest::qWait(300);
    QCOMPARE(received().size(), 1);

    peer->setAddressEntries({ownPair()});
    peer->checkInterfaces();
    QCOMPARE(countLines(QStringLiteral("Added port for device %1 with ip 0.0.0.0").arg(ownMac)), 2);
    send("G " + ownMac.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 2, 10000);
    QCOMPARE(received().last(), getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")));
}

void TestMimicEnetsPeer::interfaceAfterStartIsFound()
{
    configure();
    startPeer({});
    QCOMPARE(countLines(QStringLiteral("Added port")), 0);

    // The network comes up later: the next check makes the any-address adapter and the address
    // values after the others.
    peer->setAddressEntries({ownPair()});
    peer->checkInterfaces();
    send("G " + ownMac.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 10000);
    QCOMPARE(received().first(), getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")));
}

QTEST_GUILESS_MAIN(TestMimicEnetsPeer)
#include "tst_mimicenetspeer.moc"
