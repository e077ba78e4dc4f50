#include <QtTest>

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include "helpers/networkhelper.h"
#include "other/unifiedstorage.h"

namespace {
// A client socket connected over loopback to its peer on the server's side.
struct LoopbackPair
{
    // QTcpServer makes the accepted socket its child, so peer lives and dies with the pair.
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* peer = nullptr;

    // Returns false if listening, connecting or accepting fails; the blocking waits are needed
    // because no event loop runs, and each allows 30 s.
    bool connect()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(30000) || !server.waitForNewConnection(30000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
};
} // namespace

class TestMimicNetworkHelper : public QObject
{
    Q_OBJECT
private slots:
    // Debug output is switched off for every category, so only the warnings the tests expect
    // appear.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); }
    void addressEntriesComeFromUsableInterfaces();
    void sendPacketDelivers();
    void sendPacketOnAClosedSocketFails();
    void sendPacketTimesOutWhenNothingLeaves();
    void toUInt32_data();
    void toUInt32();
    void receivePacketTakesBufferedBytes();
    void receivePacketWaitsForBytes();
    void receivePacketTimesOut();
    void receivePacketOnAClosedSocketFails();
    void isValidMacAddress_data();
    void isValidMacAddress();
    void isValidIpAddress_data();
    void isValidIpAddress();
    void netmask_data();
    void netmask();
    void proxySettings_data();
    void proxySettings();
    void localAddressesAndHosts_data();
    void localAddressesAndHosts();
    void resolveHost_data();
    void resolveHost();
};

// Each interface from networkInterfaces must not be loopback, must be able to broadcast and must
// have a hardware address; addressEntries must give exactly one entry per IPv4 address of those
// interfaces.
void TestMimicNetworkHelper::addressEntriesComeFromUsableInterfaces()
{
    const QList<QNetworkInterface> interfaces = NetworkHelper::networkInterfaces();
    int ipv4Count = 0;
    for (const QNetworkInterface& i : interfaces) {
        QVERIFY(!(i.flags() & QNetworkInterface::IsLoopBack));
        QVERIFY(i.flags() & QNetworkInterface::CanBroadcast);
        QVERIFY(!i.hardwareAddress().isEmpty());
        for (const QNetworkAddressEntry& e : i.addressEntries())
            ipv4Count += e.ip().protocol() == QAbstractSocket::IPv4Protocol;
    }
    const QList<InterfaceAddressEntry> entries = NetworkHelper::addressEntries();
    QCOMPARE(entries.size(), ipv4Count);
    for (const InterfaceAddressEntry& e : entries) {
        QCOMPARE(e.entry.ip().protocol(), QAbstractSocket::IPv4Protocol);
        const QNetworkInterface owner = QNetworkInterface::interfaceFromIndex(e.interfaceIndex);
        // The hardware address stored in each entry must match the interface found again by its
        // index.
        QCOMPARE(owner.hardwareAddress(), e.hardwareAddress);
    }
    // Only loopback (the test's own network namespace): nothing usable.
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // When every interface is loopback or down, nothing may be listed; on any other machine this
    // last check is skipped.
    if (std::all_of(all.cbegin(), all.cend(), [](const QNetworkInterface& i) {
            return (i.flags() & QNetworkInterface::IsLoopBack) || !(i.flags() & QNetworkInterface::IsUp);
        }))
        QVERIFY(entries.isEmpty());
}

// Eight bytes arrive first; the one-byte call without an error flag brings the peer's total to 9,
// so it sends just the same.
void TestMimicNetworkHelper::sendPacketDelivers()
{
    LoopbackPair pair;
    QVERIFY(pair.connect());
    QTcpSocket& client = pair.client;
    QTcpSocket* peer = pair.peer;

    // Starts true, so the check proves sendPacket clears the flag on success.
    bool error = true;
    NetworkHelper::sendPacket(&client, QByteArray::fromHex("000100000006ff03"), &error);
    QVERIFY(!error);
    QTRY_COMPARE_WITH_TIMEOUT(peer->bytesAvailable(), qint64(8), 30000);
    NetworkHelper::sendPacket(&client, "x"); // no error flag given
    QTRY_COMPARE_WITH_TIMEOUT(peer->bytesAvailable(), qint64(9), 30000);
}

void TestMimicNetworkHelper::sendPacketOnAClosedSocketFails()
{
    // An unconnected socket is refused with a warning and the flag set.
    QTcpSocket socket;
    bool error = false;
    QTest::ignoreMessage(QtWarningMsg, "Socket is not writable.");
    NetworkHelper::sendPacket(&socket, "data", &error);
    QVERIFY(error);
}

void TestMimicNetworkHelper::sendPacketTimesOutWhenNothingLeaves()
{
    LoopbackPair pair;
    QVERIFY(pair.connect());
    QTcpSocket& client = pair.client;
    QTcpSocket* peer = pair.peer;
    // With a one-byte read buffer the peer stops draining its side, so the kernel buffers fill up.
    peer->setReadBufferSize(1);

    // The peer reads nothing: once the socket buffers are full, a write cannot leave.
    const QByteArray block(16 * 1024 * 1024, 'x');
    bool error = false;
    // Up to eight 16 MiB blocks, 128 MiB in all; the loop stops at the first failed send, and at
    // least one must fail.
    for (int i = 0; i < 8 && !error; ++i)
        NetworkHelper::sendPacket(&client, block, &error);
    QVERIFY(error);
}

void TestMimicNetworkHelper::toUInt32_data()
{
    QTest::addColumn<quint16>("low");
    QTest::addColumn<quint16>("high");
    QTest::addColumn<quint32>("expected");
    // The low word fills bits 0 to 15 and the high word bits 16 to 31: low 0 and high 0x40A0 give
    // 0x40A00000.
    QTest::newRow("float 5.0") << quint16(0) << quint16(0x40A0) << quint32(0x40A00000);
    QTest::newRow("both halves") << quint16(0xFFFF) << quint16(0x1234) << quint32(0x1234FFFF);
}

void TestMimicNetworkHelper::toUInt32()
{
    QFETCH(quint16, low);
    QFETCH(quint16, high);
    QFETCH(quint32, expected);
    QCOMPARE(NetworkHelper::toUInt32(low, high), expected);
}

void TestMimicNetworkHelper::receivePacketTakesBufferedBytes()
{
    LoopbackPair pair;
    QVERIFY(pair.connect());
    // The three bytes are already in the client's buffer when receivePacket is called, which must
    // take them and not wait for more.
    pair.peer->write("abc");
    QTRY_COMPARE_WITH_TIMEOUT(pair.client.bytesAvailable(), qint64(3), 30000);
    // Already here: taken at once, without waiting for more.
    bool error = true;
    QCOMPARE(NetworkHelper::receivePacket(&pair.client, &error), QByteArray("abc"));
    QVERIFY(!error);
}

void TestMimicNetworkHelper::receivePacketWaitsForBytes()
{
    LoopbackPair pair;
    QVERIFY(pair.connect());
    pair.peer->write("reply");
    // flush hands the bytes to the system, but the client has not read them yet without an event
    // loop, so bytesAvailable is 0 and receivePacket has to wait.
    QVERIFY(pair.peer->flush());
    QCOMPARE(pair.client.bytesAvailable(), qint64(0));
    bool error = true;
    QCOMPARE(NetworkHelper::receivePacket(&pair.client, &error), QByteArray("reply"));
    QVERIFY(!error);
}

void TestMimicNetworkHelper::receivePacketTimesOut()
{
    LoopbackPair pair;
    QVERIFY(pair.connect());
    bool error = false;
    // With nothing sent, receivePacket logs "Read timeout." at info level, returns empty and sets
    // the flag; QTest fails the test if the message never appears.
    QTest::ignoreMessage(QtInfoMsg, "Read timeout.");
    QCOMPARE(NetworkHelper::receivePacket(&pair.client, &error), QByteArray());
    QVERIFY(error);
}

void TestMimicNetworkHelper::receivePacketOnAClosedSocketFails()
{
    QTcpSocket socket;
    bool error = false;
    // An unconnected socket and a null pointer both give an empty result and the same warning; the
    // null call also shows the flag may be omitted.
    QTest::ignoreMessage(QtWarningMsg, "Socket is not readable.");
    QCOMPARE(NetworkHelper::receivePacket(&socket, &error), QByteArray());
    QVERIFY(error);
    QTest::ignoreMessage(QtWarningMsg, "Socket is not readable.");
    QCOMPARE(NetworkHelper::receivePacket(nullptr), QByteArray());
}

void TestMimicNetworkHelper::isValidMacAddress_data()
{
    // A valid address has six hex pairs, separated all by colons, all by hyphens or not at all;
    // digits beyond f, wrong group counts, dots, mixed or doubled separators and trailing text
    // fail.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("placeholder");
    QTest::newRow("colons") << "AA:BB:CC:DD:EE:FF" << true << false;
    QTest::newRow("hyphens, lower case") << "aa-bb-cc-dd-ee-ff" << true << false;
    QTest::newRow("no separators") << "AABBCCDDEEFF" << true << false;
    QTest::newRow("digits and letters") << "02:1a:b3:00:9F:10" << true << false;
    QTest::newRow("five groups") << "AA:BB:CC:DD:EE" << false << false;
    QTest::newRow("seven groups") << "AA:BB:CC:DD:EE:FF:00" << false << false;
    QTest::newRow("letter beyond f") << "AG:BB:CC:DD:EE:FF" << false << false;
    QTest::newRow("reply's bad address") << "02:00:00:00:00:0G" << false << false;
    QTest::newRow("dots") << "AA.BB.CC.DD.EE.FF" << false << false;
    QTest::newRow("trailing colon") << "AA:BB:CC:DD:EE:FF:" << false << false;
    QTest::newRow("mixed separators") << "AA:BB-CC:DD:EE:FF" << false << false;
    QTest::newRow("doubled hyphens") << "AA--BB--CC--DD--EE--FF" << false << false;
    QTest::newRow("runs of three") << "AAA:BBB:CCC:DDD:EEE:FFF" << false << false;
    QTest::newRow("24 letters") << "aaaabbbbccccddddeeeeffff" << false << false;
    QTest::newRow("empty") << "" << false << false;
    // Per these rows placeholder detection is stricter than validation: 00:00:5e:00:53:01 counts
    // only in lower case with colons, while any address starting with four zero pairs counts.
    QTest::newRow("documentation range") << "00:00:5e:00:53:01" << true << true;
    QTest::newRow("documentation range, upper case") << "00:00:5E:00:53:01" << true << false;
    QTest::newRow("documentation range, hyphens") << "00-00-5e-00-53-01" << true << false;
    QTest::newRow("zero prefix") << "00:00:00:00:12:34" << true << true;
    QTest::newRow("all zero") << "00:00:00:00:00:00" << true << true;
    QTest::newRow("zero prefix, invalid") << "00:00:00:00:12" << false << false;
}

void TestMimicNetworkHelper::isValidMacAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, placeholder);
    QCOMPARE(NetworkHelper::isValidMacAddress(text), valid);
    QCOMPARE(NetworkHelper::isPlaceholderMacAddress(text), placeholder);
}

