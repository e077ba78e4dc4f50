/*
 * Runs EnetsPeer against a FakeEnetsDevice in the same process, with a fresh device on a fresh
 * pair of free ports and a fresh peer for each test, and with both sides told to use the loopback
 * broadcast address. Tests check results by reading what the device received, by spying on the
 * peer's connected and connectionFailed signals, and by counting log lines. Those lines come from
 * a message handler installed once for the whole run. The helpers wrap the common order of steps:
 * give the peer its interfaces, start it, and wait for the check to end before sending anything.
 */
#include <QtTest>

#include <QMutex>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "eventwait.h"
#include "enets/enetsinformation.h"
#include "enets/enetspeer.h"
#include "fakeenetsdevice.h"
#include "loopbackdiscovery.h"
#include "helpers/systemhelper.h"

// Loopback only: every interface the peer sees is injected and lies on lo, and every datagram
// goes to 127.255.255.255.
namespace {
// Written in upper case on purpose: tests compare what the peer reports and what the device
// receives with deviceMac.toLower(), so they pass only if the peer lower-cases addresses.
const QString deviceMac = QStringLiteral("02:4F:52:00:00:17");
// These keys are passed to LoopbackDiscovery::interface and used again with setNetworkAddressState
// and in the "Removed interface" log text, so they must stay distinct from each other.
const QString firstKey = QStringLiteral("02:00:00:00:00:01");
const QString secondKey = QStringLiteral("02:00:00:00:00:02");
// The device replies to this address and the peer broadcasts to it, so both sides meet on lo.
const QHostAddress loopbackBroadcast = LoopbackDiscovery::broadcastAddress();

// Guards logLines, because Qt may call the message handler from any thread that logs.
QMutex logLock;
QStringList logLines;
// Holds whatever handler was installed before initTestCase, so captured messages still reach the
// test output.
QtMessageHandler previousHandler = nullptr;

// Stores only messages of the orxlink.enets category. Every message is then passed to the previous
// handler, so nothing is hidden from the test log.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "orxlink.enets") == 0) {
        QMutexLocker locker(&logLock);
        logLines.append(message);
    }
    previousHandler(type, context, message);
}

// Counts captured lines that contain part anywhere, and counts each line at most once. Counts
// cover only the current test because init clears logLines. For example, in
// badAnswersAreDroppedAndLoggedEscaped, "Invalid packet format" matches 2 lines.
int countLines(const QString& part)
{
    QMutexLocker locker(&logLock);
    int n = 0;
    for (const QString& line : qAsConst(logLines))
        n += line.contains(part) ? 1 : 0;
    return n;
}

} // namespace

class TestEnetsPeer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void discoverAndGet();
    void putAndApplyAreByteExact_data();
    void putAndApplyAreByteExact();
    void unsafeRequestsAreNotSent();
    void secondStartIsRefused();
    void everyInterfaceSends();
    void addressChangeRebinds();
    void twoAddressesEndOnTheLast();
    void badAnswersAreDroppedAndLoggedEscaped();
    void getAnswersTakenOnlyWhenAsked();
    void switchedOffInterfaceGoesAtNextCheck();
    void listeningSurvivesTheFirstInterface();
    void failedRebindIsRetried();
    void noUsableInterface();
    void interfaceFilterRestarts();

private:
    // Starts the peer on the given interfaces and waits for its first check.
    void startPeer(const QList<NetworkInterfaceDescriptor>& interfaces);
    // Runs an interface check and waits until it has finished.
    void checkNow();
    // Sends one discover request and waits until the device has seen the expected number.
    void discoverAndWait(int expectedRequests);

    // These pointers are created in init and deleted and reset to null in cleanup, so every test
    // function starts with a new peer, device and spy.
    EnetsPeer* peer = nullptr;
    FakeEnetsDevice* device = nullptr;
    // Counts connected emissions, which here means successful interface checks. startPeer expects
    // the first one, and interfaceFilterRestarts expects a second.
    QSignalSpy* checks = nullptr;
    // Both values go to the device and to the peer. The peer receives answers on second:
    // badAnswersAreDroppedAndLoggedEscaped writes its hand-made answers there.
    QPair<quint16, quint16> ports;
};

