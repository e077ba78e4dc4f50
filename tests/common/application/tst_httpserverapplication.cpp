/*
 * Tests the HTTP server worker as the application runs it: on a thread of its own, started by that
 * thread's started signal and stopped by its finished signal. ServerThread builds this
 * arrangement, collects the ports the worker reports through a queued connection into the test
 * thread, and tears everything down in order. answers() is a blocking client that sends one GET
 * and checks that the path comes back. The tests cover a picked port for port zero, a busy port,
 * stopping with an open connection, the reply when no handler is set, listen-address lists, and
 * reachability from a second network namespace.
 */
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include "application/httpserverapplicationworker.h"
#include "eventwait.h"
#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "netnspair.h"

// QFETCH needs these types registered, for the QHostAddress and QList<QHostAddress> columns of the
// data-driven tests.
Q_DECLARE_METATYPE(QHostAddress)
Q_DECLARE_METATYPE(QList<QHostAddress>)

namespace {

// The worker on a server thread of its own, as the application runs it. The ports it reports from
// that thread are taken here, in the test's thread.
struct ServerThread
{
    QThread thread;
    // Owned here and deleted in the destructor once the thread has ended; a test that deletes it
    // early sets it to null, and the destructor's delete of a null pointer then does nothing.
    HttpServerApplicationWorker* worker;
    // Lives in the constructing thread, so the queued started connection runs its lambda there and
    // only the test thread touches startedPorts.
    QObject receiver;
    // Every port reported by started, in order; stays empty when start() could not listen.
    QList<int> startedPorts;

    // All setup happens before moveToThread, while the worker still belongs to the caller; the
    // caller then starts `thread` itself. With withHandler false no handler is set at all.
    explicit ServerThread(int port, bool withHandler = true, const QList<QHostAddress>& addresses = {})
        : worker(new HttpServerApplicationWorker(port))
    {
        // The append runs only when the test thread processes events, as inside waitStarted's
        // loop, never on the server thread.
        QObject::connect(
            worker, &HttpServerApplicationWorker::started, &receiver,
            [this](int picked) { startedPorts.append(picked); }, Qt::QueuedConnection);
        worker->setListenAddresses(addresses);
        if (withHandler) {
            // Answers 200 with the request path as the body, so GET /probe gives a reply ending in
            // /probe, which answers() and the tests look for.
            worker->setRequestHandler([](QHttpRequest* request, QHttpResponse* response) {
                response->setStatusCode(200);
                response->end(request->url().path().toUtf8());
            });
        }
        // From here on the worker's slots run on the server thread: start when the thread starts
        // and stop when its event loop ends.
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &HttpServerApplicationWorker::start);
        QObject::connect(&thread, &QThread::finished, worker, &HttpServerApplicationWorker::stop);
    }
    ~ServerThread()
    {
        // Quit and wait before the delete, so the worker is destroyed only after stop has run and
        // its thread handles no more events.
        thread.quit();
        thread.wait();
        delete worker;
    }

    // True once the worker's report of its start has come here.
    bool waitStarted()
    {
        // Turns this thread's event loop so the queued append can run; false when no report comes
        // within eventTimeoutMs.
        return runEventsUntil([this] { return !startedPorts.isEmpty(); }, eventTimeoutMs);
    }
    // True once the server thread has run start() and what it reported has been handled here.
    bool startHandled()
    {
        // start() runs before the server thread handles anything queued to it, and what it
        // reported was queued here before this thread's marker.
        return queuedEventsHandled(worker, eventTimeoutMs) && queuedEventsHandled(&receiver, eventTimeoutMs);
    }
};

// IPv4 loopback first, IPv6 second; heldAddressMeansNotListening picks the other member by index.
const QList<QHostAddress> loopbackPair{QHostAddress(QHostAddress::LocalHost),
                                       QHostAddress(QHostAddress::LocalHostIPv6)};

// True when a GET to the address and port is answered 200.
bool answers(const QHostAddress& address, int port)
{
    QTcpSocket client;
    // connectToHost takes a quint16; ports here always come from a listening socket.
    client.connectToHost(address, quint16(port));
    if (!client.waitForConnected(eventTimeoutMs))
        return false;
    client.write("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    QDeadlineTimer deadline(eventTimeoutMs);
    // Reads until the echoed path ends the reply, the deadline passes or the server closes; each
    // wait is capped at 100 ms so the other two conditions are checked again.
    while (!reply.endsWith("/probe") && !deadline.hasExpired() &&
           client.state() == QAbstractSocket::ConnectedState) {
        client.waitForReadyRead(100);
        reply += client.readAll();
    }
    // A reply from a server without the echo handler, such as a 404, counts as not answering.
    return reply.startsWith("HTTP/1.1 200") && reply.endsWith("/probe");
}

// Every message of any type while recordMessages is installed; listenAddresses searches it for the
// expected debug line.
QStringList messages;
void recordMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    messages.append(message);
}
} // namespace