void TestMimicNetworkHelper::isValidIpAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // Four dotted parts of 0 to 255, a leading zero allowed, but a last part of 255 is refused, as
    // in 192.168.1.255.
    QTest::newRow("host") << "192.168.1.254" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("leading zero") << "010.1.1.1" << true;
    QTest::newRow("255 before the last part") << "255.255.255.1" << true;
    QTest::newRow("broadcast") << "192.168.1.255" << false;
    QTest::newRow("part too large") << "300.1.1.1" << false;
    QTest::newRow("three parts") << "10.0.0" << false;
    QTest::newRow("five parts") << "10.0.0.1.1" << false;
    // The trailing blank fails because both the helper and the exact regular-expression match need
    // the whole text.
    QTest::newRow("trailing text") << "10.0.0.1 " << false;
    QTest::newRow("empty") << "" << false;
}

void TestMimicNetworkHelper::isValidIpAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(NetworkHelper::isValidIpAddress(text), valid);
    // The helper and its regular expression must give the same answer on every row.
    QVERIFY(NetworkHelper::ipAddressRegExp().isValid());
    QCOMPARE(NetworkHelper::ipAddressRegExp().exactMatch(text), valid);
}

void TestMimicNetworkHelper::netmask_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");      // by isValidNetmask
    QTest::addColumn<bool>("expression"); // by netmaskRegExp
    QTest::newRow("/24") << "255.255.255.0" << true << true;
    QTest::newRow("/32") << "255.255.255.255" << true << true;
    QTest::newRow("/31") << "255.255.255.254" << true << true;
    QTest::newRow("/20") << "255.255.240.0" << true << true;
    QTest::newRow("/1") << "128.0.0.0" << true << true;
    QTest::newRow("/0") << "0.0.0.0" << true << true;
    QTest::newRow("zero before 255") << "255.0.255.0" << false << false;
    QTest::newRow("odd part") << "255.255.255.1" << false << false;
    QTest::newRow("even part with a gap") << "255.255.255.6" << false << false;
    QTest::newRow("gap in the second part") << "255.250.0.0" << false << false;
    QTest::newRow("three parts") << "255.255.255" << false << false;
    QTest::newRow("five parts") << "255.255.255.0.0" << false << false;
    QTest::newRow("part too large") << "255.255.256.0" << false << false;
    QTest::newRow("not a number") << "255.255.x.0" << false << false;
    QTest::newRow("signed part") << "255.255.+0.0" << false << false;
    // The two checks disagree on two rows: the four-digit last part passes the expression but not
    // isValidNetmask, which refuses texts longer than 15 characters.
    QTest::newRow("longer than 15") << "255.255.255.0000" << false << true;
    // An empty part is skipped by isValidNetmask, leaving 255, 255, 255, 0, a /24 mask, while the
    // expression refuses the double dot.
    QTest::newRow("empty part skipped") << "255..255.255.0" << true << false;
    QTest::newRow("empty") << "" << false << false;
}