void TestEnetsPeer::initTestCase()
{
    previousHandler = qInstallMessageHandler(captureMessage);
    // Debug output of the category is off by default, so without this rule the debug lines that
    // tests count, such as the bind and rebind ones, would never reach captureMessage.
    QLoggingCategory::setFilterRules(QStringLiteral("orxlink.enets.debug=true"));
}

void TestEnetsPeer::init()
{
    {
        QMutexLocker locker(&logLock);
        logLines.clear();
    }
    // New ports for each test keep a socket left over from a previous test from receiving this
    // test's datagrams.
    ports = LoopbackDiscovery::freePorts();
    device = new FakeEnetsDevice;
    device->setHardwareAddress(deviceMac);
    device->setReplyAddress(loopbackBroadcast);
    // If the device cannot bind, the test fails here before the peer exists, and cleanup still
    // runs.
    QVERIFY(device->start(ports.first, ports.second));
    peer = new EnetsPeer;
    peer->setBroadcastAddress(loopbackBroadcast);
    // The spy is attached before any start, so the first check's connected signal cannot be
    // missed.
    checks = new QSignalSpy(peer, &EnetsPeer::connected);
}

void TestEnetsPeer::cleanup()
{
    delete checks;
    delete peer;
    delete device;
    checks = nullptr;
    peer = nullptr;
    device = nullptr;
}

void TestEnetsPeer::startPeer(const QList<NetworkInterfaceDescriptor>& interfaces)
{
    peer->setInterfaceList(interfaces);
    peer->start(ports.first, ports.second);
    // Waits for a count of exactly 1, so callers must not have started the peer before.
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 1, eventTimeoutMs);
}

void TestEnetsPeer::checkNow()
{
    // A check ends in either connected or connectionFailed. Summing both, compared with the sum
    // before the call, makes the wait end whichever one the check emits.
    QSignalSpy failed(peer, &EnetsPeer::connectionFailed);
    const int before = checks->count() + failed.count();
    peer->checkInterfaces();
    QTRY_VERIFY_WITH_TIMEOUT(checks->count() + failed.count() > before, eventTimeoutMs);
}

void TestEnetsPeer::discoverAndWait(int expectedRequests)
{
    // Clearing first makes the count cover this discover only. Each interface that sends adds one
    // request, so expectedRequests is the number of sending interfaces.
    device->clearRequests();
    peer->discover();
    QTRY_COMPARE_WITH_TIMEOUT(device->requests().size(), expectedRequests, eventTimeoutMs);
}

void TestEnetsPeer::discoverAndGet()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});

    QSignalSpy discovered(peer, &EnetsPeer::deviceDiscovered);
    peer->discover();
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 1, eventTimeoutMs);
    // A discover request is the letter D followed by the local user identity, and it carries no
    // hardware address.
    QCOMPARE(device->requests(), QList<QByteArray>{"D " + SystemHelper::userIdentity().toUtf8()});
    const auto found = discovered.at(0).at(0).value<EnetsInformation>();
    QCOMPARE(found.hardwareAddress, deviceMac.toLower());
    // A discover answer fills in only the hardware address. The address, serial number and extra
    // values arrive with a get.
    QVERIFY(found.ipAddress.isEmpty() && found.sn.isEmpty() && found.additionalValues.isEmpty());

    QSignalSpy got(peer, &EnetsPeer::getResponseReceived);
    peer->get(found.hardwareAddress);
    QTRY_COMPARE_WITH_TIMEOUT(got.count(), 1, eventTimeoutMs);
    QCOMPARE(device->requests().last(), QByteArray("G 02:4f:52:00:00:17"));
    const auto info = got.at(0).at(0).value<EnetsInformation>();
    QCOMPARE(info.hardwareAddress, deviceMac.toLower());
    QCOMPARE(info.ipAddress, QStringLiteral("127.0.0.1"));
    QCOMPARE(info.name, QStringLiteral("Tarnix"));
    QCOMPARE(info.ref, QStringLiteral("7730-18"));
    QCOMPARE(info.sn, QStringLiteral("ORX00017"));
    QCOMPARE(info.additionalValues.size(), device->values().size());

    // A get for another device is not answered.
    peer->get(QStringLiteral("02:4f:52:00:00:99"));
    // Three requests so far: the discover, the first get, and this get for an unknown address. The
    // wait of 200 ms gives a wrong answer time to arrive before the count is checked.
    QTRY_COMPARE_WITH_TIMEOUT(device->requests().size(), 3, eventTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(got.count(), 1);
}

