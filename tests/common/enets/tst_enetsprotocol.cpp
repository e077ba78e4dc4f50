#include <atomic>
#include <thread>
#include <vector>

#include <QtTest>

#include "enets/enetsinformation.h"
#include "enets/enetsprotocol.h"
#include "fakeenetsdevice.h"

using Status = EnetsProtocol::ParseStatus;
Q_DECLARE_METATYPE(EnetsProtocol::ParseStatus)

namespace {
const QString mac = QStringLiteral("02:4F:52:00:00:17");
const QString macLower = QStringLiteral("02:4f:52:00:00:17");

InterfaceAddressEntry usableEntry(const char* ip, int prefix, const char* broadcast)
{
    InterfaceAddressEntry e;
    e.entry.setIp(QHostAddress(QString::fromLatin1(ip)));
    e.entry.setPrefixLength(prefix);
    e.entry.setBroadcast(QHostAddress(QString::fromLatin1(broadcast)));
    e.hardwareAddress = QStringLiteral("02:00:00:00:00:01");
    e.interfaceIndex = 2;
    e.interfaceName = QStringLiteral("eth0");
    return e;
}
} // namespace

class TestEnetsProtocol : public QObject
{
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void safeRequest_data();
    void safeRequest();
    void discoverAnswer_data();
    void discoverAnswer();
    void getAnswer_data();
    void getAnswer();
    void fakeDeviceAnswersParse();
    void deviceAddress_data();
    void deviceAddress();
    void deviceAddressOnSeveralThreads();
    void localLinkSender_data();
    void localLinkSender();
    void informationToString();
    void informationMerge_data();
    void informationMerge();
};

void TestEnetsProtocol::requests_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    StringMap two;
    two.insert(QStringLiteral("mask1"), QStringLiteral("255.0.0.0"));
    two.insert(QStringLiteral("addr1"), QStringLiteral("10.0.0.5"));
    StringMap utf8;
    utf8.insert(QStringLiteral("location"), QStringLiteral("K\u00fcche"));

    QTest::newRow("discover") << EnetsProtocol::discoverRequest(QStringLiteral("alice@desk.PC1"))
                              << QByteArray("D alice@desk.PC1");
    QTest::newRow("get") << EnetsProtocol::getRequest(mac) << QByteArray("G 02:4F:52:00:00:17");
    QTest::newRow("put one") << EnetsProtocol::putRequest(macLower, QStringLiteral("dhcp"),
                                                          QStringLiteral("on"))
                             << QByteArray("P 02:4f:52:00:00:17 dhcp=on");
    QTest::newRow("put several, keys ascending")
        << EnetsProtocol::putRequest(macLower, two)
        << QByteArray("P 02:4f:52:00:00:17 addr1=10.0.0.5\nmask1=255.0.0.0");
    QTest::newRow("put none") << EnetsProtocol::putRequest(macLower, StringMap())
                              << QByteArray("P 02:4f:52:00:00:17 ");
    QTest::newRow("apply one") << EnetsProtocol::applyRequest(macLower, QStringLiteral("gateway"), QString())
                               << QByteArray("A 02:4f:52:00:00:17 gateway=");
    QTest::newRow("apply several") << EnetsProtocol::applyRequest(macLower, two)
                                   << QByteArray("A 02:4f:52:00:00:17 addr1=10.0.0.5\nmask1=255.0.0.0");
    QTest::newRow("utf-8 value") << EnetsProtocol::applyRequest(macLower, utf8)
                                 << QByteArray("A 02:4f:52:00:00:17 location=K\xc3\xbc"
                                               "che");
    QTest::newRow("placeholders in arguments stay as they are")
        << EnetsProtocol::putRequest(QStringLiteral("%2"), QStringLiteral("%3"), QStringLiteral("%1"))
        << QByteArray("P %2 %3=%1");
}

void TestEnetsProtocol::requests()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
}

