/*
 * Runs MorvathModbusTcpMaster against FakeModbusSlave on loopback, the slave scripted per request
 * through setFaults. initTestCase starts the slave once and gives it its properties; init connects
 * a fresh master for each test, and cleanup destroys it and clears the faults, so each test starts
 * on a new connection whose first transaction identifier is 0. The tests check the frames the
 * slave received, the values and error flag the master returns, its error signals and, through
 * ReceiveWaits, how its waits for replies ended.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "application/shutdowndetector.h"
#include "eventwait.h"
#include "fakemodbusslave.h"
#include "modbus/morvathmodbustcpmaster.h"
#include "receivewaits.h"

// Lets the fault enum be a column of the data-driven tests.
Q_DECLARE_METATYPE(FakeModbusSlave::Fault)

// The master and the maker's dialect against a scripted slave on loopback.
class TestModbusTcpMaster : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void transactionIdentifiersCount();
    void readRegistersAgainstFaults_data();
    void readRegistersAgainstFaults();
    void writeRegistersAgainstFaults_data();
    void writeRegistersAgainstFaults();
    void writeRefusedWithoutSending_data();
    void writeRefusedWithoutSending();
    void readNameAgainstFaults_data();
    void readNameAgainstFaults();
    void textRequestsAddressTwiceTheNumber();
    void typedReads_data();
    void typedReads();
    void textPropertyIsReadAsText();
    void writeString_data();
    void writeString();
    void writeStringOnClosedConnection_data();
    void writeStringOnClosedConnection();
    void propertyListWalkAndMutex();
    void connectRefusedEmitsOneError();
    void reconnectOnOpenSocket();
    void unitIdentifierWarnsWhileConnected();
    void silentPeerFailsWithinBudget_data();
    void silentPeerFailsWithinBudget();
    void shutdownAbortsBlockedRequest();

private:
    std::unique_ptr<MorvathModbusTcpMaster> connectedMaster();
    QList<int> functionCodesSince(int requestCount) const;
    void expectClosedConnection();

    // One slave serves the whole run and its requests accumulate across tests, so tests compare
    // against a snapshot of requestCount.
    FakeModbusSlave m_slave;
    std::unique_ptr<MorvathModbusTcpMaster> m_master;
};

namespace {
const QString localHost = QStringLiteral("127.0.0.1");
// A read from a silent peer ends after its budget of 12 s, and this long after at most.
constexpr qint64 budgetBoundMs = 16000;
} // namespace

void TestModbusTcpMaster::initTestCase()
{
    // QSignalSpy needs SocketError registered to keep the arguments of the error signal.
    qRegisterMetaType<QAbstractSocket::SocketError>();
    QVERIFY(m_slave.start());
    // Property n holds its value in registers 2n and 2n + 1, low word first: 0x00020001 of
    // property 5 reads at register 10 as 0x0001, 0x0002.
    m_slave.addProperty(5,
                        {QStringLiteral("Pump"), QStringLiteral("drrrr"), QStringLiteral("ram"), 0x00020001});
    m_slave.addProperty(7, {QStringLiteral("Label"), QStringLiteral("swwww"), QStringLiteral("text"),
                            QStringLiteral("hello")});
    m_slave.addProperty(8, {QStringLiteral("Flow"), QStringLiteral("frrrr3.1"), QStringLiteral("ram"), 1.0f});
    m_slave.addProperty(
        9, {QStringLiteral("IP_Address"), QStringLiteral("Irrrr"), QStringLiteral("eep"), 0x0101A8C0u});
    m_slave.addProperty(
        10, {QStringLiteral("Hours"), QStringLiteral("urrrr"), QStringLiteral("eep"), 0xFFFFFFFFu});
    m_slave.addProperty(11,
                        {QStringLiteral("MAC"), QStringLiteral("Mrrrr"), QStringLiteral("eep"), 0x78563412u});
    // Its registers are 8004 and 8005, the ones propertyListWalkAndMutex writes.
    m_slave.addProperty(
        4002, {QStringLiteral("MGM_ITER_Mutex"), QStringLiteral("dwwww"), QStringLiteral("handler"), 0});
}

void TestModbusTcpMaster::init()
{
    m_master = connectedMaster();
    QVERIFY(m_master);
}

void TestModbusTcpMaster::cleanup()
{
    m_master.reset();
    m_slave.setFaults({});
}

std::unique_ptr<MorvathModbusTcpMaster> TestModbusTcpMaster::connectedMaster()
{
    auto master = std::make_unique<MorvathModbusTcpMaster>();
    master->setObjectName(QStringLiteral("ModbusMaster test"));
    QSignalSpy connected(master.get(), &ModbusTcpMaster::connected);
    master->connectToHost(localHost, m_slave.port());
    // A null master makes init fail.
    if (!connected.wait(5000))
        return nullptr;
    return master;
}

QList<int> TestModbusTcpMaster::functionCodesSince(int requestCount) const
{
    const QList<QByteArray> requests = m_slave.requests();
    QList<int> codes;
    // Counts back from the end of requests() by the number of requests since the snapshot; byte 7
    // of a frame is its function code, right after the seven-byte header.
    for (int i = requests.size() - (m_slave.requestCount() - requestCount); i < requests.size(); ++i)
        codes.append(quint8(requests.at(i).at(7)));
    return codes;
}

// The next request fails at once without reaching the device.
void TestModbusTcpMaster::expectClosedConnection()
{
    const int before = m_slave.requestCount();
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    QSignalSpy connected(m_master.get(), &ModbusTcpMaster::connected);
    ReceiveWaits waits;
    bool error = false;
    QVERIFY(m_master->readHoldingRegisters(16, 2, &error).isEmpty());
    QVERIFY(error);
    // The send failed: no receive was waited for, no connection tried.
    QCOMPARE(errors.size(), 0);
    QCOMPARE(waits.timedOut(), QList<qint64>());
    QCOMPARE(waits.shortened(), QList<qint64>());
    QCOMPARE(connected.size(), 0);
    QCOMPARE(m_slave.requestCount(), before);
}

void TestModbusTcpMaster::transactionIdentifiersCount()
{
    // A fresh master from init: its first request carries transaction 0, the next one 1.
    const int before = m_slave.requestCount();
    m_master->readHoldingRegisters(10, 2);
    m_master->readPropertyName(5);
    const QList<QByteArray> requests = m_slave.requests().mid(before);
    QCOMPARE(requests.size(), 2);
    // Function 3 at register 10 for 2 registers, unit 0xff, length 6.
    QCOMPARE(requests.at(0).toHex(' '), QByteArray::fromHex("0000 0000 0006 ff 03 000a 0002").toHex(' '));
    QCOMPARE(requests.at(1).left(2), QByteArray::fromHex("0001"));
}

void TestModbusTcpMaster::readRegistersAgainstFaults_data()
{
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<QVector<quint16>>("registers");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("errorSignals");
    QTest::addColumn<bool>("connectionKept");
    const QVector<quint16> value{0x0001, 0x0002};
    QTest::newRow("plain") << FakeModbusSlave::NoFault << value << false << 0 << true;
    QTest::newRow("split reply is reassembled") << FakeModbusSlave::SplitReply << value << false << 0 << true;
    QTest::newRow("late stale reply is dropped")
        << FakeModbusSlave::StaleReply << value << false << 0 << true;
    QTest::newRow("stale reply in the same segment")
        << FakeModbusSlave::StaleReplyInline << value << false << 0 << true;
    QTest::newRow("duplicate split after the reply is dropped")
        << FakeModbusSlave::DuplicateSplit << value << false << 0 << true;
    // Replies the master rejects give an empty result, yet leave the flag clear, emit no error
    // signal and keep the connection.
    QTest::newRow("exception reply is rejected")
        << FakeModbusSlave::ExceptionReply << QVector<quint16>{} << false << 0 << true;
    QTest::newRow("short length cuts the data")
        << FakeModbusSlave::ShortLength << QVector<quint16>{} << false << 0 << true;
    QTest::newRow("one register short is rejected")
        << FakeModbusSlave::ShortCount << QVector<quint16>{} << false << 0 << true;
    QTest::newRow("trailing byte is rejected")
        << FakeModbusSlave::TrailingByte << QVector<quint16>{} << false << 0 << true;
    // No frame boundary can be found after it: the connection is closed.
    QTest::newRow("invalid length fails")
        << FakeModbusSlave::InvalidLength << QVector<quint16>{} << true << 1 << false;
    // The socket relays the closed connection, the failed receive adds its time-out.
    QTest::newRow("closed connection fails")
        << FakeModbusSlave::CloseConnection << QVector<quint16>{} << true << 2 << false;
}

void TestModbusTcpMaster::readRegistersAgainstFaults()
{
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(QVector<quint16>, registers);
    QFETCH(bool, error);
    QFETCH(int, errorSignals);
    QFETCH(bool, connectionKept);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    m_slave.setFaults({fault});
    bool failed = false;
    QCOMPARE(m_master->readHoldingRegisters(10, 2, &failed), registers);
    QCOMPARE(failed, error);
    QCOMPARE(errors.size(), errorSignals);
    // In both failing cases the last error signal is a time-out.
    if (errorSignals)
        QCOMPARE(errors.last().at(0).value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::SocketTimeoutError);
    if (!connectionKept) {
        expectClosedConnection();
        return;
    }
    // The stream is in step again for the next request.
    QTest::qWait(150);
    failed = false;
    // Registers 16 and 17 hold 1.0f of property 8, 0x3F800000, low word first.
    QCOMPARE(m_master->readHoldingRegisters(16, 2, &failed), (QVector<quint16>{0x0000, 0x3F80}));
    QVERIFY(!failed);
}

void TestModbusTcpMaster::writeRegistersAgainstFaults_data()
{
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<bool>("error");
    QTest::newRow("plain") << FakeModbusSlave::NoFault << false;
    QTest::newRow("split reply") << FakeModbusSlave::SplitReply << false;
    QTest::newRow("stale exception reply is dropped") << FakeModbusSlave::StaleReply << false;
    QTest::newRow("exception reply") << FakeModbusSlave::ExceptionReply << true;
    // A reply cut to its function code: only code 16 counts, the rest is not looked at.
    QTest::newRow("short length") << FakeModbusSlave::ShortLength << false;
}

void TestModbusTcpMaster::writeRegistersAgainstFaults()
{
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(bool, error);
    m_slave.setFaults({fault});
    // Starts opposite to the expected value, so the test proves the master writes the flag either
    // way.
    bool failed = !error;
    m_master->writeMultipleRegisters(500, {0xBEEF, 0x0102, 0x0304}, &failed);
    QCOMPARE(failed, error);
    // The slave stores the registers whatever reply it sends.
    QCOMPARE(m_slave.registerValue(500), quint16(0xBEEF));
    QCOMPARE(m_slave.registerValue(502), quint16(0x0304));
    // Length 0x0d = 13: unit, code, address 500 (0x01f4), count 3, byte count 6 and six data
    // bytes.
    QCOMPARE(m_slave.requests().last().toHex(' '),
             QByteArray::fromHex("0000 0000 000d ff 10 01f4 0003 06 beef 0102 0304").toHex(' '));
}

void TestModbusTcpMaster::writeRefusedWithoutSending_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sent");
    QTest::newRow("none") << 0 << false;
    QTest::newRow("123 fit one request") << 123 << true;
    QTest::newRow("124 do not") << 124 << false;
}

void TestModbusTcpMaster::writeRefusedWithoutSending()
{
    QFETCH(int, count);
    QFETCH(bool, sent);
    const int before = m_slave.requestCount();
    bool failed = sent;
    if (!sent)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Refused writing")));
    // One request carries at most 123 registers; 0 and 124 are refused with a warning before
    // anything is sent.
    m_master->writeMultipleRegisters(1000, QVector<quint16>(count, 7), &failed);
    QCOMPARE(failed, !sent);
    QCOMPARE(m_slave.requestCount(), before + (sent ? 1 : 0));
}

void TestModbusTcpMaster::readNameAgainstFaults_data()
{
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << FakeModbusSlave::NoFault << "Pump";
    QTest::newRow("split reply") << FakeModbusSlave::SplitReply << "Pump";
    QTest::newRow("stale reply") << FakeModbusSlave::StaleReply << "Pump";
    QTest::newRow("stale reply in the same segment") << FakeModbusSlave::StaleReplyInline << "Pump";
    QTest::newRow("exception reply is an empty name") << FakeModbusSlave::ExceptionReply << "";
}

void TestModbusTcpMaster::readNameAgainstFaults()
{
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(QString, name);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    m_slave.setFaults({fault});
    // The flag reports transport failures only: the exception reply leaves it as it was.
    for (bool flag : {false, true}) {
        bool error = flag;
        QCOMPARE(m_master->readPropertyName(5, &error), name);
        QCOMPARE(error, flag);
        // The fault is set again for the second pass.
        m_slave.setFaults({fault});
    }
    QCOMPARE(errors.size(), 0);
}

void TestModbusTcpMaster::textRequestsAddressTwiceTheNumber()
{
    const int before = m_slave.requestCount();
    bool error = false;
    QCOMPARE(m_master->readPropertyName(5, &error), QStringLiteral("Pump"));
    QCOMPARE(m_master->readPropertyMeta(5, &error), QStringLiteral("drrrr"));
    QCOMPARE(m_master->readPropertyType(5, &error), QStringLiteral("ram"));
    QCOMPARE(m_master->readPropertyString(7, &error), QStringLiteral("hello"));
    QVERIFY(!error);
    const QList<QByteArray> requests = m_slave.requests().mid(before);
    QCOMPARE(requests.size(), 4);
    // Name, descriptor and type use codes 100, 101 and 102; address 10 = 2 × 5 goes out low byte
    // first as 0a 00, unlike the 000a of function 3.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(quint8(requests.at(i).at(7))), 100 + i);
        QCOMPARE(requests.at(i).mid(8), QByteArray::fromHex("0a00"));
    }
    // Code 103 reads the text of property 7 at 14, sent as 0e 00.
    QCOMPARE(requests.at(3).mid(7).toHex(' '), QByteArray::fromHex("67 0e00").toHex(' '));
}

void TestModbusTcpMaster::typedReads_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("error");
    QTest::newRow("d") << 5 << "drrrr" << FakeModbusSlave::NoFault << QVariant(0x00020001) << false;
    QTest::newRow("f from registers 16, 17")
        << 8 << "frrrr3.1" << FakeModbusSlave::NoFault << QVariant(1.0f) << false;
    // 0x0101A8C0 read low byte first gives 192 (0xC0), 168 (0xA8), 1, 1.
    QTest::newRow("I") << 9 << "Irrrr" << FakeModbusSlave::NoFault << QVariant(QStringLiteral("192.168.1.1"))
                       << false;
    QTest::newRow("u") << 10 << "urrrr" << FakeModbusSlave::NoFault << QVariant(0xFFFFFFFFu) << false;
    QTest::newRow("M") << 11 << "Mrrrr" << FakeModbusSlave::NoFault
                       << QVariant(QStringLiteral("02:4F:52:34:56:78")) << false;
    QTest::newRow("meta read first") << 9 << "" << FakeModbusSlave::NoFault
                                     << QVariant(QStringLiteral("192.168.1.1")) << false;
    // An unknown type letter sets the flag and returns no value; an exception reply also returns
    // no value but leaves the flag clear.
    QTest::newRow("unknown letter") << 5 << "zrrrr" << FakeModbusSlave::NoFault << QVariant() << true;
    QTest::newRow("exception reply") << 5 << "drrrr" << FakeModbusSlave::ExceptionReply << QVariant()
                                     << false;
    QTest::newRow("split reply") << 8 << "frrrr3.1" << FakeModbusSlave::SplitReply << QVariant(1.0f) << false;
}

void TestModbusTcpMaster::typedReads()
{
    QFETCH(int, number);
    QFETCH(QString, meta);
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(QVariant, value);
    QFETCH(bool, error);
    // An empty descriptor makes the master read it first, so the first fault applies to that read
    // and the second to the value.
    m_slave.setFaults(meta.isEmpty() ? QList<FakeModbusSlave::Fault>{FakeModbusSlave::NoFault, fault}
                                     : QList<FakeModbusSlave::Fault>{fault});
    bool failed = false;
    const QVariant read = m_master->readProperty(quint16(number), meta, &failed);
    QCOMPARE(failed, error);
    QCOMPARE(read, value);
    // The type must match too, so 0xFFFFFFFFu comes back unsigned and 1.0f as a float.
    QCOMPARE(read.userType(), value.userType());
}

void TestModbusTcpMaster::textPropertyIsReadAsText()
{
    const int before = m_slave.requestCount();
    bool error = false;
    QCOMPARE(m_master->readProperty(7, QString(), &error), QVariant(QStringLiteral("hello")));
    QVERIFY(!error);
    // The descriptor, then the text: registers 14 and 15 are never read.
    QCOMPARE(functionCodesSince(before), (QList<int>{101, 103}));
}

void TestModbusTcpMaster::writeString_data()
{
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<bool>("error");
    QTest::newRow("acknowledged") << FakeModbusSlave::NoFault << false;
    QTest::newRow("exception reply") << FakeModbusSlave::ExceptionReply << true;
    // A text write that gets no reply is not reported as a failure.
    QTest::newRow("no reply") << FakeModbusSlave::Silence << false;
}

void TestModbusTcpMaster::writeString()
{
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(bool, error);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    m_slave.setFaults({fault});
    // Starts opposite to the expected value, as in writeRegistersAgainstFaults.
    bool failed = !error;
    m_master->writePropertyString(7, QStringLiteral("abc"), &failed);
    QCOMPARE(failed, error);
    QCOMPARE(errors.size(), 0);
    // Code 104, address 14 low byte first, the text, then a zero byte.
    QCOMPARE(m_slave.requests().last().mid(7).toHex(' '),
             QByteArray::fromHex("68 0e00 616263 00").toHex(' '));
    QCOMPARE(m_slave.propertyValue(7), QVariant(QStringLiteral("abc")));
    // Restores the text that other tests read from property 7.
    m_master->writePropertyString(7, QStringLiteral("hello"));

    // A text longer than one frame carries is refused without sending.
    const int before = m_slave.requestCount();
    // A 249-byte text makes a PDU of 1 + 2 + 249 + 1 = 253 bytes, which fits; 250 bytes would make
    // 254.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Refused writing a text of 250 bytes")));
    failed = false;
    m_master->writePropertyString(7, QString(250, QLatin1Char('a')), &failed);
    QVERIFY(failed);
    QCOMPARE(m_slave.requestCount(), before);
    m_master->writePropertyString(7, QString(249, QLatin1Char('a')), &failed);
    QVERIFY(!failed);
    QCOMPARE(m_slave.propertyValue(7).toString().size(), 249);
    m_master->writePropertyString(7, QStringLiteral("hello"));
}

void TestModbusTcpMaster::writeStringOnClosedConnection_data()
{
    QTest::addColumn<bool>("closedBefore");
    QTest::newRow("closed while idle") << true;
    QTest::newRow("closed on the request") << false;
}

void TestModbusTcpMaster::writeStringOnClosedConnection()
{
    QFETCH(bool, closedBefore);
    if (closedBefore) {
        // One exchange first, so that the slave has taken the connection it is to close.
        QCOMPARE(m_master->readHoldingRegisters(10, 2).size(), 2);
        m_slave.closeConnections();
        // The master's socket is its child; waiting for its state ensures the close has been seen
        // before the write.
        QTRY_COMPARE_WITH_TIMEOUT(m_master->findChild<QTcpSocket*>()->state(),
                                  QAbstractSocket::UnconnectedState, eventTimeoutMs);
    } else {
        m_slave.setFaults({FakeModbusSlave::CloseConnection});
    }
    // Told apart from a device that does not answer this code: the text may not have arrived.
    bool failed = false;
    m_master->writePropertyString(7, QStringLiteral("abc"), &failed);
    QVERIFY(failed);
    m_master->writePropertyString(7, QStringLiteral("hello"));
}

void TestModbusTcpMaster::propertyListWalkAndMutex()
{
    bool error = false;
    QCOMPARE(m_master->readPropertyName(4002, &error), QStringLiteral("MGM_ITER_Mutex"));
    // Register 8004 belongs to property 4002; it is written here and set back to 0 at the end.
    m_master->writeMultipleRegisters(8004, {0x1234}, &error);
    QVERIFY(!error);
    QCOMPARE(m_slave.registerValue(8004), quint16(0x1234));
    m_master->writeMultipleRegisters(8002, {0, 0}, &error);
    // After 8002 and 8003 are cleared and 8000 and 8001 written, each read of 8002 gives the next
    // property number, ending with 0xFFFF.
    m_master->writeMultipleRegisters(8000, {0xC275, 10}, &error);
    QVERIFY(!error);
    QList<int> numbers;
    // At most 20 reads, so a walk that never ends fails the comparison instead of hanging.
    for (int i = 0; i < 20; ++i) {
        const QVector<quint16> pair = m_master->readHoldingRegisters(8002, 2, &error);
        QCOMPARE(pair.size(), 2);
        if (pair.at(0) == 0xFFFF)
            break;
        numbers.append(pair.at(0));
    }
    // Every property added in initTestCase, in ascending order.
    QCOMPARE(numbers, (QList<int>{5, 7, 8, 9, 10, 11, 4002}));
    m_master->writeMultipleRegisters(8004, {0}, &error);
    QCOMPARE(m_slave.registerValue(8004), quint16(0));
}

void TestModbusTcpMaster::connectRefusedEmitsOneError()
{
    quint16 closedPort = 0;
    {
        // The server takes a free port and closes at the end of the block, so connecting there is
        // refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    MorvathModbusTcpMaster master;
    QSignalSpy errors(&master, &ModbusTcpMaster::error);
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(localHost, closedPort);
    // The connect runs queued on this thread and reports inside the wait.
    QVERIFY(errors.wait(5000));
    QVERIFY(queuedEventsHandled(&master, eventTimeoutMs)); // whatever the connect left queued
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(connected.size(), 0);
    bool error = false;
    // With no connection the read fails at once.
    QVERIFY(master.readHoldingRegisters(10, 2, &error).isEmpty());
    QVERIFY(error);
}

void TestModbusTcpMaster::reconnectOnOpenSocket()
{
    QSignalSpy connected(m_master.get(), &ModbusTcpMaster::connected);
    // Connecting again on an open socket still ends in connected and a working exchange.
    m_master->connectToHost(localHost, m_slave.port());
    QVERIFY(connected.wait(5000));
    bool error = false;
    QCOMPARE(m_master->readHoldingRegisters(10, 2, &error), (QVector<quint16>{0x0001, 0x0002}));
    QVERIFY(!error);
}

void TestModbusTcpMaster::unitIdentifierWarnsWhileConnected()
{
    QTest::ignoreMessage(QtWarningMsg,
                         "Changing the unit identifier during an open connection is not recommended.");
    m_master->setUnitIdentifier(1);
    QCOMPARE(int(m_master->unitIdentifier()), 1);
    m_master->readHoldingRegisters(10, 2);
    // Byte 6 of a frame is the unit identifier.
    QCOMPARE(int(quint8(m_slave.requests().last().at(6))), 1);
    m_master->close();
    // After close the protocol identifier changes with no warning expected.
    m_master->setProtocolIdentifier(7);
    QCOMPARE(int(m_master->protocolIdentifier()), 7);
}

void TestModbusTcpMaster::silentPeerFailsWithinBudget_data()
{
    QTest::addColumn<FakeModbusSlave::Fault>("fault");
    QTest::addColumn<bool>("connectionKept");
    // Silence keeps the connection: no bytes arrived, so the stream is still in step.
    QTest::newRow("silence") << FakeModbusSlave::Silence << true;
    // Part of a frame in the last wait: the wait for the rest is only what is left of the budget,
    // and the stream is out of step, so the connection is closed.
    QTest::newRow("part of a frame late") << FakeModbusSlave::LatePartialReply << false;
}

void TestModbusTcpMaster::silentPeerFailsWithinBudget()
{
    QFETCH(FakeModbusSlave::Fault, fault);
    QFETCH(bool, connectionKept);
    QSignalSpy errors(m_master.get(), &ModbusTcpMaster::error);
    m_slave.setFaults({fault});
    QElapsedTimer clock;
    clock.start();
    bool error = false;
    {
        ReceiveWaits waits;
        QVERIFY(m_master->readHoldingRegisters(10, 2, &error).isEmpty());
        const qint64 elapsed = clock.elapsed();
        QVERIFY(error);
        // Six waits of two seconds on the master's clock, and none past them; by the wall clock,
        // waits that outlast their time end well past the bound.
        QVERIFY2(elapsed >= 11500 && elapsed < budgetBoundMs, qPrintable(QString::number(elapsed)));
        QVERIFY(waits.ranOut());
        // At most six two-second waits fit in the twelve-second budget.
        QVERIFY2(waits.timedOut().size() <= 6, qPrintable(waits.text()));
        // The part came 10.5 s after the request: the wait for the rest was cut to what was left.
        if (fault == FakeModbusSlave::LatePartialReply) {
            QVERIFY2(!waits.shortened().isEmpty(), qPrintable(waits.text()));
            QVERIFY2(waits.shortened().last() <= 1500, qPrintable(waits.text()));
        }
    }
    // One error signal, a time-out, however many waits ran out.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketTimeoutError);
    if (!connectionKept) {
        expectClosedConnection();
        return;
    }
    error = false;
    QCOMPARE(m_master->readHoldingRegisters(10, 2, &error), (QVector<quint16>{0x0001, 0x0002}));
    QVERIFY(!error);
}

void TestModbusTcpMaster::shutdownAbortsBlockedRequest()
{
    // The last slot, so it runs after every other test.
    m_slave.setFaults({FakeModbusSlave::Silence});
    const int sent = m_slave.requestCount();
    std::atomic<bool> returned{false};
    // The shutdown comes while the request waits for its reply.
    std::thread consoleThread([this, sent, &returned] {
        // Polls until the slave has counted the request; returned ends the loop if the read
        // finishes without it.
        while (m_slave.requestCount() == sent && !returned)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Emitted from this thread while the test thread is blocked in the read.
        emit ShutdownDetector::instance()->aboutToBeKilled();
    });
    ReceiveWaits waits;
    bool error = false;
    const QVector<quint16> registers = m_master->readHoldingRegisters(10, 2, &error);
    // Set before the join so that the polling loop can end.
    returned = true;
    consoleThread.join();
    QVERIFY(registers.isEmpty());
    QVERIFY(error);
    // Ended by the shutdown: the master's clock had time left.
    QVERIFY(!waits.ranOut());

    // Nothing more is sent once the process is going down.
    const int before = m_slave.requestCount();
    error = false;
    // A name read, too, fails without sending.
    QVERIFY(m_master->readPropertyName(5, &error).isEmpty());
    QVERIFY(error);
    QCOMPARE(m_slave.requestCount(), before);
}

QTEST_GUILESS_MAIN(TestModbusTcpMaster)
#include "tst_modbustcpmaster.moc"
