/*
 * Tests NetworkHelper against hand-built interface descriptors and real loopback TCP sockets. It
 * covers MAC address validation, picking IPv4 address entries from usable interfaces under name
 * and hardware-address filters, receives with retries, byte limits and time limits, sends,
 * dropping stale input, and SocketShutdown aborting a blocked receive from another thread. The
 * iface and entry helpers build the descriptor rows, so only systemInterfacesSmoke touches the
 * host's adapters. LoopbackPair gives each socket test a connected client and the server's end.
 * ReceiveWaits is checked for waits that timed out, to tell a timeout from an early return.
 */
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <sys/ioctl.h>

#include "eventwait.h"
#include "helpers/networkhelper.h"
#include "helpers/socketshutdown.h"
#include "joiningthread.h"
#include "receivewaits.h"

using Flags = QNetworkInterface::InterfaceFlags;
// These declarations let descriptor lists and StringFilter values be used as test-table columns.
Q_DECLARE_METATYPE(NetworkInterfaceDescriptor)
Q_DECLARE_METATYPE(StringFilter)

namespace {
QNetworkAddressEntry entry(const QString& ip)
{
    QNetworkAddressEntry e;
    e.setIp(QHostAddress(ip));
    // A colon marks an IPv6 address, which gets a /64 prefix. Everything else gets a /24.
    e.setPrefixLength(ip.contains(':') ? 64 : 24);
    return e;
}

NetworkInterfaceDescriptor iface(const QString& name, Flags flags, const QString& mac, const QStringList& ips,
                                 bool valid = true)
{
    NetworkInterfaceDescriptor d;
    d.name = name;
    // The index is the number after the first three characters plus one: eth0 gives 1, eth2 gives
    // 3, lo0 gives 1. A name with a non-numeric tail gives 0 + 1.
    d.index = name.mid(3).toInt() + 1;
    d.valid = valid;
    d.flags = flags;
    d.hardwareAddress = mac;
    for (const QString& ip : ips)
        d.addressEntries.append(entry(ip));
    return d;
}

// Each selection row that expects nothing drops one of these flags or breaks another condition.
const Flags usable = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;

// A connected client and the server's end of it, on loopback.
struct LoopbackPair
{
    QTcpServer server;
    QTcpSocket client;
    // nextPendingConnection returns a socket parented to the server, so it is destroyed together
    // with the pair.
    QTcpSocket* peer = nullptr;

    // Listens on a free localhost port, connects, and waits on both ends. It returns false on any
    // failure, so a test's QVERIFY stops before it can use a null peer.
    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(eventTimeoutMs) || !server.waitForNewConnection(eventTimeoutMs))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
};
} // namespace

class TestNetworkHelper : public QObject
{
    Q_OBJECT
private slots:
    void isValidMacAddress_data();
    void isValidMacAddress();
    void interfaceSelection_data();
    void interfaceSelection();
    void hardwareAddressFilter();
    void systemInterfacesSmoke();
    void receivePacketData();
    void receivePacketFailures_data();
    void receivePacketFailures();
    void receiveWaitIsNotRestartedBySignals();
    void receiveTakesBoundedBytes();
    void sendPacket();
    void discardPendingData();
    void toUInt32();
    void shutdownFromAnotherThread();
};

