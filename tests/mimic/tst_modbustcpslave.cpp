/*
 * Drives ModbusTcpSlave with hand-built Modbus TCP frames through RawMaster and plain QTcpSocket
 * clients, checking replies byte for byte, the read and write signals, and the stored registers.
 * After each request under test, most cases send the sentinel read and wait for its known reply.
 * That shows the slave neither answered nor hung up on what came before. Other cases cover framing
 * across and within TCP segments, failures confined to one connection, cleanup of closed sockets,
 * stop(), a busy port and running out of file descriptors. Each test builds its own slave on a
 * system-chosen port.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include <QtTest>

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>

#include "joiningthread.h"
#include "modbus/modbustcpslave.h"
#include "rawmaster.h"

namespace {
// A read of registers 0 and 1, used to show that nothing was sent before it.
const QByteArray sentinelRequest = QByteArray::fromHex("7777000000060103"
                                                       "00000002");
// Same transaction id, MBAP length 7 (unit, function, byte count and four data bytes); both
// registers read zero because no test that uses the sentinel sets registers 0 or 1.
const QByteArray sentinelReply = QByteArray::fromHex("7777000000070103"
                                                     "04"
                                                     "00000000");
// The slave tries to accept again a second after a failed accept: served by then, with a
// loaded machine's margin.
constexpr qint64 acceptRetryBoundMs = 5000;
} // namespace

class TestModbusTcpSlave : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void requestSplitOverTwoSegments();
    void twoRequestsInOneSegment();
    void requestArrivingDuringAReplyIsAnswered();
    void badLengthClosesOnlyThatConnection();
    void disconnectedMastersLeaveNoSockets();
    void stopKeepsOpenConnections();
    void busyPortLeavesTheSlaveStopped();
    void acceptResumesAfterDescriptorsRunOut();
    void registerValues();
};

void TestModbusTcpSlave::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestModbusTcpSlave::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // empty: no reply
    QTest::addColumn<QString>("signal");   // "read", "written" or empty
    // The two arguments of the first emission, start register and count.
    QTest::addColumn<QList<quint16>>("arguments");

    // Registers 10 = 0x1234 and 11 = -1 are set; 12 holds a text.
    QTest::newRow("write example") << QByteArray::fromHex("00020000000BFF101F42000204"
                                                          "00000000")
                                   << QByteArray::fromHex("000200000006FF101F420002") << "written"
                                   << QList<quint16>{8002, 2};
    // Unit id 0x11 is echoed in the reply, as are 0xFF and the sentinel's 1; register 11, set to
    // -1, reads as FFFF.
    QTest::newRow("read") << QByteArray::fromHex("0003000000061103000A0002")
                          << QByteArray::fromHex("0003000000071103041234FFFF") << "read"
                          << QList<quint16>{10, 2};
    // A register holding text reads as zero, yet the read signal still fires.
    QTest::newRow("read text register")
        << QByteArray::fromHex("000300000006FF03000C0001") << QByteArray::fromHex("000300000005FF03020000")
        << "read" << QList<quint16>{12, 1};
    // A count of zero is answered with byte count 0 and no data (MBAP length 3), and still emits
    // read.
    QTest::newRow("count 0") << QByteArray::fromHex("000400000006FF03000A0000")
                             << QByteArray::fromHex("000400000003FF0300") << "read" << QList<quint16>{10, 0};
    QTest::newRow("unset registers") << QByteArray::fromHex("000500000006FF0301000003")
                                     << QByteArray::fromHex("000500000009FF0306000000000000") << "read"
                                     << QList<quint16>{256, 3};
    // Register 65535 alone is in range; the next row asks for 2 from 65535, which passes the end
    // and gets no reply.
    QTest::newRow("last register") << QByteArray::fromHex("000600000006FF03FFFF0001")
                                   << QByteArray::fromHex("000600000005FF03020000") << "read"
                                   << QList<quint16>{65535, 1};
    QTest::newRow("read past 65535") << QByteArray::fromHex("000700000006FF03FFFF0002") << QByteArray() << ""
                                     << QList<quint16>{};
    // 0x7E = 126 is one more than the 125 registers the interop test reads successfully, so no
    // reply comes.
    QTest::newRow("read of 126") << QByteArray::fromHex("000800000006FF030000007E") << QByteArray() << ""
                                 << QList<quint16>{};
    // 0x8000 = 32768 is refused like 126; its byte count of 65536 fits neither a byte nor 16 bits.
    QTest::newRow("read of 32768") << QByteArray::fromHex("000900000006FF0300008000") << QByteArray() << ""
                                   << QList<quint16>{};
    // Count 2 needs byte count 4; 5 is refused even though the frame carries five data bytes (MBAP
    // length 0x0C = 12).
    QTest::newRow("byte count not twice the count")
        << QByteArray::fromHex("000A0000000CFF1000140002050000000000") << QByteArray() << ""
        << QList<quint16>{};
    // Count 0x80 = 128 is five more than the 123 the interop test writes successfully, so it is
    // refused.
    QTest::newRow("write of 128 registers")
        << QByteArray::fromHex("000B00000007FF100014008000") << QByteArray() << "" << QList<quint16>{};
    // Function 4 gets no reply, not even an exception response, and the connection stays open.
    QTest::newRow("function code 4") << QByteArray::fromHex("000C00000006FF04000A0001") << QByteArray() << ""
                                     << QList<quint16>{};
    // This row and the next three have an MBAP length too short for the function's fields; each is
    // dropped silently and the sentinel is still answered.
    QTest::newRow("read without data")
        << QByteArray::fromHex("000D00000002FF03") << QByteArray() << "" << QList<quint16>{};
    QTest::newRow("read short") << QByteArray::fromHex("000E00000005FF03000A00") << QByteArray() << ""
                                << QList<quint16>{};
    QTest::newRow("write short") << QByteArray::fromHex("000F00000006FF1000140001") << QByteArray() << ""
                                 << QList<quint16>{};
    QTest::newRow("write values missing")
        << QByteArray::fromHex("001000000008FF10001400020400") << QByteArray() << "" << QList<quint16>{};
}

void TestModbusTcpSlave::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, signal);
    QFETCH(QList<quint16>, arguments);

    ModbusTcpSlave slave;
    slave.setHoldingRegister(10, 0x1234);
    // -1 is stored and served as 0xFFFF, as the read row expects.
    slave.setHoldingRegister(11, -1);
    slave.setHoldingRegister(12, QStringLiteral("text"));
    slave.setHoldingRegister(20, 99);
    slave.start(0);
    QVERIFY(slave.serverPort() != 0);
    QSignalSpy read(&slave, &ModbusTcpSlave::holdingRegisterRead);
    QSignalSpy written(&slave, &ModbusTcpSlave::holdingRegisterWritten);

    RawMaster master(slave.serverPort());
    QVERIFY(master.connected());
    master.send(request);
    // Sent back to back, the two may arrive in one segment; the replies must still come in order.
    master.send(sentinelRequest);
    if (!reply.isEmpty())
        QCOMPARE(master.receive(reply.size()), reply);
    // Nothing else came before the sentinel's reply.
    QCOMPARE(master.receive(sentinelReply.size()), sentinelReply);
    // No refused request may close the connection.
    QCOMPARE(master.socket().state(), QAbstractSocket::ConnectedState);

    // The sentinel itself emits one read, so read rows expect 2 and all other rows expect 1.
    QCOMPARE(read.size(), 1 + (signal == QLatin1String("read")));
    QCOMPARE(written.size(), int(signal == QLatin1String("written")));
    // When no signal is expected, the spy chosen does not matter because its arguments are not
    // checked.
    QSignalSpy& spy = signal == QLatin1String("written") ? written : read;
    if (!signal.isEmpty()) {
        QCOMPARE(spy.at(0).at(0).value<quint16>(), arguments.at(0));
        QCOMPARE(spy.at(0).at(1).value<quint16>(), arguments.at(1));
    }
    // Only a well-formed write stores; register 20 is one a refused write would have changed.
    QCOMPARE(slave.holdingRegister(20), QVariant(99));
    // The write example puts four zero bytes at 0x1F42 = 8002, so 8002 and 8003 read back as
    // QVariant(0).
    if (signal == QLatin1String("written")) {
        QCOMPARE(slave.holdingRegister(8002), QVariant(0));
        QCOMPARE(slave.holdingRegister(8003), QVariant(0));
    }
}

void TestModbusTcpSlave::requestSplitOverTwoSegments()
{
    ModbusTcpSlave slave;
    slave.start(0);
    RawMaster master(slave.serverPort());
    QVERIFY(master.connected());
    const QByteArray request = QByteArray::fromHex("002A00000009FF1000050001020102");
    // Five bytes stop in the middle of the two-byte length field, so the slave must keep a partial
    // header.
    master.send(request.left(5));
    // The answer on a second connection shows that the slave has taken in the first piece.
    RawMaster other(slave.serverPort());
    QVERIFY(other.connected());
    other.send(sentinelRequest);
    QCOMPARE(other.receive(sentinelReply.size()), sentinelReply);
    master.send(request.mid(5));
    // The reply echoes address 5 and count 1, and data bytes 01 02 are stored as 0x0102.
    QCOMPARE(master.receive(12), QByteArray::fromHex("002A00000006FF1000050001"));
    QCOMPARE(slave.holdingRegister(5), QVariant(0x0102));
}

void TestModbusTcpSlave::twoRequestsInOneSegment()
{
    ModbusTcpSlave slave;
    slave.start(0);
    RawMaster master(slave.serverPort());
    QVERIFY(master.connected());
    // A write and a read of what it wrote, in one segment: answered in order.
    master.send(QByteArray::fromHex("000100000009FF100005000102ABCD") +
                QByteArray::fromHex("000200000006FF0300050001"));
    // The read returns 0xABCD, so the write took effect before the second frame in the same buffer
    // was handled.
    QCOMPARE(master.receive(12), QByteArray::fromHex("000100000006FF1000050001"));
    QCOMPARE(master.receive(11), QByteArray::fromHex("000200000005FF0302ABCD"));
}

void TestModbusTcpSlave::requestArrivingDuringAReplyIsAnswered()
{
    ModbusTcpSlave slave;
    slave.setHoldingRegister(5, 0x1234);
    slave.start(0);
    const quint16 port = slave.serverPort();
    const auto request = [](char transaction) {
        return QByteArray::fromHex("00") + transaction + QByteArray::fromHex("00000006FF0300050001");
    };
    const auto reply = [](char transaction) {
        return QByteArray::fromHex("00") + transaction + QByteArray::fromHex("00000005FF03021234");
    };

    // The master sends two requests in one segment and a third once the first is answered. The
    // slave holds after that first answer until the third has arrived, so it comes in while the
    // second answer is being written.
    QSemaphore thirdSent;
    // Only the first read emission blocks; the counter lets every later one pass straight through.
    int reads = 0;
    connect(&slave, &ModbusTcpSlave::holdingRegisterRead, &slave, [&] {
        if (reads++ != 0)
            return;
        QVERIFY(thirdSent.tryAcquire(1, 20000));
        // With a single master, the only QTcpSocket child is that master's connection.
        auto* socket = slave.findChild<QTcpSocket*>();
        QVERIFY(socket);
        // poll waits until the third request's bytes are readable on the slave's socket, so they
        // are certainly there when the loop resumes.
        pollfd readable{int(socket->socketDescriptor()), POLLIN, 0};
        QCOMPARE(::poll(&readable, 1, 20000), 1);
    });
    QByteArray received;
    std::atomic<bool> done{false};
    JoiningThread master([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(20000)) {
            socket.write(request(1) + request(2));
            socket.waitForBytesWritten(20000);
            // 11 bytes make one reply; the third request goes out only after it.
            while (received.size() < 11 && socket.waitForReadyRead(20000))
                received += socket.readAll();
            socket.write(request(3));
            socket.waitForBytesWritten(20000);
        }
        thirdSent.release();
        QDeadlineTimer deadline(20000);
        // 33 bytes are three 11-byte replies; one deadline bounds the whole wait, not each read.
        while (received.size() < 33 && socket.waitForReadyRead(int(deadline.remainingTime())))
            received += socket.readAll();
        done = true;
    });
    // QTRY spins the event loop so the slave can serve while the thread runs.
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    master.join();
    // Compared as hex so that a failure prints readable bytes.
    QCOMPARE(received.toHex(), (reply(1) + reply(2) + reply(3)).toHex());
}

void TestModbusTcpSlave::badLengthClosesOnlyThatConnection()
{
    ModbusTcpSlave slave;
    slave.start(0);
    RawMaster bad(slave.serverPort());
    RawMaster good(slave.serverPort());
    QVERIFY(bad.connected());
    QVERIFY(good.connected());
    QSignalSpy closed(&bad.socket(), &QTcpSocket::disconnected);
    // Length field 0xFFFF leads the slave to close this socket; the other connection must go on
    // being served.
    bad.send(QByteArray::fromHex("00010000FFFFFF0300000001"));
    QVERIFY(closed.wait(5000));
    good.send(sentinelRequest);
    QCOMPARE(good.receive(sentinelReply.size()), sentinelReply);
}

void TestModbusTcpSlave::disconnectedMastersLeaveNoSockets()
{
    ModbusTcpSlave slave;
    slave.start(0);
    // Three hundred short connections, every second one sending a request before hanging up, check
    // that each closed connection's socket object is deleted.
    for (int i = 0; i < 300; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, slave.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        if (i % 2)
            socket.write(sentinelRequest);
        socket.disconnectFromHost();
        // Pumping events every tenth connection lets the slave accept and handle closes while
        // connections keep coming, not only in one burst at the end.
        if (i % 10 == 0)
            QCoreApplication::processEvents();
    }
    // Zero child sockets means every accepted socket was removed after its peer left.
    QTRY_COMPARE_WITH_TIMEOUT(slave.findChildren<QTcpSocket*>().size(), 0, 30000);
    // Still serving.
    RawMaster master(slave.serverPort());
    QVERIFY(master.connected());
    master.send(sentinelRequest);
    QCOMPARE(master.receive(sentinelReply.size()), sentinelReply);
}

void TestModbusTcpSlave::stopKeepsOpenConnections()
{
    ModbusTcpSlave slave;
    slave.start(0);
    const quint16 port = slave.serverPort();
    RawMaster open(port);
    QVERIFY(open.connected());
    // Waits until the slave holds the connection, so stop() meets an accepted connection rather
    // than one still queued.
    QTRY_COMPARE_WITH_TIMEOUT(slave.findChildren<QTcpSocket*>().size(), 1, 30000);
    slave.stop();
    QVERIFY(!slave.isListening());
    // After stop() the port reads as 0.
    QCOMPARE(slave.serverPort(), quint16(0));
    open.send(sentinelRequest);
    QCOMPARE(open.receive(sentinelReply.size()), sentinelReply);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    // A refused connection shows that nothing listens on the old port any more.
    QVERIFY(!late.waitForConnected(30000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestModbusTcpSlave::busyPortLeavesTheSlaveStopped()
{
    QTcpServer occupant;
    // A plain server holds the port, so the slave's listen must fail.
    QVERIFY(occupant.listen(QHostAddress::Any));
    ModbusTcpSlave slave;
    // ignoreMessage also requires the message: the test fails if the slave does not log it.
    QTest::ignoreMessage(
        QtCriticalMsg, qPrintable(QStringLiteral("Failed listening on port %1").arg(occupant.serverPort())));
    slave.start(occupant.serverPort());
    QVERIFY(!slave.isListening());
    // Registers still work on a slave that never started listening.
    slave.setHoldingRegister(1, 5);
    QCOMPARE(slave.holdingRegister(1), QVariant(5));
}

void TestModbusTcpSlave::acceptResumesAfterDescriptorsRunOut()
{
    ModbusTcpSlave slave;
    slave.start(0);
    // The listener is a QTcpServer child of the slave; its acceptError signal reports the failed
    // accept.
    QTcpServer* server = slave.findChild<QTcpServer*>();
    QVERIFY(server);
    QSignalSpy acceptErrors(server, &QTcpServer::acceptError);
    // A sanitizer build checks the type behind a call the first time it meets it, with a pipe of
    // its own that it could not open once the descriptors are used up: what runs then (the
    // socket, the slave's warning, the spy) meets its types here first, on another slave. Not on
    // this one: once a server has accepted, Qt reports its accept errors no more.
    {
        ModbusTcpSlave other;
        other.start(0);
        QSignalSpy accepted(other.findChild<QTcpServer*>(), &QTcpServer::newConnection);
        RawMaster first(other.serverPort());
        QVERIFY(first.connected());
        first.send(sentinelRequest);
        QCOMPARE(first.receive(sentinelReply.size()), sentinelReply);
        QCOMPARE(accepted.count(), 1);
        QString text;
        QDebug(&text) << "accept";
    }

    // Use up the descriptors but one, which the master takes: the slave cannot accept.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Capping at 512 keeps the filler loop short where the limit is high.
    low.rlim_cur = qMin<rlim_t>(saved.rlim_cur, 512);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QList<int> filler;
    // Opens /dev/null until open fails, which uses up the descriptors up to the soft limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        filler.append(fd);
    // Exactly one descriptor is freed: the client's connect takes it, leaving none for the slave's
    // accept.
    if (!filler.isEmpty())
        ::close(filler.takeLast());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, slave.serverPort());
    // The connection completes in the listen queue even though the slave cannot accept it.
    const bool connected = socket.waitForConnected(5000);
    const bool acceptFailed = QTest::qWaitFor([&] { return !acceptErrors.isEmpty(); }, 30000);
    // Timing starts when the descriptors are freed, the earliest moment a retry can succeed.
    QElapsedTimer sinceFreed;
    sinceFreed.start();
    for (int fd : qAsConst(filler))
        ::close(fd);
    // The limit is restored before the QVERIFYs, because a failing check returns early and would
    // leave the process starved of descriptors.
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY(connected);
    QVERIFY(acceptFailed);

    // Descriptors are free again: the waiting connection is taken and served at the slave's next
    // try, a second after the failure; a pause ten times too long would end past the bound.
    socket.write(sentinelRequest);
    // The reply can only arrive once the slave has accepted the waiting connection.
    QTRY_COMPARE_WITH_TIMEOUT(socket.bytesAvailable(), qint64(sentinelReply.size()), 30000);
    const qint64 elapsed = sinceFreed.elapsed();
    QCOMPARE(socket.readAll(), sentinelReply);
    QVERIFY2(elapsed < acceptRetryBoundMs,
             qPrintable(QStringLiteral("served %1 ms after the descriptors were freed").arg(elapsed)));
}

void TestModbusTcpSlave::registerValues()
{
    ModbusTcpSlave slave;
    // Reading a register that was never set returns an invalid QVariant and logs this warning.
    QTest::ignoreMessage(QtWarningMsg, "No register set with number 7");
    QCOMPARE(slave.holdingRegister(7), QVariant());
    slave.setHoldingRegister(7, 1u);
    // A later set replaces the earlier value whatever its type: unsigned 1 gives way to int 2.
    slave.setHoldingRegister(7, 2);
    QCOMPARE(slave.holdingRegister(7), QVariant(2));
}

QTEST_GUILESS_MAIN(TestModbusTcpSlave)
#include "tst_modbustcpslave.moc"
