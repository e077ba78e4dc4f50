#include <csignal>
#include <thread>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include "childprocess.h"
#include "localsocket/localserver.h"

namespace {
// Child: serves a name until killed.
int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    LocalServer server(scenario);
    QObject::connect(&server, &LocalServer::startListening, [] {
        std::printf("listening\n");
        std::fflush(stdout);
    });
    server.start();
    return app.exec();
}

bool startAndWait(LocalServer& server)
{
    QSignalSpy listening(&server, &LocalServer::startListening);
    server.start();
    return listening.wait(5000);
}

QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 31 + 7);
    return data;
}
} // namespace

class TestLocalServer : public QObject
{
    Q_OBJECT
private slots:
    void largeMessageArrivesOnce();
    void messageInChunksArrivesOnce();
    void emptyWriteGivesNothing();
    void twoClientsGiveTwoMessages();
    void isStartedLeavesNoMessage();
    void restartAfterStop();
    void secondServerDoesNotTakeLiveName();
    void staleSocketOfKilledProcess();
};

void TestLocalServer::largeMessageArrivesOnce()
{
    LocalServer server("orx-large");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    const QByteArray data = pattern(64 * 1024);
    bool written = false;
    std::thread writer([&] { written = LocalServer::write("orx-large", data, 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
    QVERIFY(written);
    QCOMPARE(received.at(0).at(0).toByteArray(), data);
    QTest::qWait(600);
    QCOMPARE(received.count(), 1);
}

void TestLocalServer::messageInChunksArrivesOnce()
{
    LocalServer server("orx-chunks");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    std::thread writer([] {
        QLocalSocket socket;
        socket.connectToServer("orx-chunks", QIODevice::WriteOnly);
        if (!socket.waitForConnected(1000))
            return;
        for (const char* chunk : {"orx://orxlink/cloud/", "login?refresh_", "token=abc"}) {
            socket.write(chunk);
            socket.waitForBytesWritten(1000);
            QThread::msleep(80);
        }
        socket.disconnectFromServer();
    });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("orx://orxlink/cloud/login?refresh_token=abc"));
}

void TestLocalServer::emptyWriteGivesNothing()
{
    LocalServer server("orx-empty");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    std::thread writer([] { LocalServer::write("orx-empty", QByteArray(), 1000); });
    QTest::qWait(800);
    writer.join();
    QCOMPARE(received.count(), 0);
}

void TestLocalServer::twoClientsGiveTwoMessages()
{
    LocalServer server("orx-two");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    std::thread a([] { LocalServer::write("orx-two", "first", 1000); });
    std::thread b([] { LocalServer::write("orx-two", "second", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
    a.join();
    b.join();
    QStringList got{received.at(0).at(0).toString(), received.at(1).at(0).toString()};
    got.sort();
    QCOMPARE(got, QStringList({"first", "second"}));
}

void TestLocalServer::isStartedLeavesNoMessage()
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!LocalServer::isStarted("orx-nobody", 500));
    QVERIFY(timer.elapsed() < 1500);

    LocalServer server("orx-probe");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    bool started = false;
    std::thread probe([&] { started = LocalServer::isStarted("orx-probe", 1000); });
    QTest::qWait(700);
    probe.join();
    QVERIFY(started);
    QCOMPARE(received.count(), 0);
}

void TestLocalServer::restartAfterStop()
{
    LocalServer server("orx-restart");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    server.stop();
    QVERIFY(!LocalServer::isStarted("orx-restart", 300));
    QVERIFY(startAndWait(server));
    std::thread writer([] { LocalServer::write("orx-restart", "again", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
}

void TestLocalServer::secondServerDoesNotTakeLiveName()
{
    LocalServer first("orx-live");
    QSignalSpy firstReceived(&first, &LocalServer::received);
    QVERIFY(startAndWait(first));

    LocalServer second("orx-live");
    QSignalSpy secondReceived(&second, &LocalServer::received);
    QVERIFY(startAndWait(second)); // reports start-up even when it cannot listen

    std::thread writer([] { LocalServer::write("orx-live", "hello", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(firstReceived.count(), 1, 5000);
    writer.join();
    QCOMPARE(secondReceived.count(), 0);
    QVERIFY(QFileInfo::exists(QDir::tempPath() + "/orx-live"));
}

void TestLocalServer::staleSocketOfKilledProcess()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child", "orx-stale"});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForReadyRead(5000));
    QVERIFY(child.readAllStandardOutput().contains("listening"));
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(5000));
    QVERIFY(QFileInfo::exists(QDir::tempPath() + "/orx-stale")); // left behind

    LocalServer server("orx-stale");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    std::thread writer([] { LocalServer::write("orx-stale", "after restart", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
}

ORX_TEST_MAIN_WITH_CHILD(TestLocalServer, childMain)
#include "tst_localserver.moc"