class TestHttpServerApplication : public QObject
{
    Q_OBJECT
private slots:
    void portZeroReportsPickedPort();
    void busyPortReportsNothing();
    void stopWithOpenConnectionIsQuiet();
    void withoutHandlerAnswers404();
    void listenAddresses_data();
    void listenAddresses();
    void heldAddressMeansNotListening_data();
    void heldAddressMeansNotListening();
    void loopbackIsNotReachableOnOtherAddresses_data();
    void loopbackIsNotReachableOnOtherAddresses();
};

void TestHttpServerApplication::portZeroReportsPickedPort()
{
    // Port 0 lets the system pick the port, which the worker must then report.
    ServerThread server(0);
    server.thread.start();
    QVERIFY(server.waitStarted());
    const int port = server.startedPorts.at(0);
    QVERIFY(port > 0);
    // The worker's port() must match what it reported, not the 0 it was given.
    QCOMPARE(server.worker->port(), port);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(client.waitForConnected(eventTimeoutMs));
    client.write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    // The comma expression waits up to 50 ms, appends what arrived, then tests the whole reply;
    // QTRY repeats it until the path ends the reply or eventTimeoutMs passes.
    QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).endsWith("/hello"),
                             eventTimeoutMs);
    QVERIFY(reply.startsWith("HTTP/1.1 200"));
}

void TestHttpServerApplication::busyPortReportsNothing()
{
    QTcpServer holder;
    // Port 0 picks a free port, which the holder then keeps, so the worker's listen on it fails.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    ServerThread server(holder.serverPort());
    // Declares the warning as expected and keeps it out of the test output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("http server cannot listen on port"));
    server.thread.start();
    // startHandled rather than waitStarted, since a failed start reports no port to wait for.
    QVERIFY(server.startHandled());
    QCOMPARE(server.worker->port(), 0);
    QCOMPARE(server.startedPorts, QList<int>());
}

namespace {
// Everything above debug and info level, collected while recordWarnings is installed.
QStringList warnings;
void recordWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings.append(message);
}
} // namespace

// A client that keeps its connection open must not leave objects of the ended server thread to be
// torn down from another one.
void TestHttpServerApplication::stopWithOpenConnectionIsQuiet()
{
    // Declared outside the block so its connection stays open while the server thread stops and
    // the worker is deleted.
    QTcpSocket client;
    {
        ServerThread server(0);
        server.thread.start();
        QVERIFY(server.waitStarted());
        client.connectToHost(QHostAddress::LocalHost, quint16(server.worker->port()));
        QVERIFY(client.waitForConnected(eventTimeoutMs));
        client.write("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray reply;
        QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).endsWith("/keep"),
                                 eventTimeoutMs);

        warnings.clear();
        // Installed only around the shutdown, so only what stopping prints is recorded.
        const QtMessageHandler previous = qInstallMessageHandler(recordWarnings);
        server.thread.quit();
        server.thread.wait();
        delete server.worker;
        // Nulled so the destructor's quit and wait on the ended thread and its delete do nothing
        // more.
        server.worker = nullptr;
        qInstallMessageHandler(previous);
    }
    QCOMPARE(warnings, QStringList());
}

// An application that set no handler still answers, so no connection waits forever.
void TestHttpServerApplication::withoutHandlerAnswers404()
{
    // No handler: the worker must still answer each request.
    ServerThread server(0, false);
    server.thread.start();
    QVERIFY(server.waitStarted());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(server.startedPorts.at(0)));
    QVERIFY(client.waitForConnected(eventTimeoutMs));
    client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    // Waits only for the end of the headers, since the body of the answer is not known.
    QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).contains("\r\n\r\n"),
                             eventTimeoutMs);
    QVERIFY(reply.startsWith("HTTP/1.1 404"));
}

