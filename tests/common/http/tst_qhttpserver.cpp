#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"
#include "http/qhttpserver.h"

namespace {
// The server tries to accept again a second after a failed accept: served by then, with a
// loaded machine's margin.
constexpr qint64 acceptRetryBoundMs = 5000;

struct Reply
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

// One client connection on loopback; reads replies while running the event loop, so the
// server in the same thread keeps working.
class Client
{
public:
    explicit Client(quint16 port)
    {
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool connected()
    {
        QDeadlineTimer deadline(10000);
        while (m_socket.state() != QAbstractSocket::ConnectedState && !deadline.hasExpired())
            QTest::qWait(5);
        return m_socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const QByteArray& data)
    {
        m_socket.write(data);
        m_socket.flush();
    }

    // One byte per write, with the event loop run in between.
    void sendSplit(const QByteArray& data)
    {
        for (char c : data) {
            send(QByteArray(1, c));
            QTest::qWait(1);
        }
    }

    // A reply to HEAD has no body, whatever its content-length says.
    bool readReply(Reply& reply, bool head = false)
    {
        m_head = head;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            m_buffer += m_socket.readAll();
            if (parse(reply))
                return true;
            QTest::qWait(5);
        }
        return false;
    }

    bool closedByServer()
    {
        QDeadlineTimer deadline(10000);
        while (m_socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired())
            QTest::qWait(5);
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }

    // A paused client leaves replies unread, in the network buffers and at the server.
    void pauseReading(bool paused) { m_socket.setReadBufferSize(paused ? 1 : 0); }
    QAbstractSocket::SocketState state() const { return m_socket.state(); }
    void close() { m_socket.abort(); }

private:
    bool parse(Reply& reply)
    {
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        Reply parsed;
        parsed.status = lines.first().split(' ').value(1).toInt();
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            parsed.headers.insert(lines[i].left(colon).toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const int length = m_head ? 0 : parsed.headers.value("content-length").toInt();
        if (m_buffer.size() < end + 4 + length)
            return false;
        parsed.body = m_buffer.mid(end + 4, length);
        m_buffer.remove(0, end + 4 + length);
        reply = parsed;
        return true;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    bool m_head = false;
};

struct Seen
{
    QString method;
    QString path;
    QString query;
    QByteArray host;
    QByteArray body;
    QHostAddress remote;
};

// Answers 200 with the body "ok" and records what it was given.
QHttpServer::Handler recordingHandler(QList<Seen>& seen)
{
    return [&seen](QHttpRequest* request, QHttpResponse* response) {
        seen.append({request->method(), request->url().path(), request->url().query(),
                     request->header("Host"), request->body(), request->remoteAddress()});
        response->addHeader("Cache-Control", "no-cache");
        response->end("ok");
    };
}
} // namespace

class TestQHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void requestSplitIntoSingleBytes_data();
    void requestSplitIntoSingleBytes();
    void malformedRequestIsRejected_data();
    void malformedRequestIsRejected();
    void portZeroPicksFreePort();
    void busyPortFailsWithError();
    void keepAliveAndClose_data();
    void keepAliveAndClose();
    void pipelinedRequestsAnsweredInOrder();
    void unreadRepliesHoldBackFurtherRequests();
    void pipelinedInputIsNotHoarded();
    void continueBeforeBody();
    void asynchronousEndAfterHandlerReturned();
    void requestDeletedWhenClientGoesAway();
    void idleConnectionIsClosed();
    void acceptResumesAfterDescriptorsRunOut();
    void burstOfConnectionsAnsweredInFull();
};

void TestQHttpServer::requestSplitIntoSingleBytes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("GET with query") << QByteArray("GET /?loglevel=*.debug%3Dtrue HTTP/1.1\r\nHost: a\r\n\r\n")
                                    << "GET"
                                    << "loglevel=*.debug%3Dtrue" << QByteArray();
    QTest::newRow("POST with length")
        << QByteArray("POST /?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\na=1&b=2") << "POST"
        << "x=1" << QByteArray("a=1&b=2");
    QTest::newRow("POST chunked") << QByteArray("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
                                                "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
                                  << "POST" << QString() << QByteArray("abcde");
}

void TestQHttpServer::requestSplitIntoSingleBytes()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, method);
    QFETCH(QString, query);
    QFETCH(QByteArray, body);

    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.sendSplit(request.chopped(1));
    QVERIFY(seen.isEmpty());
    client.sendSplit(request.right(1));

    Reply reply;
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("ok"));
    QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].method, method);
    QCOMPARE(seen[0].path, QStringLiteral("/"));
    QCOMPARE(seen[0].query, query);
    QCOMPARE(seen[0].host, QByteArray("a"));
    QCOMPARE(seen[0].body, body);
    QCOMPARE(seen[0].remote, QHostAddress(QHostAddress::LocalHost));
}

