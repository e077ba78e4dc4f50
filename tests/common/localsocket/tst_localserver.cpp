/*
 * Tests LocalServer, which listens on a named local socket from its own thread and passes each
 * complete message to this thread through the received signal, with the data first and the
 * sender's user id second. The tests also cover its static write and isStarted calls, which act as
 * clients. Most tests start a server with startAndWait, write from a JoiningThread so this thread
 * can spin its event loop in QTRY_COMPARE while the write is under way, then inspect a QSignalSpy
 * on received. laterWindowEnded uses the server's per-connection message window to show that
 * nothing more will arrive, and readByPeer polls the kernel's send queue so a writer can pace its
 * chunks. childMain runs a server in a separate process that can be killed to leave a stale socket
 * file.
 */
#include <csignal>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "eventwait.h"
#include "joiningthread.h"
#include "localsocket/localserver.h"
#include "localsocket/localserverthread.h"
#include "treefixtures.h"

namespace {
// Child: serves a name until killed.
int childMain(int argc, char** argv, const QString& scenario)
{
    // The scenario argument is used as the name to serve, and exec runs until the parent kills the
    // process, so the child never returns normally.
    QCoreApplication app(argc, argv);
    LocalServer server(scenario);
    // The parent waits for this exact line with ChildProcess::linesUntil; the flush matters
    // because stdout into a pipe is buffered, and without it the parent could time out before the
    // line reaches it.
    QObject::connect(&server, &LocalServer::startListening, [] {
        std::printf("listening\n");
        std::fflush(stdout);
    });
    server.start();
    return app.exec();
}

// The spy is created before start so that a signal emitted quickly cannot be missed; the result is
// false if startListening does not come within eventTimeoutMs.
bool startAndWait(LocalServer& server)
{
    // The server thread's signal is queued to this one: it comes inside wait().
    QSignalSpy listening(&server, &LocalServer::startListening);
    server.start();
    return listening.wait(eventTimeoutMs);
}

// Holds a connection open without writing until the server drops it at the end of its window,
// then handles what the server queued here before: what connections made earlier bring, and
// whatever their windows end in, has arrived by then.
bool laterWindowEnded(const QString& name)
{
    QLocalSocket idle;
    idle.connectToServer(name);
    if (!idle.waitForConnected(eventTimeoutMs))
        return false;
    // Fails if the server does not drop the idle connection within eventTimeoutMs, so a message
    // window longer than that timeout makes every caller fail.
    if (!runEventsUntil([&idle] { return idle.state() == QLocalSocket::UnconnectedState; }, eventTimeoutMs))
        return false;
    QObject here;
    return queuedEventsHandled(&here, eventTimeoutMs);
}

// Waits until the server has read everything written on the socket: the bytes a Unix socket
// sends count against it until the peer reads them.
bool readByPeer(const QLocalSocket& socket)
{
    const QDeadlineTimer deadline(eventTimeoutMs);
    for (;;) {
        int unread = 0;
        // A failing ioctl, for example on a socket without a descriptor, ends the wait with false
        // rather than looping until the deadline.
        if (::ioctl(int(socket.socketDescriptor()), SIOCOUTQ, &unread) != 0)
            return false;
        if (unread == 0)
            return true;
        if (deadline.hasExpired())
            return false;
        // Polls every millisecond, so pacing adds little time per chunk while still blocking only
        // the writer's thread.
        QThread::msleep(1);
    }
}

// Byte i is (i * 31 + 7) truncated to a char: i = 0 gives 7, i = 1 gives 38, i = 9 gives 286,
// which wraps to 30. Because 31 is odd, every value appears once in each run of 256 bytes, so a
// dropped, repeated or reordered chunk changes the data.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 31 + 7);
    return data;
}
} // namespace