void TestEnetsProtocol::safeRequest_data()
{
    QTest::addColumn<QString>("hardwareAddress");
    QTest::addColumn<StringMap>("properties");
    QTest::addColumn<bool>("safe");

    QTest::newRow("get") << macLower << StringMap() << true;
    QTest::newRow("settings") << mac << StringMap{{"location", "Hall = 2 \t\r"}, {"addr1", ""}} << true;
    QTest::newRow("line feed in a value")
        << macLower << StringMap{{"location", "Hall\naddr1=10.0.0.9"}} << false;
    QTest::newRow("line feed in a key") << macLower << StringMap{{"location\naddr1", "x"}} << false;
    QTest::newRow("'=' in a key") << macLower << StringMap{{"addr1=10.0.0.9", ""}} << false;
    QTest::newRow("pairs after the hardware address") << mac + " addr1=10.0.0.9" << StringMap() << false;
    QTest::newRow("no hardware address") << QString() << StringMap{{"dhcp", "on"}} << false;
}

void TestEnetsProtocol::safeRequest()
{
    QFETCH(QString, hardwareAddress);
    QFETCH(StringMap, properties);
    QTEST(EnetsProtocol::isSafeRequest(hardwareAddress, properties), "safe");
}

void TestEnetsProtocol::discoverAnswer_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("hardwareAddress");

    QTest::newRow("device layout") << QByteArray("d 02:4F:52:00:00:17 10.0.0.5\tCooler\tHall 2") << Status::Ok
                                   << macLower;
    QTest::newRow("tab layout") << QByteArray("d 02:4F:52:00:00:17\t10.0.0.5") << Status::Ok << macLower;
    QTest::newRow("tab layout, further pieces")
        << QByteArray("dX02:4f:52:00:00:17\t10.0.0.5\tx\ty") << Status::Ok << macLower;
    QTest::newRow("device layout without name")
        << QByteArray("d 02:4f:52:00:00:17 10.0.0.5") << Status::Ok << macLower;
    QTest::newRow("device layout, empty name and place")
        << QByteArray("d 02:4f:52:00:00:17 10.0.0.5\t\t") << Status::Ok << macLower;
    QTest::newRow("hyphenated hardware address") << QByteArray("d 02-4F-52-00-00-17 10.0.0.5\tA\tB")
                                                 << Status::Ok << QStringLiteral("02-4f-52-00-00-17");
    QTest::newRow("0.0.0.0, device layout")
        << QByteArray("d 02:4F:52:00:00:17 0.0.0.0\tCooler\tHall") << Status::NoAddress << macLower;
    QTest::newRow("0.0.0.0, tab layout")
        << QByteArray("d 02:4F:52:00:00:17\t0.0.0.0") << Status::NoAddress << macLower;
    QTest::newRow("only the kind") << QByteArray("d") << Status::TooFewPieces << QString();
    QTest::newRow("tabs only") << QByteArray("d\t\t\t") << Status::TooFewPieces << QString();
    QTest::newRow("tab layout without address")
        << QByteArray("d 02:4f:52:00:00:17") << Status::TooFewPieces << QString();
    QTest::newRow("three words in the address part")
        << QByteArray("d 02:4f:52:00:00:17 10.0.0.5 x\tA\tB") << Status::UnknownLayout << QString();
    QTest::newRow("invalid hardware address")
        << QByteArray("d zz:zz:zz:zz:zz:zz 10.0.0.5\tA\tB") << Status::InvalidHardwareAddress
        << QStringLiteral("zz:zz:zz:zz:zz:zz");
    QTest::newRow("short hardware address")
        << QByteArray("d 02:4f:52\t10.0.0.5") << Status::InvalidHardwareAddress << QStringLiteral("02:4f:52");
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("d \xff\xfe\x01 10.0.0.5\tA") << Status::InvalidHardwareAddress
        << QString::fromUtf8("\xff\xfe\x01");
}

