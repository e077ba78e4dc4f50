/*
 * Tests EnetsPeer and its worker over loopback only, without real network interfaces. Each test
 * injects address entries that point at lo, starts a fresh peer on two free ports, and talks to it
 * through a client socket and a listener socket. The client sends to the request port
 * (ports.first), and the listener on the reply port (ports.second) collects every datagram. A
 * message handler keeps the "enets" log lines in lists guarded by a mutex, so tests can count log
 * lines and check warnings. Those lists are cleared before each test. The parser tests call the
 * worker's static discoverResponse and getResponse directly, with no peer running.
 */
#include <QtTest>

#include <QMutex>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "enets/enetspeer.h"
#include "enets/enetspeerworker.h"

// Loopback only: the peer's interfaces are injected and lie on lo, requests and replies go to
// 127.255.255.255, which every socket bound to the unspecified address receives.
namespace {
// Used both as the target of every test datagram and as the broadcast address of every injected
// entry.
const QHostAddress loopbackBroadcast(QStringLiteral("127.255.255.255"));
const QString ownMac = QStringLiteral("02:4F:52:00:00:31");
const QString serial = QStringLiteral("ORX-31");
const QString askerMac = QStringLiteral("02:4F:52:00:00:32");
// Shared binding lets the listener, the capture socket and the peers' own sockets use the same
// ports.
const auto bindMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// The handler may run on the peer's worker thread as well as the test thread, so both lists are
// only touched under this lock.
QMutex logLock;
QStringList logLines;
QStringList warningLines;
QtMessageHandler previousHandler = nullptr;

// Only "enets" messages are recorded, but every message is still passed on to the handler that was
// installed before.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "enets") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
        if (type == QtWarningMsg || type == QtCriticalMsg)
            warningLines.append(message);
    }
    previousHandler(type, context, message);
}

// Warnings and critical lines of "enets" since the last clear.
QStringList warnings()
{
    QMutexLocker locker(&logLock);
    return warningLines;
}

void clearLog()
{
    QMutexLocker locker(&logLock);
    logLines.clear();
    warningLines.clear();
}

// Counts lines that contain the text anywhere, so a line counts once even if the text appears in
// it twice.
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
    // Returns 0 when there is no interface named lo. initTestCase requires a positive index.
    return QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
}

// The broadcast is always loopbackBroadcast, whatever the address and prefix. A wrong
// interfaceIndex makes an entry that requests on lo never match.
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

// Both sockets are open at the same time, so the two ports differ. Both are closed on return, so
// the peer and the listener can then bind them.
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

    void discoverResponses_data();
    void discoverResponses();
    void getResponses_data();
    void getResponses();
    void clientRequestsAreSentAsTexts();
    void discoverAndGetRoundTrip();

private:
    // Identity as start-up gives it; "REF" is set twice and keeps its place.
    void configure();
    void startPeer(const QList<InterfaceAddressEntry>& pairs);
    void send(const QByteArray& datagram);
    QList<QByteArray> received() const { return replies; }

    EnetsPeer* peer = nullptr;
    QUdpSocket* client = nullptr;
    QUdpSocket* listener = nullptr;
    // Every datagram the listener took in on the reply port, in order of arrival.
    QList<QByteArray> replies;
    // first is the request port, which peers listen on and send() targets. second is the reply
    // port, which the listener binds.
    QPair<quint16, quint16> ports;
};

void TestMimicEnetsPeer::initTestCase()
{
    // Installed before any peer exists, so the tests see every "enets" line. The old handler is
    // kept so messages still reach it.
    previousHandler = qInstallMessageHandler(captureMessage);
    QVERIFY(loopbackIndex() > 0);
    // The identity a discover request carries.
    qputenv("USERNAME", "tester");
    qputenv("CLIENTNAME", "desk");
    qputenv("COMPUTERNAME", "site");

    // Before any peer exists, the types its results cross threads as are known by name only
    // once start-up has registered them.
    EnetsPeer::registerMetaTypes();
    const int information = QMetaType::type("EnetsInformation");
    const int error = QMetaType::type("EnetsPeer::EnetsError");
    QVERIFY(information != QMetaType::UnknownType);
    QCOMPARE(information, qMetaTypeId<EnetsInformation>());
    QVERIFY(error != QMetaType::UnknownType);
    QCOMPARE(error, qMetaTypeId<EnetsPeer::EnetsError>());
}

