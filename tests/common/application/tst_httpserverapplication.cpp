#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include "application/httpserverapplicationworker.h"
#include "http/qhttprequest.h"
#include "http/qhttpresponse.h"

namespace {
// The worker on a server thread of its own, as the application runs it.
struct ServerThread
{
    QThread thread;
    HttpServerApplicationWorker* worker;

    explicit ServerThread(int port, bool withHandler = true)
        : worker(new HttpServerApplicationWorker(port))
    {
        if (withHandler) {
            worker->setRequestHandler([](QHttpRequest* request, QHttpResponse* response) {
                response->setStatusCode(200);
                response->end(request->url().path().toUtf8());
            });
        }
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &HttpServerApplicationWorker::start);
        QObject::connect(&thread, &QThread::finished, worker, &HttpServerApplicationWorker::stop);
    }
    ~ServerThread()
    {
        thread.quit();
        thread.wait();
        delete worker;
    }
};
} // namespace

class TestHttpServerApplication : public QObject
{
    Q_OBJECT
private slots:
    void portZeroReportsPickedPort();
    void busyPortReportsNothing();
    void stopWithOpenConnectionIsQuiet();
    void withoutHandlerAnswers404();
};

void TestHttpServerApplication::portZeroReportsPickedPort()
{
    ServerThread server(0);
    QSignalSpy started(server.worker, &HttpServerApplicationWorker::started);
    server.thread.start();
    QVERIFY(started.wait(5000));
    const int port = started.at(0).at(0).toInt();
    QVERIFY(port > 0);
    QCOMPARE(server.worker->port(), port);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(client.waitForConnected(2000));
    client.write("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).endsWith("/hello"), 5000);
    QVERIFY(reply.startsWith("HTTP/1.1 200"));
}

void TestHttpServerApplication::busyPortReportsNothing()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    ServerThread server(holder.serverPort());
    QSignalSpy started(server.worker, &HttpServerApplicationWorker::started);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("http server cannot listen on port"));
    server.thread.start();
    QTRY_COMPARE_WITH_TIMEOUT(server.worker->port(), 0, 5000);
    QTest::qWait(200);
    QCOMPARE(started.count(), 0);
}

namespace {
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
    QTcpSocket client;
    {
        ServerThread server(0);
        QSignalSpy started(server.worker, &HttpServerApplicationWorker::started);
        server.thread.start();
        QVERIFY(started.wait(5000));
        client.connectToHost(QHostAddress::LocalHost, quint16(server.worker->port()));
        QVERIFY(client.waitForConnected(2000));
        client.write("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray reply;
        QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).endsWith("/keep"),
                                 5000);

        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordWarnings);
        server.thread.quit();
        server.thread.wait();
        delete server.worker;
        server.worker = nullptr;
        qInstallMessageHandler(previous);
    }
    QCOMPARE(warnings, QStringList());
}

// An application that set no handler still answers, so no connection waits forever.
void TestHttpServerApplication::withoutHandlerAnswers404()
{
    ServerThread server(0, false);
    QSignalSpy started(server.worker, &HttpServerApplicationWorker::started);
    server.thread.start();
    QVERIFY(started.wait(5000));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(started.at(0).at(0).toInt()));
    QVERIFY(client.waitForConnected(2000));
    client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((client.waitForReadyRead(50), reply += client.readAll()).contains("\r\n\r\n"), 5000);
    QVERIFY(reply.startsWith("HTTP/1.1 404"));
}

QTEST_GUILESS_MAIN(TestHttpServerApplication)
#include "tst_httpserverapplication.moc"