void TestEnetsPeer::putAndApplyAreByteExact_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<StringMap>("properties");
    QTest::addColumn<QByteArray>("expected");

    // The keys go in as mask1, addr1, location, but the expected payload lists them as addr1,
    // location, mask1. So the payload follows key order, not insertion order, and puts a newline
    // between pairs.
    StringMap settings;
    settings.insert(QStringLiteral("mask1"), QStringLiteral("255.0.0.0"));
    settings.insert(QStringLiteral("addr1"), QStringLiteral("10.0.0.5"));
    settings.insert(QStringLiteral("location"), QStringLiteral("K\u00fcche 2"));
    // The literal is split after \xbc because a hex escape takes every hex digit that follows it.
    // Written as one piece, "\xbcche" would swallow the "c" and "e".
    QTest::newRow("put one") << "put" << StringMap{{"dhcp", "on"}}
                             << QByteArray("P 02:4f:52:00:00:17 dhcp=on");
    QTest::newRow("put several") << "put" << settings
                                 << QByteArray("P 02:4f:52:00:00:17 addr1=10.0.0.5\nlocation=K\xc3\xbc"
                                               "che 2\n"
                                               "mask1=255.0.0.0");
    // An empty value still sends its key with a bare "=".
    QTest::newRow("apply one") << "apply" << StringMap{{"gateway", ""}}
                               << QByteArray("A 02:4f:52:00:00:17 gateway=");
    QTest::newRow("apply several") << "apply" << settings
                                   << QByteArray("A 02:4f:52:00:00:17 addr1=10.0.0.5\nlocation=K\xc3\xbc"
                                                 "che 2\n"
                                                 "mask1=255.0.0.0");
}

void TestEnetsPeer::putAndApplyAreByteExact()
{
    QFETCH(QString, kind);
    QFETCH(StringMap, properties);
    QFETCH(QByteArray, expected);

    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    const QString mac = deviceMac.toLower();
    // A one-entry map uses the overload that takes one key and one value, while larger maps use
    // the map overload, so the data rows cover both overloads of put and apply.
    const bool single = properties.size() == 1;
    const QString key = properties.firstKey();
    if (kind == QLatin1String("put"))
        single ? peer->put(mac, key, properties.first()) : peer->put(mac, properties);
    else
        single ? peer->apply(mac, key, properties.first()) : peer->apply(mac, properties);

    const char letter = kind == QLatin1String("put") ? 'P' : 'A';
    // requests(letter) keeps only requests of one kind, so the wait ignores any other traffic.
    QTRY_COMPARE_WITH_TIMEOUT(device->requests(letter).size(), 1, eventTimeoutMs);
    QCOMPARE(device->requests(letter).first(), expected);
    // Settings requests get no answer and change nothing on the device.
    QCOMPARE(device->values().size(), 7);
}