void TestQHttpServer::malformedRequestIsRejected_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    const QByteArray post = "POST / HTTP/1.1\r\nHost: a\r\n";
    const QByteArray chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("bad method") << QByteArray("G@T / HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("bad target") << QByteArray("GET /a b HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("control in target") << QByteArray("GET /\x01 HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("bad line end") << QByteArray("GET / HTTP/1.1\rX\r\n\r\n") << 400;
    QTest::newRow("bad protocol name") << QByteArray("GET / HTTX/1.1\r\n\r\n") << 400;
    QTest::newRow("unsupported version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 400;
    QTest::newRow("bad header") << QByteArray("GET / HTTP/1.1\r\nBad Header\r\n\r\n") << 400;
    QTest::newRow("bad content length") << post + "Content-Length: 1x\r\n\r\n" << 400;
    QTest::newRow("length and chunked") << post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        << 400;
    QTest::newRow("bad chunk size") << chunked + "zz\r\nabc\r\n" << 400;
    QTest::newRow("oversized target")
        << "GET /" + QByteArray(QHttpServer::maxHeaderBytes, 'a') + " HTTP/1.1\r\n\r\n"
        << 431;
    QTest::newRow("oversized header")
        << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(QHttpServer::maxHeaderBytes, 'a') + "\r\n\r\n"
        << 431;
    QTest::newRow("blanks in request line")
        << "GET /" + QByteArray(17000, ' ') + "HTTP/1.1\r\nHost: a\r\n\r\n"
        << 431;
    QTest::newRow("overlong request line with bad version")
        << "GET /" + QByteArray(40000, ' ') + "HTTP/9.9\r\n\r\n"
        << 431;
    QTest::newRow("header value led by blanks")
        << "GET / HTTP/1.1\r\nX-Big:" + QByteArray(40000, ' ') + "a\r\n\r\n"
        << 431;
    QTest::newRow("blank lines before request")
        << QByteArray("\r\n").repeated(QHttpServer::maxHeaderBytes) + "GET / HTTP/1.1\r\n\r\n"
        << 431;
    QTest::newRow("CR and another byte end the headers")
        << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\0GET /x HTTP/1.1\r\n\r\n", 46) << 400;
    QTest::newRow("CR and another byte end a header")
        << QByteArray("GET / HTTP/1.1\r\nX-A: a\rX-B: b\r\n\r\n") << 400;
    QTest::newRow("many headers") << "GET / HTTP/1.1\r\n" + QByteArray("X: y\r\n").repeated(4000) + "\r\n"
                                  << 431;
    QTest::newRow("oversized content length")
        << post + "Content-Length: " + QByteArray::number(QHttpServer::maxBodyBytes + 1) + "\r\n\r\n"
        << 413;
    QTest::newRow("oversized chunked body")
        << chunked + QByteArray::number(QHttpServer::maxBodyBytes + 1, 16) + "\r\n" +
               QByteArray(QHttpServer::maxBodyBytes + 1, 'b') + "\r\n0\r\n\r\n"
        << 413;
    QTest::newRow("oversized chunks together")
        << chunked + QByteArray::number(QHttpServer::maxBodyBytes / 2 + 1, 16) + "\r\n" +
               QByteArray(QHttpServer::maxBodyBytes / 2 + 1, 'b') + "\r\n" +
               QByteArray::number(QHttpServer::maxBodyBytes / 2 + 1, 16) + "\r\n" +
               QByteArray(QHttpServer::maxBodyBytes / 2 + 1, 'b') + "\r\n0\r\n\r\n"
        << 413;
}

void TestQHttpServer::malformedRequestIsRejected()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    Client good(server.serverPort());
    QVERIFY(good.connected());
    good.send("GET /first HTTP/1.1\r\n");

    // Any peer can send these: they are logged at debug level only.
    QLoggingCategory::setFilterRules("orxsuite.http.debug=true");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^rejecting request from 127\\.0\\.0\\.1 with " +
                                                        QString::number(status)));
    Client bad(server.serverPort());
    QVERIFY(bad.connected());
    bad.send(request);
    Reply reply;
    QVERIFY(bad.readReply(reply));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.headers.value("connection"), QByteArray("close"));
    QVERIFY(bad.closedByServer());
    QVERIFY(seen.isEmpty());
    QLoggingCategory::setFilterRules(QString());

    // The other connection, already open, and a new one are still served.
    good.send("Host: a\r\n\r\n");
    QVERIFY(good.readReply(reply));
    QCOMPARE(reply.status, 200);
    Client later(server.serverPort());
    QVERIFY(later.connected());
    later.send("GET /later HTTP/1.1\r\n\r\n");
    QVERIFY(later.readReply(reply));
    QCOMPARE(reply.status, 200);
    QCOMPARE(seen.size(), 2);
}