void TestEnetsProtocol::discoverAnswer()
{
    QFETCH(QByteArray, datagram);
    QFETCH(Status, status);
    QFETCH(QString, hardwareAddress);

    const EnetsProtocol::DiscoverAnswer answer = EnetsProtocol::parseDiscoverAnswer(datagram);
    QCOMPARE(answer.status, status);
    if (status == Status::Ok || status == Status::NoAddress || status == Status::InvalidHardwareAddress)
        QCOMPARE(answer.hardwareAddress, hardwareAddress);
}

void TestEnetsProtocol::getAnswer_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("ipAddress");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QVariantMap>("values");

    const QByteArray head("g 02:4F:52:00:00:17\t");
    QTest::newRow("device answer")
        << head + "dhcp=off\nREF=7730-18\nREF_Name=Tarnix\nPCB_SN=ORX1\naddr1=10.0.0.5\nlocation=Hall 2\n"
        << Status::Ok << "10.0.0.5"
        << "Tarnix"
        << "7730-18"
        << "ORX1"
        << "Hall 2" << QVariantMap{{"dhcp", "off"},    {"REF", "7730-18"},    {"REF_Name", "Tarnix"},
                                   {"PCB_SN", "ORX1"}, {"addr1", "10.0.0.5"}, {"location", "Hall 2"}};
    QTest::newRow("DEV_SN before PCB_SN")
        << head + "REF=1\nREF_Name=N\nPCB_SN=P\nDEV_SN=D\n"
        << Status::Ok << ""
        << "N"
        << "1"
        << "D"
        << "" << QVariantMap{{"REF", "1"}, {"REF_Name", "N"}, {"PCB_SN", "P"}, {"DEV_SN", "D"}};
    QTest::newRow("deviceid, three captures")
        << head + "REF=123\ndeviceid=Cooler 4711 AB12\n"
        << Status::Ok << ""
        << "Cooler"
        << "123"
        << "AB12"
        << "" << QVariantMap{{"REF", "123"}, {"deviceid", "Cooler 4711 AB12"}};
    QTest::newRow("deviceid, two captures") << head + "deviceid=Cooler 47-11\n"
                                            << Status::Ok << ""
                                            << "Cooler"
                                            << "47-11"
                                            << ""
                                            << "" << QVariantMap{{"deviceid", "Cooler 47-11"}};
    QTest::newRow("deviceid absent: no match, ref cleared")
        << head + "REF=123\nREF_Name=Cooler\n"
        << Status::Ok << ""
        << "Cooler"
        << ""
        << ""
        << "" << QVariantMap{{"REF", "123"}, {"REF_Name", "Cooler"}};
    QTest::newRow("deviceid without match becomes ref")
        << head + "REF=123\ndeviceid=#42\n"
        << Status::Ok << ""
        << ""
        << "#42"
        << ""
        << "" << QVariantMap{{"REF", "123"}, {"deviceid", "#42"}};
    // The search takes more than quadratic time: a device id longer than a few words is kept
    // whole as the reference and not searched.
    const QString longId = QStringLiteral("Cooler") +
                           QStringLiteral(" x").repeated(EnetsProtocol::maxDeviceIdSearchLength / 2) +
                           QStringLiteral(" 4711 AB12");
    QTest::newRow("long deviceid becomes ref") << head + "deviceid=" + longId.toUtf8() + "\n"
                                               << Status::Ok << ""
                                               << "" << longId << ""
                                               << "" << QVariantMap{{"deviceid", longId}};
    const QString hostileId = QStringLiteral("a ").repeated(30000) + QLatin1Char('!');
    QTest::newRow("datagram-sized deviceid") << head + "deviceid=" + hostileId.toUtf8() + "\n"
                                             << Status::Ok << ""
                                             << "" << hostileId << ""
                                             << "" << QVariantMap{{"deviceid", hostileId}};
    QTest::newRow("whole line trimmed, inner spaces kept") << head + "  REF_Name = Cooler  \r\n"
                                                           << Status::Ok << ""
                                                           << ""
                                                           << ""
                                                           << ""
                                                           << "" << QVariantMap{{"REF_Name ", " Cooler"}};
    QTest::newRow("lines without one '=' ignored, trailing '=' kept") << head + "a=b=c\nnoequals\nkey=\n\n\n"
                                                                      << Status::Ok << ""
                                                                      << ""
                                                                      << ""
                                                                      << ""
                                                                      << "" << QVariantMap{{"key", ""}};
    QTest::newRow("later pair wins") << head + "location=A\nlocation=B\n"
                                     << Status::Ok << ""
                                     << ""
                                     << ""
                                     << ""
                                     << "B" << QVariantMap{{"location", "B"}};
    QTest::newRow("no pairs") << QByteArray("g 02:4f:52:00:00:17") << Status::Ok << ""
                              << ""
                              << ""
                              << ""
                              << "" << QVariantMap();
    QTest::newRow("addr1 loopback stays") << head + "addr1=127.0.0.1\n"
                                          << Status::Ok << "127.0.0.1"
                                          << ""
                                          << ""
                                          << ""
                                          << "" << QVariantMap{{"addr1", "127.0.0.1"}};
    QTest::newRow("empty addr1 counts as absent") << head + "addr1=\n"
                                                  << Status::Ok << ""
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "" << QVariantMap{{"addr1", ""}};
    QTest::newRow("addr1 0.0.0.0 refused") << head + "addr1=0.0.0.0\n"
                                           << Status::InvalidAddress << ""
                                           << ""
                                           << ""
                                           << ""
                                           << "" << QVariantMap{{"addr1", "0.0.0.0"}};
    QTest::newRow("addr1 broadcast refused") << head + "addr1=255.255.255.255\n"
                                             << Status::InvalidAddress << ""
                                             << ""
                                             << ""
                                             << ""
                                             << "" << QVariantMap{{"addr1", "255.255.255.255"}};
    QTest::newRow("addr1 multicast refused") << head + "addr1=239.1.2.3\n"
                                             << Status::InvalidAddress << ""
                                             << ""
                                             << ""
                                             << ""
                                             << "" << QVariantMap{{"addr1", "239.1.2.3"}};
    QTest::newRow("addr1 not an address refused") << head + "addr1=host.local\n"
                                                  << Status::InvalidAddress << ""
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "" << QVariantMap{{"addr1", "host.local"}};
    QTest::newRow("only the kind") << QByteArray("g") << Status::InvalidHardwareAddress << ""
                                   << ""
                                   << ""
                                   << ""
                                   << "" << QVariantMap();
    QTest::newRow("cut inside the hardware address")
        << QByteArray("g 02:4f:52") << Status::InvalidHardwareAddress << ""
        << ""
        << ""
        << ""
        << "" << QVariantMap();
    QTest::newRow("invalid hardware address")
        << QByteArray("g zz:zz:zz:zz:zz:zz\tREF=1\n") << Status::InvalidHardwareAddress << ""
        << ""
        << ""
        << ""
        << "" << QVariantMap();
}