void TestNetworkHelper::isValidMacAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The valid forms are six two-digit hex groups, all joined by colons, all by hyphens, or with
    // no separator at all, in either case. The other rows probe counts, separator mixes, stray
    // separators and trailing text.
    QTest::newRow("colons") << "00:1A:2b:3C:4d:5E" << true;
    QTest::newRow("hyphens") << "00-1A-2B-3C-4D-5E" << true;
    QTest::newRow("no separators") << "001A2B3C4D5E" << true;
    QTest::newRow("five groups") << "00:1A:2B:3C:4D" << false;
    QTest::newRow("seven groups") << "00:1A:2B:3C:4D:5E:6F" << false;
    QTest::newRow("dots") << "00.1A.2B.3C.4D.5E" << false;
    QTest::newRow("letter beyond f") << "00:1A:2B:3C:4D:5G" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("trailing text") << "00:1A:2B:3C:4D:5E x" << false;
    QTest::newRow("lower case") << "aa:bb:cc:dd:ee:ff" << true;
    QTest::newRow("twelve groups of two") << "123412341234123412341234" << false;
    QTest::newRow("seven groups without separators") << "00112233445566" << false;
    QTest::newRow("thirteen digits") << "0011223344556" << false;
    QTest::newRow("eleven digits") << "00112233445" << false;
    QTest::newRow("colon after the last group") << "00:11:22:33:44:55:" << false;
    QTest::newRow("hyphen after the last group") << "00-11-22-33-44-55-" << false;
    QTest::newRow("runs of hyphens") << "aa--------bb--cc--dd--ee--ff" << false;
    QTest::newRow("double colon") << "aa::bb:cc:dd:ee:ff" << false;
    QTest::newRow("mixed separators") << "00:11-22:33:44:55" << false;
    QTest::newRow("separators on some groups") << "00:1122:33:44:55" << false;
    QTest::newRow("one-character group") << "0:11:22:33:44:555" << false;
    QTest::newRow("leading separator") << ":00:11:22:33:44:55" << false;
}

void TestNetworkHelper::isValidMacAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(NetworkHelper::isValidMacAddress(text), valid);
}

void TestNetworkHelper::interfaceSelection_data()
{
    QTest::addColumn<QList<NetworkInterfaceDescriptor>>("interfaces");
    QTest::addColumn<StringFilter>("filter");
    QTest::addColumn<QStringList>("expected"); // "name ip index" per address entry

    const QString mac = "00:11:22:33:44:55";
    // The fe80::1 entry is dropped, and the two IPv4 entries keep their order.
    QTest::newRow("usable interface, IPv4 entries only")
        << QList<NetworkInterfaceDescriptor>{iface("eth0", usable, mac, {"10.0.0.2", "fe80::1", "10.0.1.2"})}
        << StringFilter{} << QStringList{"eth0 10.0.0.2 1", "eth0 10.0.1.2 1"};
    // The filter is keyed by interface name. A name missing from it is enabled, false switches it
    // off, and true keeps it on.
    QTest::newRow("absent from filter is enabled, false switches off")
        << QList<NetworkInterfaceDescriptor>{iface("eth0", usable, mac, {"10.0.0.2"}),
                                             iface("eth1", usable, mac, {"10.0.1.2"}),
                                             iface("eth2", usable, mac, {"10.0.2.2"})}
        << StringFilter{{"eth1", false}, {"eth2", true}} << QStringList{"eth0 10.0.0.2 1", "eth2 10.0.2.2 3"};
    // The interface is up but not running, which is enough to exclude it.
    QTest::newRow("not running") << QList<NetworkInterfaceDescriptor>{iface(
                                        "eth0", QNetworkInterface::IsUp | QNetworkInterface::CanBroadcast,
                                        mac, {"10.0.0.2"})}
                                 << StringFilter{} << QStringList{};
    // A loopback interface lacks CanBroadcast, so it is excluded.
    QTest::newRow("no broadcast (loopback)")
        << QList<NetworkInterfaceDescriptor>{iface(
               "lo0", QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::IsLoopBack,
               mac, {"127.0.0.1"})}
        << StringFilter{} << QStringList{};
    // An interface with an empty hardware address is excluded even when all its flags allow it.
    QTest::newRow("no hardware address")
        << QList<NetworkInterfaceDescriptor>{iface("tun0", usable, "", {"10.8.0.2"})} << StringFilter{}
        << QStringList{};
    QTest::newRow("IPv6 only") << QList<NetworkInterfaceDescriptor>{iface("eth0", usable, mac, {"fe80::1"})}
                               << StringFilter{} << QStringList{};
    QTest::newRow("invalid") << QList<NetworkInterfaceDescriptor>{iface("eth0", usable, mac, {"10.0.0.2"},
                                                                        false)}
                             << StringFilter{} << QStringList{};
}