void TestMimicEnetsPeer::init()
{
    clearLog();
    replies.clear();
    // Each test gets new free ports, so a peer deleted in cleanup never shares a port with the
    // next one.
    ports = freePorts();
    listener = new QUdpSocket;
    // Bound before the peer starts, and with shared binding, so the peer can bind the same reply
    // port afterwards.
    QVERIFY(listener->bind(QHostAddress(QHostAddress::AnyIPv4), ports.second, bindMode));
    connect(listener, &QUdpSocket::readyRead, this, [this] {
        while (listener->hasPendingDatagrams())
            replies.append(listener->receiveDatagram().data());
    });
    client = new QUdpSocket;
    peer = new EnetsPeer;
    // Replies go to the loopback broadcast, where the listener receives them.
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
    // Setting REF a second time changes its value but not its place. The get reply still lists it
    // between devicetype and REF_Name, with the later value "7730-18".
    peer->setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
}

void TestMimicEnetsPeer::startPeer(const QList<InterfaceAddressEntry>& pairs)
{
    peer->setAddressEntries(pairs);
    // The peer listens for requests on the first port and for device replies on the second.
    peer->start(ports.first, ports.second);
    // Returns once the first check, queued behind start, has run.
    peer->checkInterfaces();
}

void TestMimicEnetsPeer::send(const QByteArray& datagram)
{
    // Writes to the request port through the loopback broadcast, and fails the test unless the
    // whole datagram was sent.
    QCOMPARE(client->writeDatagram(datagram, loopbackBroadcast, ports.first), qint64(datagram.size()));
}

void TestMimicEnetsPeer::requestsAndReplies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("warnings");

    // A discover reply is "d", the MAC, and the entry's address, followed by the name and the
    // description, separated by tabs.
    const QByteArray discover = "d " + ownMac.toUtf8() + " 127.0.0.5\tTarnix 7730-18 ORX-31\tOrxmimic";
    QTest::newRow("discover") << QByteArray("D someone") << discover << 0;
    // A lower-case MAC still matches the peer's own upper-case one.
    QTest::newRow("get in lower case")
        << QByteArray("G 02:4f:52:00:00:31")
        << getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")) << 0;
    // A get for another MAC gets no reply and causes no warning.
    QTest::newRow("get for another device") << QByteArray("G 02:4f:52:00:00:99") << QByteArray() << 0;
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0;
    // A lower-case kind is not a valid request type on the request port. It is ignored with one
    // warning.
    QTest::newRow("lower-case d") << QByteArray("d 02:4f:52:00:00:31 10.0.0.1\tX\tY") << QByteArray() << 1;
    QTest::newRow("unknown kind") << QByteArray("X") << QByteArray() << 1;
    // Echo, put and apply send no reply, and the get that follows shows that none of them changed
    // a value.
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
    // Waits for the number of replies first, so the content and order are compared only after
    // everything has arrived.
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), expected.size(), 30000);
    QCOMPARE(received(), expected);
    // The given text counts one "enets" log line per request of an invalid type.
    QCOMPARE(countLines(QStringLiteral("Received invalid request type.")), warnings);
}