void TestQHttpServer::portZeroPicksFreePort()
{
    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    QVERIFY(server.isListening());
    QVERIFY(server.serverPort() != 0);
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 200);

    server.stopListening();
    QVERIFY(!server.isListening());
}

void TestQHttpServer::busyPortFailsWithError()
{
    QList<Seen> seen;
    QHttpServer first;
    QVERIFY(first.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    QHttpServer second;
    QVERIFY(!second.listen(QHostAddress::LocalHost, first.serverPort(), recordingHandler(seen)));
    QVERIFY(!second.isListening());
    QCOMPARE(second.serverPort(), quint16(0));
    QVERIFY(!second.errorString().isEmpty());
}

void TestQHttpServer::keepAliveAndClose_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("staysOpen");

    QTest::newRow("HTTP/1.1") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n") << true;
    QTest::newRow("HTTP/1.1 close") << QByteArray("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << false;
    QTest::newRow("HTTP/1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << false;
    QTest::newRow("HTTP/1.0 keep-alive")
        << QByteArray("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << true;
}

void TestQHttpServer::keepAliveAndClose()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, staysOpen);

    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send(request);
    Reply reply;
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 200);
    if (!staysOpen) {
        QCOMPARE(reply.headers.value("connection"), QByteArray("close"));
        QVERIFY(client.closedByServer());
        return;
    }
    client.send(request);
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 200);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

void TestQHttpServer::pipelinedRequestsAnsweredInOrder()
{
    // The first request is answered late, the second at once: replies still come in order.
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [](QHttpRequest* request, QHttpResponse* response) {
        const QByteArray path = request->url().path().toLatin1();
        if (path == "/slow")
            QTimer::singleShot(100, request, [response, path] { response->end(path); });
        else
            response->end(path);
    }));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send("GET /slow HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\nGET /last HTTP/1.1\r\nConnection: "
                "close\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.body, QByteArray("/slow"));
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.body, QByteArray("/fast"));
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.body, QByteArray("/last"));
    QVERIFY(client.closedByServer());
}

void TestQHttpServer::unreadRepliesHoldBackFurtherRequests()
{
    // A peer that sends requests and reads no reply must not make the server gather replies
    // without bound: far fewer than all of them fit into the network buffers.
    const int count = 100;
    const QByteArray body(256 * 1024, 'x');
    int handled = 0;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](QHttpRequest*, QHttpResponse* response) {
        ++handled;
        response->end(body);
    }));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.pauseReading(true);
    client.send(QByteArray("GET / HTTP/1.1\r\n\r\n").repeated(count));
    QTRY_VERIFY(handled > 0);
    QTest::qWait(1000);
    QVERIFY2(handled < count / 2, qPrintable(QString::number(handled)));

    // Read again: every request is answered.
    client.pauseReading(false);
    Reply reply;
    for (int i = 0; i < count; ++i) {
        QVERIFY(client.readReply(reply));
        QCOMPARE(reply.body.size(), body.size());
    }
    QCOMPARE(handled, count);
}