void TestNetworkHelper::interfaceSelection()
{
    QFETCH(QList<NetworkInterfaceDescriptor>, interfaces);
    QFETCH(StringFilter, filter);
    QFETCH(QStringList, expected);
    QStringList got;
    // Each result carries the interface name, its index, its hardware address, and one address
    // entry, which are flattened into the row format.
    const auto entries = NetworkHelper::addressEntries(interfaces, filter);
    for (const InterfaceAddressEntry& e : entries) {
        QCOMPARE(e.hardwareAddress, QStringLiteral("00:11:22:33:44:55"));
        got << QStringLiteral("%1 %2 %3").arg(e.interfaceName, e.entry.ip().toString()).arg(e.interfaceIndex);
    }
    QCOMPARE(got, expected);
}

void TestNetworkHelper::hardwareAddressFilter()
{
    const QList<NetworkInterfaceDescriptor> all{iface("eth0", usable, "00:00:00:00:00:01", {"10.0.0.2"}),
                                                iface("eth1", usable, "00:00:00:00:00:02", {"10.0.1.2"})};
    // The middle filter is keyed by hardware address. Switching off eth0's MAC leaves only eth1,
    // while the last filter is empty.
    const auto entries = NetworkHelper::filteredAddressEntries(
        all, StringFilter{{"00:00:00:00:00:01", false}}, StringFilter{});
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().interfaceName, QStringLiteral("eth1"));
}

void TestNetworkHelper::systemInterfacesSmoke()
{
    // Runs on the host's real interfaces: every chosen entry must be IPv4 and must belong to an
    // interface that networkInterfaces returns. A host with none passes vacuously.
    const auto usableInterfaces = NetworkHelper::networkInterfaces({});
    const auto entries = NetworkHelper::addressEntries(StringFilter{});
    for (const InterfaceAddressEntry& e : entries) {
        QCOMPARE(e.entry.ip().protocol(), QAbstractSocket::IPv4Protocol);
        QVERIFY(std::any_of(usableInterfaces.begin(), usableInterfaces.end(),
                            [&](const QNetworkInterface& i) { return i.index() == e.interfaceIndex; }));
    }
}

void TestNetworkHelper::receivePacketData()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    // The length is given because the literal starts with a NUL byte, and a bare const char* write
    // would stop there.
    pair.peer->write("\x00\x01\x02", 3);
    QVERIFY(pair.peer->waitForBytesWritten(eventTimeoutMs));
    bool error = true;
    QCOMPARE(NetworkHelper::receivePacket(&pair.client, &error, 5), QByteArray("\x00\x01\x02", 3));
    QCOMPARE(error, false);

    // Bytes already buffered are returned without another wait.
    pair.peer->write("abc");
    QVERIFY(pair.peer->waitForBytesWritten(eventTimeoutMs));
    // waitForReadyRead already moves the bytes into the socket's buffer. The receive then passes
    // with a null error pointer and no retries.
    QVERIFY(pair.client.waitForReadyRead(eventTimeoutMs));
    ReceiveWaits waits;
    QCOMPARE(NetworkHelper::receivePacket(&pair.client, nullptr, 0), QByteArray("abc"));
    QCOMPARE(waits.timedOut(), QList<qint64>());
}

void TestNetworkHelper::receivePacketFailures_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("minMs");
    QTest::newRow("null socket") << "null" << 5 << 0;
    QTest::newRow("closed socket") << "closed" << 5 << 0;
    QTest::newRow("peer closed") << "peer closed" << 5 << 0;
    // With one retry against a silent peer, the receive must last at least two waits of
    // ioTimeoutMs each, less 200 ms of slack.
    QTest::newRow("silent peer, one retry") << "silent" << 1 << 2 * NetworkHelper::ioTimeoutMs - 200;
}