void TestMimicEnetsPeer::nothingIsAnsweredOutsideHostMode()
{
    // A value is set but host mode is not, so the peer must take in requests without answering
    // them.
    peer->setValue(QStringLiteral("REF"), QStringLiteral("7730-18"));
    startPeer({ownPair()});
    QSignalSpy discovered(peer, &EnetsPeer::deviceDiscovered);
    send("D someone");
    send("G " + ownMac.toUtf8());
    // A device's reply, sent after the requests, reaches the peer's response socket (and the
    // listener). The peer reports it in any mode; by then it has also taken in the requests.
    const QByteArray marker = "d 02:4f:52:00:00:77 127.0.0.9\tMarker\tText";
    QCOMPARE(client->writeDatagram(marker, loopbackBroadcast, ports.second), qint64(marker.size()));
    QTRY_COMPARE_WITH_TIMEOUT(discovered.size(), 1, 30000);

    peer->setHostEnabled(true);
    peer->checkInterfaces();
    send("G " + ownMac.toUtf8());
    // Host mode came after the any-address adapter: no address lines. A reply to the requests
    // before would have come before this one.
    const QByteArray expected = "g " + ownMac.toUtf8() + "\tREF=7730-18\ndhcp=off\n";
    // The marker arrives first because the listener shares its port. The only host reply is the
    // one to the get sent after host mode was enabled.
    QTRY_COMPARE_WITH_TIMEOUT(received(), (QList<QByteArray>{marker, expected}), 30000);
}

void TestMimicEnetsPeer::requestFromAnUnknownInterfaceIsNotAnswered()
{
    configure();
    // The only usable pair lies on an interface that is not lo: the request on lo matches none.
    startPeer({pair(ownMac, QStringLiteral("127.0.0.5"), 16, loopbackIndex() + 1000)});
    send("D someone");
    send("G " + ownMac.toUtf8());
    // Both requests, the discover and the get, are each dropped with one log line.
    QTRY_COMPARE_WITH_TIMEOUT(countLines(QStringLiteral("No usable interface for a request")), 2, 30000);
    QVERIFY(received().isEmpty());
    // The any-address adapter is still made once, even though no request can use it.
    QCOMPARE(countLines(QStringLiteral("Added port for device %1 with ip 0.0.0.0").arg(ownMac)), 1);
}

void TestMimicEnetsPeer::firstInterfaceComesBack()
{
    configure();
    startPeer({ownPair()});
    send("D someone");
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 30000);

    peer->setAddressEntries({});
    peer->checkInterfaces();
    // checkInterfaces returns after the check has run, so the removal is already logged.
    QCOMPARE(countLines(QStringLiteral("Removed interface %1").arg(ownMac)), 1);
    // No socket takes this one in; a reply to it would come before the one to the get below.
    send("D someone");

    peer->setAddressEntries({ownPair()});
    peer->checkInterfaces();
    // Two lines: one from start and one from this check.
    QCOMPARE(countLines(QStringLiteral("Added port for device %1 with ip 0.0.0.0").arg(ownMac)), 2);
    send("G " + ownMac.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 2, 30000);
    // Only two replies in total: the first discover and this get. The discover sent while no
    // interface was present got none.
    QCOMPARE(received().last(), getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")));
}

void TestMimicEnetsPeer::interfaceAfterStartIsFound()
{
    configure();
    startPeer({});
    // With no entries, the start makes no adapter at all.
    QCOMPARE(countLines(QStringLiteral("Added port")), 0);

    // The network comes up later: the next check makes the any-address adapter and the address
    // values after the others.
    peer->setAddressEntries({ownPair()});
    peer->checkInterfaces();
    send("G " + ownMac.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), 1, 30000);
    QCOMPARE(received().first(), getReply(QStringLiteral("127.0.0.5"), QStringLiteral("255.255.0.0")));
}

