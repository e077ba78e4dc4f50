#include <csignal>
#include <thread>

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "localsocket/localserver.h"
#include "localsocket/localserverthread.h"
#include "treefixtures.h"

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

// A bound for waits that end with the event they wait for.
const int eventTimeoutMs = 60000;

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
    void unfinishedMessageIsDropped();
    void connectionsAboveCapAreRefused();
    void serverUsesRuntimeDirectory();
    void failedConnectSaysWhy();
    void writeOnlyToAllowedUsers_data();
    void writeOnlyToAllowedUsers();
    void messagesWithoutHandlerAreKept_data();
    void messagesWithoutHandlerAreKept();
    void laterMessageWaitsBehindKeptOnes();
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
    QCOMPARE(received.at(0).at(1).toUInt(), uint(::getuid())); // the sender's user id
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
    {
        // Nobody listens: the probe fails on the missing socket file rather than running out its time.
        QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
        LogCapture log("orxsuite.localSocket");
        QVERIFY(!LocalServer::isStarted("orx-nobody", 500));
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(log.messages().size(), 1);
        QVERIFY2(log.messages().first().contains("Invalid name"), qPrintable(log.messages().first()));
    }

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
    ChildReport report(child);
    child.start(QCoreApplication::applicationFilePath(), {"--child", "orx-stale"});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForReadyRead(5000));
    QVERIFY(report.readAllStandardOutput().contains("listening"));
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

// A writer still open when the window ends may have sent only part of its message.
void TestLocalServer::unfinishedMessageIsDropped()
{
    LocalServer server("orx-unfinished");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("message of 10 bytes dropped: its writer did not close"));
    std::thread writer([] {
        QLocalSocket socket;
        socket.connectToServer("orx-unfinished", QIODevice::WriteOnly);
        if (!socket.waitForConnected(1000))
            return;
        socket.write("token=abcd");
        socket.waitForBytesWritten(1000);
        QThread::msleep(1000);
        socket.write("efghijklmn");
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
    });
    QTest::qWait(1300);
    writer.join();
    QCOMPARE(received.count(), 0);

    // The next whole message is taken as before.
    std::thread next([] { LocalServer::write("orx-unfinished", "whole", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    next.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("whole"));
}

void TestLocalServer::connectionsAboveCapAreRefused()
{
    LocalServer server("orx-cap");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refuses connections above 64 open ones"));

    // Idle connections up to the cap, then a writer that sends a whole message: it is refused.
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < LocalServerThread::maxConnections; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer("orx-cap");
        QVERIFY(idle.back()->waitForConnected(1000));
    }
    QLocalSocket extra;
    extra.connectToServer("orx-cap");
    QVERIFY(extra.waitForConnected(1000));
    extra.write("over");
    extra.waitForBytesWritten(1000);
    extra.disconnectFromServer();

    // The window closes the idle ones; then messages are taken again.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(idle.begin(), idle.end(),
                    [](const auto& s) { return s->state() == QLocalSocket::UnconnectedState; }),
        5000);
    QCOMPARE(received.count(), 0);
    std::thread writer([] { LocalServer::write("orx-cap", "after", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("after"));
}

// The service's socket goes to the folder systemd made for it, not to the shared TMPDIR.
void TestLocalServer::serverUsesRuntimeDirectory()
{
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    qputenv("RUNTIME_DIRECTORY", runtime.path().toLocal8Bit());
    LocalServer server("orx-runtime");
    QSignalSpy received(&server, &LocalServer::received);
    const bool started = startAndWait(server);
    qunsetenv("RUNTIME_DIRECTORY");
    QVERIFY(started);
    QVERIFY(QFileInfo::exists(runtime.filePath("orx-runtime")));
    QVERIFY(QFileInfo::exists(runtime.filePath("orx-runtime.lock")));
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + "/orx-runtime"));

    const QString path = runtime.filePath("orx-runtime");
    std::thread writer([path] { LocalServer::write(path, "in runtime", 1000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
    writer.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("in runtime"));
}

void TestLocalServer::failedConnectSaysWhy()
{
    QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^cannot connect to socket orx-absent: .+"));
    QVERIFY(!LocalServer::isStarted("orx-absent", 300));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^cannot connect to socket orx-absent: .+"));
    QVERIFY(!LocalServer::write("orx-absent", "lost", 300));
    QLoggingCategory::setFilterRules(QString());
}

void TestLocalServer::writeOnlyToAllowedUsers_data()
{
    QTest::addColumn<bool>("allowOwn"); // the allowed list holds this process's user
    QTest::addColumn<bool>("written");
    QTest::newRow("own user allowed") << true << true;
    QTest::newRow("only another user allowed") << false << false;
}

void TestLocalServer::writeOnlyToAllowedUsers()
{
    QFETCH(bool, allowOwn);
    QFETCH(bool, written);
    const uint own = uint(::getuid());
    const uint other = own + 4242;
    LocalServer server("orx-allowed");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    if (!written)
        QTest::ignoreMessage(
            QtWarningMsg,
            qPrintable(
                QStringLiteral("not written to socket orx-allowed: its server runs as user %1").arg(own)));
    uint peer = 0;
    bool result = false;
    std::thread writer([&] {
        result = LocalServer::write("orx-allowed", "secret", 1000,
                                    allowOwn ? QList<uint>{other, own} : QList<uint>{other}, &peer);
    });
    writer.join();
    QCOMPARE(result, written);
    QCOMPARE(peer, own);
    if (written) {
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("secret"));
    } else {
        // The next message arrives alone: nothing of the refused one came through.
        QVERIFY(LocalServer::write("orx-allowed", "next", 1000));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 5000);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("next"));
    }
}