void TestNetworkHelper::receivePacketFailures()
{
    QFETCH(QString, situation);
    QFETCH(int, retries);
    QFETCH(int, minMs);
    LoopbackPair pair;
    // In the closed case the client never connects and stays in its initial state.
    QAbstractSocket* socket = &pair.client;
    if (situation == "null") {
        socket = nullptr;
    } else if (situation != "closed") {
        QVERIFY(pair.open());
        if (situation == "peer closed") {
            // The peer closes before the receive, so the client sees the connection end instead of
            // waiting.
            pair.peer->close();
        }
    }
    ReceiveWaits waits;
    QElapsedTimer timer;
    timer.start();
    // error starts false, so the comparison below proves the receive set it.
    bool error = false;
    QCOMPARE(NetworkHelper::receivePacket(socket, &error, retries), QByteArray());
    QCOMPARE(error, true);
    QVERIFY(timer.elapsed() >= minMs);
    // Without a peer to wait for, no wait runs out.
    if (minMs == 0)
        QCOMPARE(waits.timedOut(), QList<qint64>());
}

void TestNetworkHelper::receiveWaitIsNotRestartedBySignals()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    // The handler does nothing and sa_flags stays zero, so SA_RESTART is not set. A blocking call
    // hit by the signal returns with EINTR instead of resuming.
    struct sigaction action = {};
    action.sa_handler = [](int) {
    };
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    // The previous disposition is saved here and restored once the signaller has joined.
    QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);

    // Signals every 300 ms interrupt the wait on a silent peer, for 9 s unless told to stop.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    constexpr int signalCount = 30;
    std::thread signaller([&] {
        // The stop flag is checked each round, so the thread ends soon after the receive returns.
        for (int i = 0; i < signalCount && !stop; ++i) {
            QThread::msleep(300);
            pthread_kill(waiter, SIGUSR1);
            ++sent;
        }
    });
    bool error = false;
    // The receive has a 1000 ms budget, so about three signals arrive before it should give up.
    const QByteArray received = NetworkHelper::receivePacketWithin(&pair.client, &error, 1000);
    // The count is read before stop is set, so it reflects only the signals sent while the receive
    // ran.
    const int sentBeforeReturn = sent;
    stop = true;
    signaller.join();
    sigaction(SIGUSR1, &previous, nullptr);
    QVERIFY(received.isEmpty());
    QVERIFY(error);
    // The wait ended by its own time, not once the signals stopped.
    QVERIFY2(sentBeforeReturn < signalCount, qPrintable(QString::number(sentBeforeReturn)));
}

void TestNetworkHelper::receiveTakesBoundedBytes()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    // 100 KiB is sent so a single receive cannot take it all if maxReceiveBytes is smaller.
    const QByteArray sent(100 * 1024, 'x');
    pair.peer->write(sent);
    while (pair.peer->bytesToWrite() > 0)
        QVERIFY(pair.peer->waitForBytesWritten(eventTimeoutMs));
    // Everything has arrived before the first receive (no event loop meanwhile: the client's
    // notifier would take it into the socket's own buffer).
    const int fd = int(pair.client.socketDescriptor());
    int available = 0;
    const QDeadlineTimer deadline(eventTimeoutMs);
    while (available < sent.size() && !deadline.hasExpired()) {
        QThread::msleep(10);
        // FIONREAD asks the kernel how many unread bytes the descriptor holds. Polling it every 10
        // ms waits for all 100 KiB, or gives up at the deadline.
        QCOMPARE(::ioctl(fd, FIONREAD, &available), 0);
    }
    QCOMPARE(available, sent.size());
    QByteArray received;
    while (received.size() < sent.size()) {
        bool error = true;
        // Each call without retries returns what is ready, never more than maxReceiveBytes. The
        // parts must join up to exactly what was sent.
        const QByteArray part = NetworkHelper::receivePacket(&pair.client, &error, 0);
        QVERIFY(!error);
        QVERIFY2(part.size() <= NetworkHelper::maxReceiveBytes, qPrintable(QString::number(part.size())));
        received += part;
    }
    QCOMPARE(received, sent);
}