void TestMimicEnetsPeer::discoverResponses_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QString>("hardwareAddress");
    QTest::addColumn<QString>("ipAddress");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("warning");

    // A null string, meaning that no name, description or warning is expected.
    const QString none;
    // The MAC comes out in lower case. The name's double space becomes single and its trailing
    // space is dropped.
    QTest::newRow("device form") << QByteArray("d 02:4F:52:00:00:31 10.0.0.2\tTarnix  7730-18 \tOrxmimic")
                                 << true << "02:4f:52:00:00:31"
                                 << "10.0.0.2"
                                 << "Tarnix 7730-18"
                                 << "Orxmimic" << none;
    // Dash-separated MACs are kept with their dashes. The MAC and the address may also be split by
    // a tab.
    QTest::newRow("tab form") << QByteArray("d 02-4F-52-00-00-31\t10.0.0.2\tName\tText") << true
                              << "02-4f-52-00-00-31"
                              << "10.0.0.2"
                              << "Name"
                              << "Text" << none;
    // A MAC without separators is accepted. With only one field after the address, the description
    // stays empty.
    QTest::newRow("name only") << QByteArray("d 024F52000031 10.0.0.2\tName") << true << "024f52000031"
                               << "10.0.0.2"
                               << "Name" << none << none;
    // Three fields after the address are still reported, but with no name or description and with
    // a warning.
    QTest::newRow("too many fields")
        << QByteArray("d 02:4f:52:00:00:31 10.0.0.2\tA\tB\tC") << true << "02:4f:52:00:00:31"
        << "10.0.0.2" << none << none
        << "Space separated packet doesn't contain any name or description field "
           "d 02:4f:52:00:00:31 10.0.0.2\tA\tB\tC";
    // An empty field between tabs is skipped rather than shifting the fields that follow.
    QTest::newRow("empty field") << QByteArray("d 02:4f:52:00:00:31\t\t10.0.0.2\tName\tText") << true
                                 << "02:4f:52:00:00:31"
                                 << "10.0.0.2"
                                 << "Name"
                                 << "Text" << none;
    // A device with no address yet is not reported, and this causes no warning.
    QTest::newRow("no address yet") << QByteArray("d 02:4f:52:00:00:31 0.0.0.0\tName\tText") << false << none
                                    << none << none << none << none;
    QTest::newRow("no tab") << QByteArray("dX") << false << none << none << none << none
                            << "Invalid packet format dX";
    QTest::newRow("three words") << QByteArray("d 02:4f:52:00:00:31 10.0.0.2 x\tName") << false << none
                                 << none << none << none
                                 << "Invalid packet format d 02:4f:52:00:00:31 10.0.0.2 x\tName packet "
                                    "format not identified.";
    QTest::newRow("letter beyond F")
        << QByteArray("d 02:00:00:00:00:0G 10.0.0.2\tName\tText") << false << none << none << none << none
        << "Invalid packet format d 02:00:00:00:00:0G 10.0.0.2\tName\tText hardware address invalid "
           "02:00:00:00:00:0G";
    QTest::newRow("five groups") << QByteArray("d 02:00:00:00:00 10.0.0.2\tName\tText") << false << none
                                 << none << none << none
                                 << "Invalid packet format d 02:00:00:00:00 10.0.0.2\tName\tText hardware "
                                    "address invalid 02:00:00:00:00";
    // A get reply given to the discover parser is refused with a warning.
    QTest::newRow("not a discover reply")
        << QByteArray("g 02:4f:52:00:00:31\t") << false << none << none << none << none
        << "Invalid use of this method, invalid packet type.";
}

void TestMimicEnetsPeer::discoverResponses()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, reported);
    QFETCH(QString, warning);

    const std::optional<EnetsInformation> information = EnetsPeerWorker::discoverResponse(datagram);
    // The log was cleared in init, so only the parse of this row can have left a warning.
    QCOMPARE(warnings(), warning.isEmpty() ? QStringList() : QStringList{warning});
    QCOMPARE(information.has_value(), reported);
    if (!reported)
        return;
    // Discover results carry type 0 and get results type 2, as the tests below expect.
    QCOMPARE(information->responseType, 0);
    QTEST(information->hardwareAddress, "hardwareAddress");
    QTEST(information->ipAddress, "ipAddress");
    QTEST(information->name, "name");
    QTEST(information->description, "description");
    QVERIFY(information->additionalValues.isEmpty());
}