void TestMimicNetworkHelper::netmask()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, expression);
    QCOMPARE(NetworkHelper::isValidNetmask(text), valid);
    QCOMPARE(NetworkHelper::netmaskRegExp().exactMatch(text), expression);
}

void TestMimicNetworkHelper::proxySettings_data()
{
    // The stored settings hostname, port, username and password; an invalid value is not stored.
    QTest::addColumn<QVariantList>("stored");
    QTest::addColumn<QNetworkProxy>("expected");
    QTest::newRow("nothing stored") << QVariantList{QVariant(), QVariant(), QVariant(), QVariant()}
                                    << QNetworkProxy();
    QTest::newRow("no host name") << QVariantList{"", "3128", "user", "secret"} << QNetworkProxy();
    QTest::newRow("all four") << QVariantList{"proxy.lan", "3128", "user", "secret"}
                              << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 3128, "user", "secret");
    QTest::newRow("host alone") << QVariantList{"proxy.lan", QVariant(), QVariant(), QVariant()}
                                << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 0);
    QTest::newRow("port stored as a number") << QVariantList{"proxy.lan", 8080, QVariant(), QVariant()}
                                             << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 8080);
    QTest::newRow("port not a number") << QVariantList{"proxy.lan", "80a", "u", "p"}
                                       << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 0, "u", "p");
    QTest::newRow("port out of range") << QVariantList{"proxy.lan", "65536", "u", "p"}
                                       << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 0, "u", "p");
}