void TestNetworkHelper::sendPacket()
{
    bool error = false;
    // Both a null socket and an unopened socket must set the error flag.
    NetworkHelper::sendPacket(nullptr, "x", &error);
    QCOMPARE(error, true);

    QTcpSocket unopened;
    NetworkHelper::sendPacket(&unopened, "x", &error);
    QCOMPARE(error, true);

    LoopbackPair pair;
    QVERIFY(pair.open());
    NetworkHelper::sendPacket(&pair.client, "request", &error);
    QCOMPARE(error, false);
    QVERIFY(pair.peer->waitForReadyRead(eventTimeoutMs));
    QCOMPARE(pair.peer->readAll(), QByteArray("request"));

    // A connection the peer closed is no place to write to, though the socket stays open.
    pair.peer->close();
    // QTRY_COMPARE runs the event loop until the client notices that the peer has gone.
    QTRY_COMPARE(pair.client.state(), QAbstractSocket::UnconnectedState);
    error = false;
    NetworkHelper::sendPacket(&pair.client, "lost", &error);
    QCOMPARE(error, true);
}

void TestNetworkHelper::discardPendingData()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    // A null socket is passed first and must simply return.
    NetworkHelper::discardPendingData(nullptr);
    pair.peer->write("stale");
    QVERIFY(pair.peer->waitForBytesWritten(eventTimeoutMs));
    QVERIFY(pair.client.waitForReadyRead(eventTimeoutMs));
    // The bytes already read into the client's buffer are drained, so nothing stale is left for
    // the next receive.
    NetworkHelper::discardPendingData(&pair.client);
    QCOMPARE(pair.client.bytesAvailable(), qint64(0));
}

void TestNetworkHelper::toUInt32()
{
    // The second argument is the high word: 2 × 65536 + 1 = 131073.
    QCOMPARE(NetworkHelper::toUInt32(1, 2), quint32(131073));
    QCOMPARE(NetworkHelper::toUInt32(0xFFFF, 0xFFFF), quint32(0xFFFFFFFF));
}

void TestNetworkHelper::shutdownFromAnotherThread()
{
    LoopbackPair pair;
    QVERIFY(pair.open());
    // Once armed on the client, the socket can be aborted from another thread.
    SocketShutdown shutdown;
    shutdown.arm(&pair.client);
    QVERIFY(!shutdown.isAborted());

    // A receive waiting on a silent peer returns at once when another thread aborts the socket.
    JoiningThread aborter([&shutdown] {
        // The 200 ms delay makes the abort land while the receive is blocked on the silent peer.
        QThread::msleep(200);
        shutdown.abort();
    });
    ReceiveWaits waits;
    bool error = false;
    // Five retries against a silent peer would take far longer than 200 ms if the abort did not
    // end the receive.
    const QByteArray received = NetworkHelper::receivePacket(&pair.client, &error, 5);
    aborter.join();
    QCOMPARE(received, QByteArray());
    QVERIFY(error);
    // Ended by the abort: the receive's own clock had time left.
    QVERIFY2(!waits.ranOut(), qPrintable(QString::number(waits.timedOut().size())));
    QVERIFY(shutdown.isAborted());

    // Disarmed, an abort only raises the flag: the descriptor may belong to someone else by then.
    shutdown.reset();
    shutdown.disarm();
    LoopbackPair other;
    QVERIFY(other.open());
    shutdown.abort();
    QVERIFY(shutdown.isAborted());
    // After disarm, the abort must leave this unrelated socket working: it still receives what its
    // peer writes.
    other.peer->write("still open");
    QVERIFY(other.peer->waitForBytesWritten(eventTimeoutMs));
    QCOMPARE(NetworkHelper::receivePacket(&other.client, &error, 0), QByteArray("still open"));
}

QTEST_GUILESS_MAIN(TestNetworkHelper)
#include "tst_networkhelper.moc"