void TestEnetsPeer::unsafeRequestsAreNotSent()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    const QString mac = deviceMac.toLower();
    // Four refused requests: a newline inside a single value, a newline inside one value of a map,
    // a space after the address, and a newline after the address. Each is logged once as "Refused
    // request for", which gives the count of 4 checked below.
    peer->apply(mac, QStringLiteral("location"), QStringLiteral("Hall\naddr1=10.0.0.9"));
    peer->apply(mac, StringMap{{"location", "Hall\ndhcp=on"}, {"mask1", "255.0.0.0"}});
    peer->put(mac + QStringLiteral(" addr1=10.0.0.9"), QStringLiteral("location"), QStringLiteral("Hall"));
    peer->get(mac + QStringLiteral("\naddr1=10.0.0.9"));
    peer->put(mac, QStringLiteral("location"), QStringLiteral("Hall"));

    // Requests go out in order: once the last one arrived, the refused ones would have too.
    QTRY_COMPARE_WITH_TIMEOUT(device->requests().size(), 1, eventTimeoutMs);
    QCOMPARE(device->requests().first(), QByteArray("P 02:4f:52:00:00:17 location=Hall"));
    QCOMPARE(countLines(QStringLiteral("Refused request for")), 4);
}

void TestEnetsPeer::secondStartIsRefused()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    // The second start only logs a warning. The later discover still yields exactly one request,
    // so the running peer is not disturbed.
    peer->start(ports.first, ports.second);
    QTRY_COMPARE_WITH_TIMEOUT(countLines(QStringLiteral("EnetsPeer seems to be running already.")), 1,
                              eventTimeoutMs);
    discoverAndWait(1);
}

void TestEnetsPeer::everyInterfaceSends()
{
    // The first interface gets the socket on the unspecified address, the second its own.
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});
    QSignalSpy discovered(peer, &EnetsPeer::deviceDiscovered);
    discoverAndWait(2);
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 2, eventTimeoutMs);
    QCOMPARE(countLines(QStringLiteral("Bound request socket 0.0.0.0 ")), 1);
    QCOMPARE(countLines(QStringLiteral("Bound request socket 127.0.0.2 ")), 1);
}

void TestEnetsPeer::addressChangeRebinds()
{
    const auto first =
        LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")});
    startPeer({first, LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey,
                                                   {QStringLiteral("127.0.0.2")})});

    // The interface on the unspecified address keeps its binding when its address changes.
    peer->setInterfaceList(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.4")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.3")})});
    checkNow();
    // Only test1, which is bound to its own address, rebinds. test0 moves from .1 to .4 with no
    // rebind line.
    QCOMPARE(countLines(QStringLiteral("rebind because of ip change from 127.0.0.2 to 127.0.0.3")), 1);
    QCOMPARE(countLines(QStringLiteral("rebind because of ip change from 0.0.0.0")), 0);
    // Both interfaces still send after the rebind.
    discoverAndWait(2);
}