void TestQHttpServer::pipelinedInputIsNotHoarded()
{
    // A peer that pipelines requests faster than they are answered is held back by the network;
    // the server does not gather its input without bound.
    const QByteArray request("GET / HTTP/1.1\r\n\r\n");
    const int count = 1000 * 1000;
    const int answered = 20000;
    int handled = 0;
    QPointer<QHttpResponse> held;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](QHttpRequest*, QHttpResponse* response) {
        if (++handled <= answered)
            response->end();
        else
            held = response;
    }));

    // Small network buffers at both ends: what the peer got rid of is what the server took.
    const int small = 8 * 1024;
    QTcpServer* tcpServer = server.findChild<QTcpServer*>();
    QVERIFY(tcpServer);
    QCOMPARE(::setsockopt(int(tcpServer->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small),
             0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QTcpSocket client;
    QVERIFY(client.setSocketDescriptor(fd));

    client.write(request.repeated(count));
    QTRY_VERIFY_WITH_TIMEOUT(held, 30000);
    QTest::qWait(500);
    // Taken but not yet answered: what the server holds.
    const qint64 unanswered = qint64(request.size()) * (count - answered - 1) - client.bytesToWrite();
    QVERIFY2(unanswered < 512 * 1024, qPrintable(QString::number(unanswered)));
}

void TestQHttpServer::continueBeforeBody()
{
    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send("\r\nPUT /up HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 100);
    client.send("abc");
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.status, 200);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].method, QStringLiteral("PUT"));
    QCOMPARE(seen[0].body, QByteArray("abc"));
}

void TestQHttpServer::asynchronousEndAfterHandlerReturned()
{
    QPointer<QHttpResponse> pending;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&pending](QHttpRequest*, QHttpResponse* response) {
        response->setStatusCode(404);
        response->write("not ");
        pending = response;
    }));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send("HEAD /x HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(pending);

    QSignalSpy done(pending.data(), &QHttpResponse::done);
    pending->end("found");
    QCOMPARE(done.size(), 1);
    QVERIFY(pending->isFinished());
    Reply reply;
    QVERIFY(client.readReply(reply, true));
    QCOMPARE(reply.status, 404);
    QCOMPARE(reply.headers.value("content-length"), QByteArray("9"));
    QTRY_VERIFY(!pending); // deleted once ended

    client.send("GET /x HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(pending);
    pending->end("found");
    QVERIFY(client.readReply(reply));
    QCOMPARE(reply.body, QByteArray("not found"));
}

void TestQHttpServer::requestDeletedWhenClientGoesAway()
{
    QPointer<QHttpRequest> request;
    QPointer<QHttpResponse> response;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, [&](QHttpRequest* req, QHttpResponse* resp) {
        request = req;
        response = resp;
    }));
    Client client(server.serverPort());
    QVERIFY(client.connected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(request);
    client.close();
    QTRY_VERIFY(!request);
    QVERIFY(!response);
}

void TestQHttpServer::idleConnectionIsClosed()
{
    QList<Seen> seen;
    QHttpServer server;
    server.setIdleTimeout(200);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));

    Client partial(server.serverPort());
    QVERIFY(partial.connected());
    partial.send("GET / HTTP/1.1\r\nHost:");
    Client answered(server.serverPort());
    QVERIFY(answered.connected());
    answered.send("GET / HTTP/1.1\r\n\r\n");
    Reply reply;
    QVERIFY(answered.readReply(reply));
    QCOMPARE(reply.status, 200);

    QVERIFY(partial.closedByServer());
    QVERIFY(answered.closedByServer());
    QCOMPARE(seen.size(), 1);
}