void TestLocalServer::messagesWithoutHandlerAreKept_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few") << 3;
    QTest::newRow("past the bound") << LocalServer::maxKeptMessages + 3;
}

void TestLocalServer::messagesWithoutHandlerAreKept()
{
    QFETCH(int, count);
    const auto message = [](int i) {
        return "orx://host/m" + QByteArray::number(i);
    };
    const int kept = qMin(count, LocalServer::maxKeptMessages);
    const int dropped = count - kept;
    LocalServer server("orx-kept");
    QVERIFY(startAndWait(server));
    LogCapture log("orxsuite.localSocket");
    // One after another, so they arrive in this order.
    int written = 0;
    std::thread writer([&] {
        for (int i = 0; i < count; ++i)
            written += LocalServer::write("orx-kept", message(i), 5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(server.keptCount() == kept && log.warnings().size() == dropped, eventTimeoutMs);
    writer.join();
    QCOMPARE(written, count);
    for (int i = 0; i < dropped; ++i) {
        const QString warning = log.warnings().at(i);
        QVERIFY2(warning.contains(QStringLiteral("dropped")) &&
                     warning.contains(QString::fromUtf8(message(kept + i) + " (")),
                 qPrintable(warning));
    }

    // Delivered once the connecting code has returned, in order, with their senders.
    QSignalSpy received(&server, &LocalServer::received);
    QCOMPARE(received.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), kept, eventTimeoutMs);
    for (int i = 0; i < kept; ++i) {
        QCOMPARE(received.at(i).at(0).toByteArray(), message(i));
        QCOMPARE(received.at(i).at(1).toUInt(), uint(::getuid()));
    }
    QCOMPARE(server.keptCount(), 0);

    // From then on straight through.
    std::thread later([] { LocalServer::write("orx-kept", "later", 5000); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), kept + 1, eventTimeoutMs);
    later.join();
    QCOMPARE(received.last().at(0).toByteArray(), QByteArray("later"));
    QCOMPARE(log.warnings().size(), dropped);
}

void TestLocalServer::laterMessageWaitsBehindKeptOnes()
{
    LocalServer server("orx-order");
    QVERIFY(startAndWait(server));
    QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
    LogCapture log("orxsuite.localSocket");
    const auto readByServer = [&log] {
        return log.messages().filter("received data").size();
    };
    std::thread first([] { LocalServer::write("orx-order", "first", 5000); });
    QTRY_COMPARE_WITH_TIMEOUT(server.keptCount(), 1, eventTimeoutMs);
    first.join();
    // The second is read by the server's thread and on its way to this one, not yet taken here,
    // when the handler is connected.
    QVERIFY(LocalServer::write("orx-order", "second", 5000));
    const QDeadlineTimer deadline(eventTimeoutMs);
    while (readByServer() < 2 && !deadline.hasExpired())
        QThread::msleep(5);
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(readByServer(), 2);
    QCOMPARE(server.keptCount(), 1);
    QSignalSpy received(&server, &LocalServer::received);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, eventTimeoutMs);
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("first"));
    QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray("second"));
}

ORX_TEST_MAIN_WITH_CHILD(TestLocalServer, childMain)
#include "tst_localserver.moc"
