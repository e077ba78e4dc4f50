#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include "helpers/networkhelper.h"

class TestMimicNetworkHelper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false")); }
    void addressEntriesComeFromUsableInterfaces();
    void sendPacketDelivers();
    void sendPacketOnAClosedSocketFails();
    void sendPacketTimesOutWhenNothingLeaves();
    void toUInt32_data();
    void toUInt32();
};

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
        QCOMPARE(owner.hardwareAddress(), e.hardwareAddress);
    }
    // Only loopback (the test's own network namespace): nothing usable.
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    if (std::all_of(all.cbegin(), all.cend(), [](const QNetworkInterface& i) {
            return (i.flags() & QNetworkInterface::IsLoopBack) || !(i.flags() & QNetworkInterface::IsUp);
        }))
        QVERIFY(entries.isEmpty());
}

void TestMimicNetworkHelper::sendPacketDelivers()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* peer = server.nextPendingConnection();

    bool error = true;
    NetworkHelper::sendPacket(&client, QByteArray::fromHex("000100000006ff03"), &error);
    QVERIFY(!error);
    QTRY_COMPARE(peer->bytesAvailable(), qint64(8));
    NetworkHelper::sendPacket(&client, "x"); // no error flag given
    QTRY_COMPARE(peer->bytesAvailable(), qint64(9));
}

void TestMimicNetworkHelper::sendPacketOnAClosedSocketFails()
{
    QTcpSocket socket;
    bool error = false;
    QTest::ignoreMessage(QtWarningMsg, "Socket is not writable.");
    NetworkHelper::sendPacket(&socket, "data", &error);
    QVERIFY(error);
}

void TestMimicNetworkHelper::sendPacketTimesOutWhenNothingLeaves()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    QTcpSocket* peer = server.nextPendingConnection();
    peer->setReadBufferSize(1);

    // The peer reads nothing: once the socket buffers are full, a write cannot leave.
    const QByteArray block(16 * 1024 * 1024, 'x');
    bool error = false;
    for (int i = 0; i < 8 && !error; ++i)
        NetworkHelper::sendPacket(&client, block, &error);
    QVERIFY(error);
}

void TestMimicNetworkHelper::toUInt32_data()
{
    QTest::addColumn<quint16>("low");
    QTest::addColumn<quint16>("high");
    QTest::addColumn<quint32>("expected");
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

QTEST_GUILESS_MAIN(TestMimicNetworkHelper)
#include "tst_mimicnetworkhelper.moc"