void TestQHttpServer::acceptResumesAfterDescriptorsRunOut()
{
    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    QTcpServer* tcpServer = server.findChild<QTcpServer*>();
    QVERIFY(tcpServer);
    QSignalSpy acceptErrors(tcpServer, &QTcpServer::acceptError);
    // A sanitizer build checks the type behind a call the first time it meets it, with a pipe of
    // its own that it could not open once the descriptors are used up: what runs then (the
    // client, the server's warning, the spy) meets its types here first, on another server. Not
    // on this one: once a server has accepted, Qt reports its accept errors no more.
    {
        QList<Seen> otherSeen;
        QHttpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0, recordingHandler(otherSeen)));
        QSignalSpy accepted(other.findChild<QTcpServer*>(), &QTcpServer::newConnection);
        Client first(other.serverPort());
        QVERIFY(first.connected());
        first.send("GET / HTTP/1.1\r\n\r\n");
        Reply reply;
        QVERIFY(first.readReply(reply));
        QCOMPARE(accepted.count(), 1);
        QString text;
        QDebug(&text) << "accept";
    }

    // Use up the descriptors but one, which the client takes: the server cannot accept.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = qMin<rlim_t>(saved.rlim_cur, 512);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QList<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        filler.append(fd);
    if (!filler.isEmpty())
        ::close(filler.takeLast());
    Client client(server.serverPort());
    const bool connected = client.connected();
    const bool acceptFailed = QTest::qWaitFor([&] { return !acceptErrors.isEmpty(); }, 10000);
    QElapsedTimer sinceFreed;
    sinceFreed.start();
    for (int fd : qAsConst(filler))
        ::close(fd);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY(connected);
    QVERIFY(acceptFailed);

    // Descriptors are free again: the waiting connection is taken and served at the server's
    // next try, a second after the failure; a pause ten times too long would end past the bound.
    client.send("GET / HTTP/1.1\r\n\r\n");
    Reply reply;
    QVERIFY(client.readReply(reply));
    const qint64 elapsed = sinceFreed.elapsed();
    QCOMPARE(reply.status, 200);
    QCOMPARE(seen.size(), 1);
    QVERIFY2(elapsed < acceptRetryBoundMs,
             qPrintable(QStringLiteral("served %1 ms after the descriptors were freed").arg(elapsed)));
}

// The kernel completes a connection before the server accepts it, as long as the listen backlog
// holds it: a burst larger than the backlog would lose connections.
void TestQHttpServer::burstOfConnectionsAnsweredInFull()
{
    constexpr int burst = 2000;
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlim_t needed = 2 * burst + 512;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < needed)
        QSKIP("the open-file limit is too low for the burst");
    rlimit raised = saved;
    raised.rlim_cur = qMax<rlim_t>(saved.rlim_cur, needed);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &raised), 0);
    auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });

    QList<Seen> seen;
    QHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0, recordingHandler(seen)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // All connections are opened before the server's event loop runs again.
    std::vector<int> clients;
    auto closeAll = qScopeGuard([&] {
        for (int fd : clients)
            ::close(fd);
    });
    for (int i = 0; i < burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        clients.push_back(fd);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        QVERIFY(rc == 0 || errno == EINPROGRESS);
    }
    // Without the server's help, the handshakes complete only for connections the backlog holds.
    std::vector<bool> writable(clients.size(), false);
    int established = 0;
    const QDeadlineTimer connectDeadline(20000);
    while (established < burst && !connectDeadline.hasExpired()) {
        std::vector<pollfd> polls;
        std::vector<size_t> index;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!writable[i]) {
                polls.push_back({clients[i], POLLOUT, 0});
                index.push_back(i);
            }
        }
        QVERIFY(::poll(polls.data(), polls.size(), 50) >= 0);
        for (size_t k = 0; k < polls.size(); ++k) {
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(polls[k].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if ((polls[k].revents & POLLOUT) && error == 0) {
                writable[index[k]] = true;
                ++established;
            }
        }
    }
    QCOMPARE(established, burst);

    const QByteArray request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    for (int fd : clients)
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL),
                 ssize_t(request.size()));

    // Bounded: every client reads its reply until the server closes the connection.
    std::vector<QByteArray> replies(clients.size());
    std::vector<bool> ended(clients.size(), false);
    int open = burst;
    QDeadlineTimer deadline(60000);
    while (open > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (ended[i])
                continue;
            char buffer[512];
            for (;;) {
                const ssize_t n = ::recv(clients[i], buffer, sizeof(buffer), 0);
                if (n > 0) {
                    replies[i].append(buffer, int(n));
                    continue;
                }
                if (n == 0 || errno != EAGAIN) {
                    ended[i] = true;
                    --open;
                }
                break;
            }
        }
    }
    QCOMPARE(open, 0);
    int answered = 0;
    for (const QByteArray& reply : replies)
        answered += reply.startsWith("HTTP/1.1 200 OK\r\n") && reply.endsWith("\r\n\r\nok") ? 1 : 0;
    QCOMPARE(answered, burst);
    QCOMPARE(seen.size(), burst);
}

QTEST_GUILESS_MAIN(TestQHttpServer)
#include "tst_qhttpserver.moc"