void TestMimicEnetsPeer::getResponses_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("hardwareAddress");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("warning");

    QTest::newRow("device reply") << QByteArray("g 02:4F:52:00:00:31\tdhcp=off\nREF=7730-18\n")
                                  << "02:4f:52:00:00:31" << QVariantMap{{"dhcp", "off"}, {"REF", "7730-18"}}
                                  << QString();
    // Leading spaces and carriage returns are dropped. Blank lines, lines without "=", and the
    // "a=b=c" line yield no entry. A later REF replaces an earlier one, and "empty=" keeps an
    // empty value.
    QTest::newRow("odd lines") << QByteArray(
                                      "g 02:4f:52:00:00:31\t  REF=1\r\n\nempty=\nnoequals\na=b=c\nREF=2\n")
                               << "02:4f:52:00:00:31" << QVariantMap{{"REF", "2"}, {"empty", ""}}
                               << QString();
    QTest::newRow("no values") << QByteArray("g 02:4f:52:00:00:31\t") << "02:4f:52:00:00:31" << QVariantMap()
                               << QString();
    QTest::newRow("too short") << QByteArray("g") << QString() << QVariantMap()
                               << "Invalid packet format g hardware address invalid g";
    QTest::newRow("no hardware address")
        << QByteArray("g name=value\nREF=7730-18\n") << QString() << QVariantMap()
        << "Invalid packet format g name=value\nREF=7730-18\n hardware address invalid name=value\nREF=77";
}

void TestMimicEnetsPeer::getResponses()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, hardwareAddress);
    QFETCH(QString, warning);

    const std::optional<EnetsInformation> information = EnetsPeerWorker::getResponse(datagram);
    QCOMPARE(warnings(), warning.isEmpty() ? QStringList() : QStringList{warning});
    // A result is given exactly when no warning is expected.
    QCOMPARE(information.has_value(), warning.isEmpty());
    if (!information)
        return;
    QCOMPARE(information->responseType, 2);
    QCOMPARE(information->hardwareAddress, hardwareAddress);
    QTEST(information->additionalValues, "values");
    // A get reply sets only the MAC and the values. The address and name stay empty.
    QVERIFY(information->ipAddress.isEmpty() && information->name.isEmpty());
}

void TestMimicEnetsPeer::clientRequestsAreSentAsTexts()
{
    // Whatever reaches the request port, the texts of the peer's own requests among them.
    QUdpSocket capture;
    QVERIFY(capture.bind(QHostAddress(QHostAddress::AnyIPv4), ports.first, bindMode));
    QList<QByteArray> requests;
    connect(&capture, &QUdpSocket::readyRead, this, [&] {
        while (capture.hasPendingDatagrams())
            requests.append(capture.receiveDatagram().data());
    });

    // A second adapter whose bind failed sends nothing, also not from a port bound on the fly by
    // its first request.
    const QString lostMac = QStringLiteral("02:4F:52:00:00:33");
    // The second entry's address does not lie on this host, so binding its request socket fails,
    // and it must send nothing.
    startPeer({ownPair(), pair(lostMac, QStringLiteral("192.0.2.7"), 24, loopbackIndex())});
    QCOMPARE(countLines(QStringLiteral("Failed binding request socket 192.0.2.7")), 1);

    const QString mac = ownMac.toLower();
    peer->echo(mac);
    peer->discover();
    peer->get(mac);
    peer->discover();
    // The value's "%1 %2" is sent as it stands, not filled in.
    peer->put(mac, QStringLiteral("name"), QStringLiteral("50%1 %2"));
    // Several values are joined by newlines in key order: addr1, dhcp, mask1.
    peer->put(mac, {{QStringLiteral("mask1"), QStringLiteral("255.255.255.0")},
                    {QStringLiteral("addr1"), QStringLiteral("10.0.0.9")},
                    {QStringLiteral("dhcp"), QStringLiteral("off")}});
    peer->apply(mac, QStringLiteral("dhcp"), QStringLiteral("on"));
    // An empty value is sent as "a=", and the keys are again sorted.
    peer->apply(mac, {{QStringLiteral("b"), QStringLiteral("2")}, {QStringLiteral("a"), QStringLiteral("")}});
    // An empty map still sends an apply, leaving a trailing space after the MAC.
    peer->apply(mac, QMap<QString, QString>());

    const QList<QByteArray> expected{
        "D tester@desk.site",
        "G 02:4f:52:00:00:31",
        "D tester@desk.site",
        "P 02:4f:52:00:00:31 name=50%1 %2",
        "P 02:4f:52:00:00:31 addr1=10.0.0.9\ndhcp=off\nmask1=255.255.255.0",
        "A 02:4f:52:00:00:31 dhcp=on",
        "A 02:4f:52:00:00:31 a=\nb=2",
        "A 02:4f:52:00:00:31 ",
    };
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), expected.size(), 30000);
    QCOMPARE(requests, expected);
    // Each of the two discovers logs one failure for the adapter whose bind failed.
    QCOMPARE(countLines(QStringLiteral("Failed sending discover request on device 1 %1").arg(lostMac)), 2);
    QCOMPARE(countLines(QStringLiteral("Discover request sent on device %1").arg(ownMac)), 2);
    QCOMPARE(countLines(QStringLiteral("Discover request sent on device %1").arg(lostMac)), 0);
}