// Each private slot is one test run by QtTest; a slot ending in _data supplies the rows for the
// slot of the same name.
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
    // 64 * 1024 gives 65536 bytes, enough that the message likely reaches the server in more than
    // one read.
    const QByteArray data = pattern(64 * 1024);
    bool written = false;
    JoiningThread writer([&] { written = LocalServer::write("orx-large", data, eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
    QVERIFY(written);
    // The first argument of received is the whole message, compared byte for byte with what was
    // written.
    QCOMPARE(received.at(0).at(0).toByteArray(), data);
    QCOMPARE(received.at(0).at(1).toUInt(), uint(::getuid())); // the sender's user id
    QVERIFY(laterWindowEnded("orx-large"));
    // Still one after a later window has ended, so the large message was not delivered twice.
    QCOMPARE(received.count(), 1);
}

void TestLocalServer::messageInChunksArrivesOnce()
{
    LocalServer server("orx-chunks");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    // Each chunk goes once the server has read the one before, so that each arrives on its own.
    int readApart = 0;
    JoiningThread writer([&readApart] {
        QLocalSocket socket;
        // WriteOnly, as a client that only sends; the server decides where a message ends by the
        // writer closing, as disconnectFromServer does after the last chunk.
        socket.connectToServer("orx-chunks", QIODevice::WriteOnly);
        if (!socket.waitForConnected(eventTimeoutMs))
            return;
        for (const char* chunk : {"orx://orxlink/cloud/", "login?refresh_", "token=abc"}) {
            socket.write(chunk);
            socket.waitForBytesWritten(eventTimeoutMs);
            // readByPeer returns true as 1, so readApart reaches 3 only if every chunk was read
            // before the next one was written.
            readApart += readByPeer(socket);
        }
        socket.disconnectFromServer();
    });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
    QCOMPARE(readApart, 3);
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("orx://orxlink/cloud/login?refresh_token=abc"));
}

void TestLocalServer::emptyWriteGivesNothing()
{
    LocalServer server("orx-empty");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    bool written = false;
    JoiningThread writer(
        [&written] { written = LocalServer::write("orx-empty", QByteArray(), eventTimeoutMs); });
    writer.join();
    // An empty write still counts as written, even though the server emits nothing for it.
    QVERIFY(written);
    // Waiting for a later window ensures that a signal for the empty write, had there been one,
    // would already be in the spy.
    QVERIFY(laterWindowEnded("orx-empty"));
    QCOMPARE(received.count(), 0);
}

void TestLocalServer::twoClientsGiveTwoMessages()
{
    LocalServer server("orx-two");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    JoiningThread a([] { LocalServer::write("orx-two", "first", eventTimeoutMs); });
    JoiningThread b([] { LocalServer::write("orx-two", "second", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, eventTimeoutMs);
    a.join();
    b.join();
    // The two writers race, so arrival order is not fixed; sorting makes the comparison
    // independent of it.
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
        // The 500 ms timeout is not what ends this probe; the single captured debug message shows
        // that the missing socket file stopped it.
        QVERIFY(!LocalServer::isStarted("orx-nobody", 500));
        // Resets the filter rules so later tests do not see debug output from this category.
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(log.messages().size(), 1);
        QVERIFY2(log.messages().first().contains("Invalid name"), qPrintable(log.messages().first()));
    }

    LocalServer server("orx-probe");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    bool started = false;
    // The probe connects without writing, so it must not produce a received signal; this is
    // checked after a later window has ended.
    JoiningThread probe([&] { started = LocalServer::isStarted("orx-probe", eventTimeoutMs); });
    probe.join();
    QVERIFY(started);
    QVERIFY(laterWindowEnded("orx-probe"));
    QCOMPARE(received.count(), 0);
}

void TestLocalServer::restartAfterStop()
{
    LocalServer server("orx-restart");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    server.stop();
    // After stop, no server answers on the name, so the probe fails within its 300 ms.
    QVERIFY(!LocalServer::isStarted("orx-restart", 300));
    // The same LocalServer object can be started again and is reported as listening again.
    QVERIFY(startAndWait(server));
    JoiningThread writer([] { LocalServer::write("orx-restart", "again", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
}

void TestLocalServer::secondServerDoesNotTakeLiveName()
{
    LocalServer first("orx-live");
    QSignalSpy firstReceived(&first, &LocalServer::received);
    QVERIFY(startAndWait(first));

    LocalServer second("orx-live");
    QSignalSpy secondReceived(&second, &LocalServer::received);
    // The second server's start-up signal says nothing about owning the name; only the first must
    // receive the write.
    QVERIFY(startAndWait(second)); // reports start-up even when it cannot listen

    JoiningThread writer([] { LocalServer::write("orx-live", "hello", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(firstReceived.count(), 1, eventTimeoutMs);
    writer.join();
    QCOMPARE(secondReceived.count(), 0);
    // The second server left the live socket file in the temp directory in place.
    QVERIFY(QFileInfo::exists(QDir::tempPath() + "/orx-live"));
}

void TestLocalServer::staleSocketOfKilledProcess()
{
    QProcess child;
    ChildReport report(child);
    // With --child, the test binary runs childMain, serving orx-stale from another process.
    child.start(QCoreApplication::applicationFilePath(), {"--child", "orx-stale"});
    QVERIFY(child.waitForStarted(eventTimeoutMs));
    QVERIFY(!ChildProcess::linesUntil(child, "listening", eventTimeoutMs).isEmpty());
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(eventTimeoutMs));
    QVERIFY(QFileInfo::exists(QDir::tempPath() + "/orx-stale")); // left behind

    LocalServer server("orx-stale");
    QSignalSpy received(&server, &LocalServer::received);
    // A new server must start and receive on a name whose socket file was left by a dead process.
    QVERIFY(startAndWait(server));
    JoiningThread writer([] { LocalServer::write("orx-stale", "after restart", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
}

// A writer still open when the window ends may have sent only part of its message.
void TestLocalServer::unfinishedMessageIsDropped()
{
    LocalServer server("orx-unfinished");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    // "token=abcd" is 10 bytes, the size the warning must name; QtTest fails the test if this
    // expected warning never appears.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("message of 10 bytes dropped: its writer did not close"));
    // The writer stays open until the server, its window over, closes the connection.
    qint64 closedAfterMs = -1;
    JoiningThread writer([&closedAfterMs] {
        QLocalSocket socket;
        socket.connectToServer("orx-unfinished", QIODevice::WriteOnly);
        if (!socket.waitForConnected(eventTimeoutMs))
            return;
        QElapsedTimer sinceConnected;
        sinceConnected.start();
        socket.write("token=abcd");
        socket.waitForBytesWritten(eventTimeoutMs);
        // The writer never closes the connection itself, so a disconnect here can only come from
        // the server.
        if (socket.waitForDisconnected(eventTimeoutMs))
            closedAfterMs = sinceConnected.elapsed();
    });
    writer.join();
    // Soon after the window: far sooner than a window ten times as long would end.
    QVERIFY(closedAfterMs >= 0);
    // The elapsed time runs from the connect until the server closed the connection. It must stay
    // within the window plus 2000 ms of slack, which rules out a window ten times as long.
    QVERIFY2(closedAfterMs <= LocalServerThread::messageWindowMs + 2000,
             qPrintable(QStringLiteral("closed after %1 ms, window %2 ms")
                            .arg(closedAfterMs)
                            .arg(LocalServerThread::messageWindowMs)));
    QObject here;
    // Handles anything the server thread had already queued to this thread, so the count of zero
    // that follows is final.
    QVERIFY(queuedEventsHandled(&here, eventTimeoutMs));
    QCOMPARE(received.count(), 0);

    // The next whole message is taken as before.
    JoiningThread next([] { LocalServer::write("orx-unfinished", "whole", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    next.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("whole"));
}

void TestLocalServer::connectionsAboveCapAreRefused()
{
    LocalServer server("orx-cap");
    QSignalSpy received(&server, &LocalServer::received);
    QVERIFY(startAndWait(server));
    QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
    // QVERIFY returns from the test on failure; the scope guard still resets the filter rules
    // then.
    const auto filterRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture log("orxsuite.localSocket");

    // Idle connections up to the cap, then a writer that sends a whole message: it is refused. The
    // cap is full only until the first idle one's window ends: on a machine too slow to open them
    // all before that, the writer finds room, and the attempt is made again.
    bool refused = false;
    // At most five attempts; each one uses a fresh set of idle sockets and looks only at log lines
    // from its own start.
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        const int from = log.messages().size();
        // QLocalSocket is a QObject and cannot be copied or moved, so the sockets are kept behind
        // unique_ptr; they are destroyed at the end of each attempt.
        std::vector<std::unique_ptr<QLocalSocket>> idle;
        for (int i = 0; i < LocalServerThread::maxConnections; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer("orx-cap");
            QVERIFY(idle.back()->waitForConnected(eventTimeoutMs));
        }
        QLocalSocket extra;
        extra.connectToServer("orx-cap");
        QVERIFY(extra.waitForConnected(eventTimeoutMs));
        extra.write("over");
        extra.waitForBytesWritten(eventTimeoutMs);
        // Closing after the write marks the message as complete, so a refusal is the only reason
        // it would not be delivered.
        extra.disconnectFromServer();

        // The window closes the idle ones, each after the writer was taken or refused.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(idle.begin(), idle.end(),
                        [](const auto& s) { return s->state() == QLocalSocket::UnconnectedState; }),
            eventTimeoutMs);
        QObject here;
        QVERIFY(queuedEventsHandled(&here, eventTimeoutMs));
        // The first line from this attempt on that contains the text, -1 for none.
        const auto lineWith = [&log, from](const QString& text) {
            const QStringList lines = log.messages().mid(from);
            const auto it = std::find_if(lines.begin(), lines.end(),
                                         [&text](const QString& line) { return line.contains(text); });
            return it == lines.end() ? -1 : int(it - lines.begin());
        };
        // Finding the refusal text in this attempt's log lines decides whether the cap was hit.
        refused = lineWith("refuses connections above 64 open ones") >= 0;
        if (refused) {
            QCOMPARE(received.count(), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
            QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("over"));
            // With no refusal, the writer must have been taken because an idle connection was
            // dropped first: the drop line has to come before the received data line.
            const int dropped = lineWith("idle connection dropped");
            QVERIFY2(dropped >= 0 && dropped < lineWith("received data"),
                     qPrintable(log.messages().mid(from).join('\n')));
            // Clears the spy so the next attempt starts counting from zero again.
            received.clear();
        }
    }
    QVERIFY(refused);

    // Then messages are taken again.
    JoiningThread writer([] { LocalServer::write("orx-cap", "after", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("after"));
}

// The service's socket goes to the folder systemd made for it, not to the shared TMPDIR.
void TestLocalServer::serverUsesRuntimeDirectory()
{
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    // Set before start, because the server reads the directory when it starts listening.
    qputenv("RUNTIME_DIRECTORY", runtime.path().toLocal8Bit());
    LocalServer server("orx-runtime");
    QSignalSpy received(&server, &LocalServer::received);
    const bool started = startAndWait(server);
    // Unset before the check, because QVERIFY returns early on failure and the variable would
    // otherwise leak into later tests.
    qunsetenv("RUNTIME_DIRECTORY");
    QVERIFY(started);
    QVERIFY(QFileInfo::exists(runtime.filePath("orx-runtime")));
    // A lock file sits next to the socket in the same directory.
    QVERIFY(QFileInfo::exists(runtime.filePath("orx-runtime.lock")));
    // Nothing is created in the shared temp directory while the runtime directory is set.
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + "/orx-runtime"));

    const QString path = runtime.filePath("orx-runtime");
    // The variable is already unset here, so the client is given the full path to the socket
    // rather than the bare name.
    JoiningThread writer([path] { LocalServer::write(path, "in runtime", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
    writer.join();
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("in runtime"));
}

void TestLocalServer::failedConnectSaysWhy()
{
    QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
    // Each ignoreMessage covers one expected debug message; the pattern requires a non-empty
    // reason after the colon.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^cannot connect to socket orx-absent: .+"));
    QVERIFY(!LocalServer::isStarted("orx-absent", 300));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^cannot connect to socket orx-absent: .+"));
    // Writing to a name nobody serves fails and logs the same reason as the probe.
    QVERIFY(!LocalServer::write("orx-absent", "lost", 300));
    QLoggingCategory::setFilterRules(QString());
}

void TestLocalServer::writeOnlyToAllowedUsers_data()
{
    QTest::addColumn<bool>("allowOwn"); // the allowed list holds this process's user
    QTest::addColumn<bool>("written");
    QTest::newRow("own user allowed") << true << true;
    // Only a user different from this process's own is on the list, so the write must be refused.
    QTest::newRow("only another user allowed") << false << false;
}

void TestLocalServer::writeOnlyToAllowedUsers()
{
    QFETCH(bool, allowOwn);
    QFETCH(bool, written);
    const uint own = uint(::getuid());
    // Adding 4242 gives a user id that differs from this process's own.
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
    JoiningThread writer([&] {
        result = LocalServer::write("orx-allowed", "secret", eventTimeoutMs,
                                    allowOwn ? QList<uint>{other, own} : QList<uint>{other}, &peer);
    });
    writer.join();
    QCOMPARE(result, written);
    // The server runs in this process, so peer is its own user id in both rows, written or not.
    QCOMPARE(peer, own);
    if (written) {
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("secret"));
    } else {
        // The next message arrives alone: nothing of the refused one came through.
        QVERIFY(LocalServer::write("orx-allowed", "next", eventTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, eventTimeoutMs);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("next"));
    }
}

void TestLocalServer::messagesWithoutHandlerAreKept_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("a few") << 3;
    // maxKeptMessages + 3 exceeds the bound by three, so three messages must be dropped.
    QTest::newRow("past the bound") << LocalServer::maxKeptMessages + 3;
}

void TestLocalServer::messagesWithoutHandlerAreKept()
{
    QFETCH(int, count);
    const auto message = [](int i) {
        return "orx://host/m" + QByteArray::number(i);
    };
    // With count 3, kept is 3 and dropped is 0; with maxKeptMessages + 3, kept is maxKeptMessages
    // and dropped is 3.
    const int kept = qMin(count, LocalServer::maxKeptMessages);
    const int dropped = count - kept;
    LocalServer server("orx-kept");
    // No slot is connected to received yet, so the server keeps the messages instead of emitting
    // them.
    QVERIFY(startAndWait(server));
    LogCapture log("orxsuite.localSocket");
    // One after another, so they arrive in this order.
    int written = 0;
    JoiningThread writer([&] {
        for (int i = 0; i < count; ++i)
            written += LocalServer::write("orx-kept", message(i), eventTimeoutMs);
    });
    // Waits until the kept count and the number of warnings both reach their final values.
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
    // Nothing is delivered inside the connect call itself; kept messages come only after it has
    // returned.
    QCOMPARE(received.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), kept, eventTimeoutMs);
    for (int i = 0; i < kept; ++i) {
        QCOMPARE(received.at(i).at(0).toByteArray(), message(i));
        QCOMPARE(received.at(i).at(1).toUInt(), uint(::getuid()));
    }
    // Once delivered, the kept messages are no longer held by the server.
    QCOMPARE(server.keptCount(), 0);

    // From then on straight through.
    JoiningThread later([] { LocalServer::write("orx-kept", "later", eventTimeoutMs); });
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), kept + 1, eventTimeoutMs);
    later.join();
    QCOMPARE(received.last().at(0).toByteArray(), QByteArray("later"));
    // No further warnings: once a handler is connected, messages are not kept and so cannot be
    // dropped.
    QCOMPARE(log.warnings().size(), dropped);
}

void TestLocalServer::laterMessageWaitsBehindKeptOnes()
{
    LocalServer server("orx-order");
    QVERIFY(startAndWait(server));
    QLoggingCategory::setFilterRules("orxsuite.localSocket.debug=true");
    LogCapture log("orxsuite.localSocket");
    // Each "received data" debug line stands for one message read on the server's thread.
    const auto readByServer = [&log] {
        return log.messages().filter("received data").size();
    };
    JoiningThread first([] { LocalServer::write("orx-order", "first", eventTimeoutMs); });
    // With no handler connected yet, "first" is kept by the server.
    QTRY_COMPARE_WITH_TIMEOUT(server.keptCount(), 1, eventTimeoutMs);
    first.join();
    // The second is read by the server's thread and on its way to this one, not yet taken here,
    // when the handler is connected.
    QVERIFY(LocalServer::write("orx-order", "second", eventTimeoutMs));
    const QDeadlineTimer deadline(eventTimeoutMs);
    // Sleeps rather than handling events, so the signal for "second" stays queued to this thread
    // and is not taken before the spy is connected.
    while (readByServer() < 2 && !deadline.hasExpired())
        QThread::msleep(5);
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(readByServer(), 2);
    // Still one: "second" has been read but has not reached the kept messages yet.
    QCOMPARE(server.keptCount(), 1);
    QSignalSpy received(&server, &LocalServer::received);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, eventTimeoutMs);
    // The kept "first" is delivered before "second", which was already on its way when the handler
    // was connected.
    QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray("first"));
    QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray("second"));
}

ORX_TEST_MAIN_WITH_CHILD(TestLocalServer, childMain)
#include "tst_localserver.moc"