void TestMimicNetworkHelper::proxySettings()
{
    QFETCH(QVariantList, stored);
    QFETCH(QNetworkProxy, expected);
    UnifiedStorage storage;
    const QStringList names{"hostname", "port", "username", "password"};
    for (int i = 0; i < names.size(); ++i) {
        // An invalid QVariant leaves that key unwritten, so the helper sees it as missing.
        if (stored.at(i).isValid())
            storage.store("/settings/server/proxy-" + names.at(i), stored.at(i));
    }
    const QNetworkProxy proxy = NetworkHelper::proxySettings();
    // The fields are compared one by one, so a mismatch names the field.
    QCOMPARE(proxy.type(), expected.type());
    QCOMPARE(proxy.hostName(), expected.hostName());
    QCOMPARE(proxy.port(), expected.port());
    QCOMPARE(proxy.user(), expected.user());
    QCOMPARE(proxy.password(), expected.password());
}

void TestMimicNetworkHelper::localAddressesAndHosts_data()
{
    // Only literal addresses and loopback names: nothing leaves the machine.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("localAddress");
    QTest::addColumn<bool>("localHost");
    QTest::newRow("loopback") << "127.0.0.1" << true << true;
    QTest::newRow("localhost") << "localhost" << false << true;
    QTest::newRow("documentation address") << "192.0.2.1" << false << false;
    QTest::newRow("other loopback address") << "127.0.0.2" << false << false;
    QTest::newRow("empty") << "" << false << true;
    QTest::newRow("not an address") << "127.0.0" << false << false;
}

void TestMimicNetworkHelper::localAddressesAndHosts()
{
    QFETCH(QString, text);
    QFETCH(bool, localAddress);
    QFETCH(bool, localHost);
    QCOMPARE(NetworkHelper::isLocalAddress(text), localAddress);
    QCOMPARE(NetworkHelper::isLocalHost(text), localHost);
}

void TestMimicNetworkHelper::resolveHost_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QString>("address"); // for a failure: left as it was; "loopback": one of its addresses
    QTest::newRow("literal") << "192.0.2.7" << true << "192.0.2.7";
    QTest::newRow("loopback name") << "localhost" << true << "loopback";
    QTest::newRow("empty name") << "" << false << "255.255.255.255";
}

void TestMimicNetworkHelper::resolveHost()
{
    QFETCH(QString, name);
    QFETCH(bool, resolved);
    QFETCH(QString, address);
    // Starts as the broadcast address, so a failed lookup is seen to leave it untouched, as in the
    // "empty name" row.
    QHostAddress result(QHostAddress::Broadcast);
    QCOMPARE(NetworkHelper::resolveHost(name, &result), resolved);
    if (address == QLatin1String("loopback"))
        QVERIFY2(result.isLoopback(), qPrintable(result.toString()));
    else
        QCOMPARE(result, QHostAddress(address));
    // A null result pointer is allowed and gives the same success or failure.
    QCOMPARE(NetworkHelper::resolveHost(name, nullptr), resolved);
}

// Runs under a QCoreApplication, since no widgets are needed.
QTEST_GUILESS_MAIN(TestMimicNetworkHelper)
#include "tst_mimicnetworkhelper.moc"