void TestMimicEnetsPeer::discoverAndGetRoundTrip()
{
    configure();
    startPeer({ownPair()});
    // Asked of the worker, after every call made before.
    QCOMPARE(peer->value(QStringLiteral("REF")), QStringLiteral("7730-18"));
    // An unknown key gives an empty string.
    QCOMPARE(peer->value(QStringLiteral("absent")), QString());

    EnetsPeer asker;
    QSignalSpy discovered(&asker, &EnetsPeer::deviceDiscovered);
    QSignalSpy answered(&asker, &EnetsPeer::getResponseReceived);
    QSignalSpy errors(&asker, &EnetsPeer::error);
    asker.setReplyAddress(loopbackBroadcast);
    asker.setAddressEntries({pair(askerMac, QStringLiteral("127.0.0.6"), 16, loopbackIndex())});
    asker.start(ports.first, ports.second);
    asker.checkInterfaces();

    // Replies of other kinds and empty ones reach the same sockets first: dropped without a word.
    for (const QByteArray& other : {QByteArray(), QByteArray("e x"), QByteArray("p x"), QByteArray("a x"),
                                    QByteArray("X x"), QByteArray("D someone")}) {
        // Sent to the reply port, where the asker's response socket takes them in before the real
        // replies arrive.
        QCOMPARE(client->writeDatagram(other, loopbackBroadcast, ports.second), qint64(other.size()));
    }

    asker.discover();
    QVERIFY(discovered.wait(30000));
    // takeFirst empties the spy, so the size check at the end shows that no second report came.
    auto information = discovered.takeFirst().at(0).value<EnetsInformation>();
    QCOMPARE(information.responseType, 0);
    QCOMPARE(information.hardwareAddress, ownMac.toLower());
    QCOMPARE(information.ipAddress, QStringLiteral("127.0.0.5"));
    QCOMPARE(information.name, QStringLiteral("Tarnix 7730-18 ORX-31"));
    QCOMPARE(information.description, QStringLiteral("Orxmimic"));

    asker.get(information.hardwareAddress);
    QVERIFY(answered.wait(30000));
    information = answered.takeFirst().at(0).value<EnetsInformation>();
    QCOMPARE(information.responseType, 2);
    QCOMPARE(information.hardwareAddress, ownMac.toLower());
    const QVariantMap values{{"dhcp", "off"},         {"devicetype", "21123642"}, {"REF", "7730-18"},
                             {"REF_Name", "Tarnix"},  {"PCB_SN", serial},         {"addr1", "127.0.0.5"},
                             {"mask1", "255.255.0.0"}};
    QCOMPARE(information.additionalValues, values);
    QVERIFY(information.ipAddress.isEmpty() && information.name.isEmpty());

    // One reply each, nothing else reported, no word about the other datagrams.
    QCOMPARE(discovered.size(), 0);
    QCOMPARE(answered.size(), 0);
    QCOMPARE(errors.size(), 0);
    QCOMPARE(warnings(), QStringList());
}

QTEST_GUILESS_MAIN(TestMimicEnetsPeer)
#include "tst_mimicenetspeer.moc"