void TestHttpServerApplication::listenAddresses_data()
{
    QTest::addColumn<QList<QHostAddress>>("addresses");
    QTest::addColumn<QList<QHostAddress>>("reachable");
    QTest::addColumn<QString>("debugLine");

    const QHostAddress v4(QHostAddress::LocalHost);
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    // An empty list means every address, so both loopback addresses answer on one port.
    QTest::newRow("any address") << QList<QHostAddress>() << QList<QHostAddress>{v4, v6} << QString();
    QTest::newRow("loopback pair, one port") << loopbackPair << QList<QHostAddress>{v4, v6} << QString();
    // A missing address is skipped with a debug line naming it, and the server still comes up on
    // the rest.
    QTest::newRow("an address the machine lacks is left out")
        << QList<QHostAddress>{v4, QHostAddress(QStringLiteral("2001:db8::77"))} << QList<QHostAddress>{v4}
        << QStringLiteral("no address 2001:db8::77 on this machine");
}

void TestHttpServerApplication::listenAddresses()
{
    QFETCH(QList<QHostAddress>, addresses);
    QFETCH(QList<QHostAddress>, reachable);
    QFETCH(QString, debugLine);

    messages.clear();
    // The previous handler is restored before QVERIFY, because a failing QVERIFY returns at once
    // and would leave recordMessages installed.
    const QtMessageHandler previous = qInstallMessageHandler(recordMessages);
    ServerThread server(0, true, addresses);
    server.thread.start();
    const bool wasStarted = server.waitStarted();
    qInstallMessageHandler(previous);
    QVERIFY(wasStarted);
    const int port = server.startedPorts.at(0);
    QVERIFY(port > 0);
    for (const QHostAddress& address : reachable)
        QVERIFY2(answers(address, port), qPrintable(address.toString()));
    // Rows with an empty debugLine check reachability only.
    if (!debugLine.isEmpty())
        QVERIFY2(!messages.filter(debugLine).isEmpty(), qPrintable(messages.join('\n')));
}

void TestHttpServerApplication::heldAddressMeansNotListening_data()
{
    QTest::addColumn<QHostAddress>("held");
    QTest::newRow("127.0.0.1 held") << QHostAddress(QHostAddress::LocalHost);
    QTest::newRow("::1 held") << QHostAddress(QHostAddress::LocalHostIPv6);
    QTest::newRow("any address held") << QHostAddress(QHostAddress::Any);
}

// A server that got only one of the addresses would leave the other to whoever holds it.
void TestHttpServerApplication::heldAddressMeansNotListening()
{
    QFETCH(QHostAddress, held);
    QTcpServer holder;
    // The holder takes a free port on one address; the worker is then asked for that same port on
    // both loopback addresses.
    QVERIFY(holder.listen(held, 0));
    ServerThread server(holder.serverPort(), true, loopbackPair);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("http server cannot listen on port"));
    server.thread.start();
    QVERIFY(server.startHandled());
    QCOMPARE(server.worker->port(), 0);
    QCOMPARE(server.startedPorts, QList<int>());
    // Nothing of the server is left on the free address.
    const QHostAddress other =
        held == QHostAddress(QHostAddress::LocalHost) ? loopbackPair.at(1) : loopbackPair.at(0);
    // With any address held both loopback addresses belong to the holder, so no free address is
    // left to probe.
    if (held != QHostAddress(QHostAddress::Any))
        QVERIFY(!answers(other, holder.serverPort()));
}

void TestHttpServerApplication::loopbackIsNotReachableOnOtherAddresses_data()
{
    QTest::addColumn<QList<QHostAddress>>("addresses");
    QTest::addColumn<bool>("reachableOnVeth");
    // Listening on every address makes the server reachable on the peer's address too; the
    // loopback pair keeps it local.
    QTest::newRow("any address") << QList<QHostAddress>() << true;
    QTest::newRow("loopback pair") << loopbackPair << false;
}

void TestHttpServerApplication::loopbackIsNotReachableOnOtherAddresses()
{
    QFETCH(QList<QHostAddress>, addresses);
    QFETCH(bool, reachableOnVeth);
    const QString reason = NetnsPair::unavailableReason();
    // Without network namespace support the test is skipped with the reason given.
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    NetnsPair pair(QStringLiteral("10.83.0"));
    const QString failed = pair.create();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The server thread starts in the namespace of the thread that starts it.
    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));
    // Built and started after entering, so its thread listens in the peer namespace.
    ServerThread server(0, true, addresses);
    server.thread.start();
    QVERIFY(server.waitStarted());
    const int port = server.startedPorts.at(0);
    QVERIFY(answers(QHostAddress(QHostAddress::LocalHost), port));
    QCOMPARE(answers(QHostAddress(pair.peerAddress()), port), reachableOnVeth);
    // The server thread ends before this thread leaves the namespace.
    server.thread.quit();
    server.thread.wait();
    pair.leave();
}

QTEST_GUILESS_MAIN(TestHttpServerApplication)
#include "tst_httpserverapplication.moc"