void TestEnetsProtocol::getAnswer()
{
    QFETCH(QByteArray, datagram);
    QFETCH(Status, status);

    const EnetsProtocol::GetAnswer answer = EnetsProtocol::parseGetAnswer(datagram);
    QCOMPARE(answer.status, status);
    const EnetsInformation& info = answer.information;
    if (status == Status::InvalidAddress) {
        // Nothing of such an answer may be used: no address to pass on.
        QCOMPARE(info.hardwareAddress, macLower);
        QVERIFY(info.ipAddress.isEmpty());
    }
    if (status != Status::Ok)
        return;
    QCOMPARE(info.hardwareAddress, macLower);
    QTEST(info.ipAddress, "ipAddress");
    QTEST(info.name, "name");
    QTEST(info.ref, "ref");
    QTEST(info.sn, "sn");
    QTEST(info.description, "description");
    QTEST(info.additionalValues, "values");
}

void TestEnetsProtocol::fakeDeviceAnswersParse()
{
    // The fixture writes what devices write; the parser must read it.
    const QByteArray d = FakeEnetsDevice::discoverAnswer(mac, QStringLiteral("10.0.0.5"),
                                                         QStringLiteral("Tarnix"), QStringLiteral("Lab"));
    QCOMPARE(d, QByteArray("d 02:4F:52:00:00:17 10.0.0.5\tTarnix\tLab"));
    QCOMPARE(EnetsProtocol::parseDiscoverAnswer(d).status, Status::Ok);

    const QByteArray g = FakeEnetsDevice::getAnswer(mac, {{"dhcp", "off"}, {"PCB_SN", "S1"}});
    QCOMPARE(g, QByteArray("g 02:4F:52:00:00:17\tdhcp=off\nPCB_SN=S1\n"));
    const EnetsProtocol::GetAnswer answer = EnetsProtocol::parseGetAnswer(g);
    QCOMPARE(answer.status, Status::Ok);
    QCOMPARE(answer.information.sn, QStringLiteral("S1"));
}