void TestEnetsPeer::twoAddressesEndOnTheLast()
{
    startPeer({LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
               LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey,
                                            {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")})});
    // At start the peer already logs a move from .2 to .3, so it ends bound to the last address in
    // the list.
    QCOMPARE(countLines(QStringLiteral("rebind because of ip change from 127.0.0.2 to 127.0.0.3")), 1);
    checkNow();
    // Each later check swings back through the first address and on to the last again, so one
    // check adds one line for each direction.
    QCOMPARE(countLines(QStringLiteral("rebind because of ip change from 127.0.0.3 to 127.0.0.2")), 1);
    QCOMPARE(countLines(QStringLiteral("rebind because of ip change from 127.0.0.2 to 127.0.0.3")), 2);
    discoverAndWait(2);
}

void TestEnetsPeer::badAnswersAreDroppedAndLoggedEscaped()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    QSignalSpy discovered(peer, &EnetsPeer::deviceDiscovered);
    QSignalSpy got(peer, &EnetsPeer::getResponseReceived);

    QUdpSocket sender;
    // Five datagrams that must raise no signal. Only the first two are logged as "Invalid packet
    // format", as the count of 2 below shows.
    const QList<QByteArray> bad{"d 02:4F:52:00:00:17 0.0.0.0\tName\tPlace", "d bad\x1b[2J\t10.0.0.5",
                                "g 02:4f", "x 02:4F:52:00:00:17 10.0.0.5\tName\tPlace",
                                "D 02:4F:52:00:00:17 10.0.0.5"};
    for (const QByteArray& datagram : bad)
        sender.writeDatagram(datagram, loopbackBroadcast, ports.second);
    const QByteArray good = FakeEnetsDevice::discoverAnswer(deviceMac, QStringLiteral("127.0.0.1"),
                                                            QStringLiteral("Name"), QStringLiteral("Place"));
    // The valid answer is sent last, so once it is discovered the bad datagrams before it have
    // been handled as well.
    sender.writeDatagram(good, loopbackBroadcast, ports.second);

    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 1, eventTimeoutMs);
    QCOMPARE(got.count(), 0);
    QCOMPARE(countLines(QStringLiteral("Invalid packet format")), 2);
    QCOMPARE(
        countLines(QStringLiteral("Invalid packet format d bad\\x1b[2J\\t10.0.0.5 hardware address invalid")),
        1);
    QCOMPARE(countLines(QStringLiteral("\x1b")), 0);
}

void TestEnetsPeer::getAnswersTakenOnlyWhenAsked()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    QSignalSpy got(peer, &EnetsPeer::getResponseReceived);
    // Builds a get answer with the given address and serial number. The serial numbers S1 to S4
    // only tell the four answers apart.
    const auto answer = [](const QString& mac, const QString& sn, const QString& address) {
        return FakeEnetsDevice::getAnswer(mac, {{QStringLiteral("REF"), QStringLiteral("7730-18")},
                                                {QStringLiteral("REF_Name"), QStringLiteral("Tarnix")},
                                                {QStringLiteral("DEV_SN"), sn},
                                                {QStringLiteral("addr1"), address}});
    };

    // Asked, but the answer's address is no device's: refused with a warning.
    const QString asked = QStringLiteral("02:4F:52:00:00:18");
    peer->get(asked);
    QTRY_VERIFY_WITH_TIMEOUT(device->requests().contains("G " + asked.toUtf8()), eventTimeoutMs);
    QUdpSocket sender;
    // Expected results: 99 and 98 were never asked for, so both are logged as "Dropped get answer
    // nobody asked for". The two answers for the asked address fail the address check: not-an-ip
    // and the multicast 224.0.0.1. That gives 2 and 2 in the counts below.
    for (const QByteArray& datagram :
         {answer(QStringLiteral("02:4f:52:00:00:99"), QStringLiteral("S1"), QStringLiteral("127.0.0.9")),
          answer(QStringLiteral("02:4f:52:00:00:98"), QStringLiteral("S2"), QStringLiteral("not-an-ip")),
          answer(asked, QStringLiteral("S3"), QStringLiteral("not-an-ip")),
          answer(asked, QStringLiteral("S4"), QStringLiteral("224.0.0.1"))})
        sender.writeDatagram(datagram, loopbackBroadcast, ports.second);

    // Asked in lower case, answered by the device in upper case: taken.
    peer->get(deviceMac.toLower());
    QTRY_COMPARE_WITH_TIMEOUT(got.count(), 1, eventTimeoutMs);
    QCOMPARE(got.at(0).at(0).value<EnetsInformation>().hardwareAddress, deviceMac.toLower());
    // Waits so that a second, unwanted emission from the answers above would still be counted.
    QTest::qWait(200);
    QCOMPARE(got.count(), 1);
    QCOMPARE(countLines(QStringLiteral("Dropped get answer nobody asked for")), 2);
    QCOMPARE(countLines(QStringLiteral("network address invalid")), 2);
    QCOMPARE(countLines(QStringLiteral("network address invalid not-an-ip")), 1);
}