void TestEnetsProtocol::deviceAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("usable");
    QTest::newRow("private") << "192.168.1.20" << true;
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("unspecified") << "0.0.0.0" << false;
    QTest::newRow("limited broadcast") << "255.255.255.255" << false;
    QTest::newRow("multicast") << "224.0.0.1" << false;
    QTest::newRow("short form") << "10.1" << false;
    QTest::newRow("octet too large") << "10.0.0.256" << false;
    QTest::newRow("padded") << " 10.0.0.1" << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestEnetsProtocol::deviceAddress()
{
    QFETCH(QString, text);
    QTEST(EnetsProtocol::isUsableDeviceAddress(text), "usable");
}

void TestEnetsProtocol::deviceAddressOnSeveralThreads()
{
    // Every peer parses answers on its own thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; ++t) {
        threads.emplace_back([t, &wrong] {
            const QString good = QStringLiteral("10.0.0.%1").arg(t);
            const QString bad = good + QStringLiteral("x").repeated(t);
            for (int i = 0; i < 20000; ++i) {
                if (!EnetsProtocol::isUsableDeviceAddress(good) || EnetsProtocol::isUsableDeviceAddress(bad))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

void TestEnetsProtocol::localLinkSender_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("broadcastSetting");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("to the limited broadcast") << "203.0.113.9"
                                              << "255.255.255.255"
                                              << "255.255.255.255" << true;
    QTest::newRow("to the subnet broadcast") << "203.0.113.9"
                                             << "192.168.1.255"
                                             << "255.255.255.255" << true;
    QTest::newRow("to the broadcast setting") << "203.0.113.9"
                                              << "127.255.255.255"
                                              << "127.255.255.255" << true;
    QTest::newRow("unicast from the subnet") << "192.168.1.77"
                                             << "192.168.1.10"
                                             << "255.255.255.255" << true;
    QTest::newRow("IPv4-mapped sender in the subnet") << "::ffff:192.168.1.77"
                                                      << ""
                                                      << "255.255.255.255" << true;
    QTest::newRow("unicast from loopback") << "127.0.0.1"
                                           << "127.0.0.1"
                                           << "255.255.255.255" << true;
    QTest::newRow("unicast from a local address") << "10.9.9.9"
                                                  << "192.168.1.10"
                                                  << "255.255.255.255" << true;
    QTest::newRow("unicast from another subnet") << "192.168.2.77"
                                                 << "192.168.1.10"
                                                 << "255.255.255.255" << false;
    QTest::newRow("unicast from far away") << "203.0.113.9"
                                           << "192.168.1.10"
                                           << "255.255.255.255" << false;
    QTest::newRow("destination unknown, far sender") << "203.0.113.9"
                                                     << ""
                                                     << "255.255.255.255" << false;
}

void TestEnetsProtocol::localLinkSender()
{
    QFETCH(QString, sender);
    QFETCH(QString, destination);
    QFETCH(QString, broadcastSetting);

    const QList<InterfaceAddressEntry> usable{usableEntry("192.168.1.10", 24, "192.168.1.255")};
    const QList<QHostAddress> local{QHostAddress(QStringLiteral("192.168.1.10")),
                                    QHostAddress(QStringLiteral("10.9.9.9"))};
    QTEST(EnetsProtocol::isLocalLinkSender(QHostAddress(sender), QHostAddress(destination), usable, local,
                                           QHostAddress(broadcastSetting)),
          "accepted");
}

void TestEnetsProtocol::informationToString()
{
    EnetsInformation info;
    info.hardwareAddress = macLower;
    info.ipAddress = QStringLiteral("10.0.0.5");
    info.name = QStringLiteral("Cooler\nFAKE LINE");
    info.description = QStringLiteral("Hall\t2");
    info.sn = QStringLiteral("S1");
    info.ref = QStringLiteral("R1");
    info.additionalValues = {{"b", "2"}, {"a", QStringLiteral("1\x1b[31m")}};

    QCOMPARE(info.toString(),
             QStringLiteral(
                 "EnetsInformation(hardwareAddress: '02:4f:52:00:00:17', ipAddress: '10.0.0.5', name: "
                 "'Cooler\\nFAKE LINE', description: 'Hall\\t2', sn: 'S1', ref: 'R1', additionalValues: "
                 "('(a=1\\x1b[31m), (b=2)'))"));
    QCOMPARE(info.value(QStringLiteral("b")), QStringLiteral("2"));
    QCOMPARE(info.value(QStringLiteral("c"), QStringLiteral("none")), QStringLiteral("none"));
}

void TestEnetsProtocol::informationMerge_data()
{
    QTest::addColumn<EnetsInformation>("target");
    QTest::addColumn<EnetsInformation>("source");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<EnetsInformation>("merged");

    EnetsInformation stored;
    stored.hardwareAddress = macLower;
    stored.ipAddress = QStringLiteral("10.0.0.5");
    stored.sn = QStringLiteral("S1");
    stored.additionalValues = {{"addr1", "10.0.0.5"}, {"location", "Hall"}};

    EnetsInformation emptyAddress = stored;
    emptyAddress.ipAddress.clear();
    QTest::newRow("empty fields never clear") << stored << emptyAddress << false << stored;

    EnetsInformation upper;
    upper.hardwareAddress = mac;
    QTest::newRow("same hardware address in capitals") << stored << upper << false << stored;

    EnetsInformation newKey;
    newKey.additionalValues = {{"gateway", ""}};
    EnetsInformation withKey = stored;
    withKey.additionalValues.insert(QStringLiteral("gateway"), QString());
    QTest::newRow("new key, even empty") << stored << newKey << true << withKey;

    EnetsInformation emptyValue;
    emptyValue.additionalValues = {{"location", ""}};
    QTest::newRow("empty value keeps the stored one") << stored << emptyValue << false << stored;

    EnetsInformation moved;
    moved.ipAddress = QStringLiteral("10.0.0.6");
    moved.additionalValues = {{"addr1", "10.0.0.6"}};
    EnetsInformation movedStored = stored;
    movedStored.ipAddress = QStringLiteral("10.0.0.6");
    movedStored.additionalValues.insert(QStringLiteral("addr1"), QStringLiteral("10.0.0.6"));
    QTest::newRow("changed address") << stored << moved << true << movedStored;

    EnetsInformation fresh;
    EnetsInformation lowered = upper;
    lowered.hardwareAddress = macLower;
    QTest::newRow("into an empty record, lower case") << fresh << upper << true << lowered;
}

void TestEnetsProtocol::informationMerge()
{
    QFETCH(EnetsInformation, target);
    QFETCH(EnetsInformation, source);
    QTEST(EnetsInformation::merge(target, source), "changed");
    QTEST(target, "merged");
}

QTEST_GUILESS_MAIN(TestEnetsProtocol)
#include "tst_enetsprotocol.moc"