void TestEnetsPeer::switchedOffInterfaceGoesAtNextCheck()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});
    // Switching the state off takes effect only at the next check, so both interfaces still send
    // right after it.
    peer->setNetworkAddressState(secondKey, false);
    discoverAndWait(2);

    checkNow();
    // The check removes test1, and after that only test0 sends.
    QCOMPARE(countLines(QStringLiteral("Removed interface ") + secondKey), 1);
    discoverAndWait(1);

    // Switching the state back on needs another check before test1 sends again.
    peer->setNetworkAddressState(secondKey, true);
    checkNow();
    discoverAndWait(2);
}

void TestEnetsPeer::listeningSurvivesTheFirstInterface()
{
    // When the interface holding the socket on the unspecified address goes, another takes it
    // over at once: answers sent to a broadcast address still arrive.
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});
    // The list given to the peer no longer has test0, which held the socket on the unspecified
    // address.
    peer->setInterfaceList(
        {LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});
    checkNow();

    QSignalSpy discovered(peer, &EnetsPeer::deviceDiscovered);
    // One request because only test1 is left. The discovered signal shows that the broadcast
    // answer still reached the peer.
    discoverAndWait(1);
    QTRY_COMPARE_WITH_TIMEOUT(discovered.count(), 1, eventTimeoutMs);
}

void TestEnetsPeer::failedRebindIsRetried()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});

    // 192.0.2.1 is not an address of this machine: the re-bind fails, and the device is made anew
    // at every later check instead of staying silent.
    const auto away =
        LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("192.0.2.1")});
    peer->setInterfaceList(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         away});
    checkNow();
    QCOMPARE(countLines(QStringLiteral("Failed binding request socket 192.0.2.1 ")), 1);
    checkNow();
    QCOMPARE(countLines(QStringLiteral("Failed binding request socket 192.0.2.1 ")), 2);
    // Only test0 sends while test1's bind keeps failing.
    discoverAndWait(1);

    peer->setInterfaceList(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")}),
         LoopbackDiscovery::interface(QStringLiteral("test1"), secondKey, {QStringLiteral("127.0.0.2")})});
    checkNow();
    QCOMPARE(countLines(QStringLiteral("Bound request socket 127.0.0.2 ")), 2);
    discoverAndWait(2);
}

void TestEnetsPeer::noUsableInterface()
{
    auto down =
        LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")});
    // The flags leave out IsRunning, so the only interface does not count as usable.
    down.flags = QNetworkInterface::IsUp | QNetworkInterface::CanBroadcast; // not running
    QSignalSpy failed(peer, &EnetsPeer::connectionFailed);
    peer->setInterfaceList({down});
    peer->start(ports.first, ports.second);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, eventTimeoutMs);
    // A start that finds no usable interface emits connectionFailed instead of connected.
    QCOMPARE(checks->count(), 0);

    peer->discover();
    checkNow(); // runs after the discover on the same thread
    // The second failure comes from checkNow. The discover sent before it produced no request.
    QCOMPARE(failed.count(), 2);
    QCOMPARE(device->requests().size(), 0);
}

void TestEnetsPeer::interfaceFilterRestarts()
{
    startPeer(
        {LoopbackDiscovery::interface(QStringLiteral("test0"), firstKey, {QStringLiteral("127.0.0.1")})});
    QSignalSpy failed(peer, &EnetsPeer::connectionFailed);
    // Turning off the only interface makes the peer check again with nothing usable, which gives
    // one connectionFailed and no requests.
    peer->setInterfaceFilter({{QStringLiteral("test0"), false}});
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, eventTimeoutMs);
    peer->discover();
    checkNow();
    QCOMPARE(device->requests().size(), 0);

    peer->setInterfaceFilter({});
    // An empty filter restarts the peer on test0, which gives the second connected overall.
    QTRY_COMPARE_WITH_TIMEOUT(checks->count(), 2, eventTimeoutMs);
    discoverAndWait(1);
}

QTEST_GUILESS_MAIN(TestEnetsPeer)
#include "tst_enetspeer.moc"
