/*
 * Tests ConsoleControlHandler together with OrxApplication and ShutdownDetector. events() and
 * signalMapping() work in process: dispatch from another thread must emit aboutToBeKilled on that
 * thread and, for some events only, make the running event loop quit. realSignals() starts this
 * binary again with --child, and the come-and-go case runs a child through ChildProcess; in both,
 * the child's output lines and exit status are checked. The child prints cues that the parent
 * waits for before it sends a real signal.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

#include <QProcess>
#include <QtTest>

#include "application/orxapplication.h"
#include "application/shutdowndetector.h"
#include "childprocess.h"
#include "childreport.h"
#include "platform/consolecontrolhandler.h"

namespace {
// Child: an application whose event loop a real signal should end. "early": the signal comes
// before the application exists, once the signal thread runs, and must end it all the same.
int childMain(int argc, char** argv, const QString& scenario)
{
    if (scenario == QLatin1String("early")) {
        ConsoleControlHandler::ensureStarted();
        // The cue realSignals waits for; flushed because a piped stdout is block-buffered.
        std::fputs("listening\n", stdout);
        std::fflush(stdout);
        // The application below is made only after heldCount() leaves zero, polled each
        // millisecond.
        while (ConsoleControlHandler::heldCount() == 0)
            QThread::msleep(1);
    }
    if (scenario == QLatin1String("come-and-go")) {
        // Applications made and gone one after the other while console events keep coming.
        std::atomic<bool> done{false};
        std::thread raiser;
        // Each of the 500 rounds makes and destroys a QCoreApplication and an OrxApplication; once
        // round 0's application exists, a second thread sends SIGHUP to this process about every
        // 20 µs.
        for (int round = 0; round < 500; ++round) {
            QCoreApplication core(argc, argv);
            OrxApplication app(&core, "orx-console-come-and-go");
            if (round == 0)
                raiser = std::thread([&done] {
                    while (!done) {
                        ::kill(::getpid(), SIGHUP);
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                });
        }
        // Stopped and joined after the last application is gone, so done outlives the thread that
        // reads it by reference.
        done = true;
        raiser.join();
        // Only this output with exit code 0 passes the parent's check; SIGHUP's default action
        // would end the process instead.
        std::fputs("done\n", stdout);
        return 0;
    }
    QCoreApplication core(argc, argv);
    OrxApplication app(&core, "orx-console-child");
    QObject::connect(
        ShutdownDetector::instance().data(), &ShutdownDetector::aboutToBeKilled, &app,
        [] { std::fputs("killed\n", stdout); }, Qt::DirectConnection);
    // Runs once exec() has started the loop, so the parent signals only a running application.
    QTimer::singleShot(0, [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    });
    const int result = app.exec();
    // Reached only when exec() returns; realSignals requires the output to end with it.
    std::fputs("quit\n", stdout);
    return result;
}
} // namespace

class TestConsoleControl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void events_data();
    void events();
    void signalMapping_data();
    void signalMapping();
    void realSignals_data();
    void realSignals();
    void eventsWhileApplicationsComeAndGo();

private:
    OrxApplication* m_app = nullptr;
};

void TestConsoleControl::initTestCase()
{
    // Made once for all rows, on the test's own core application.
    m_app = new OrxApplication(qApp, "orx-console-test", this);
}

void TestConsoleControl::events_data()
{
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("quits");
    QTest::newRow("Ctrl-C") << 0 << true;
    QTest::newRow("Ctrl-Break") << 1 << true;
    QTest::newRow("console closed") << 2 << true;
    QTest::newRow("log-off") << 5 << false;
    QTest::newRow("shutdown") << 6 << false;
}

void TestConsoleControl::events()
{
    QFETCH(int, event);
    QFETCH(bool, quits);
    std::thread::id emittedOn;
    const auto connection = connect(
        ShutdownDetector::instance().data(), &ShutdownDetector::aboutToBeKilled, this,
        [&] { emittedOn = std::this_thread::get_id(); }, Qt::DirectConnection);
    std::thread handlerThread([event] { ConsoleControlHandler::dispatch(unsigned(event)); });
    // Taken before join(): a joined thread's get_id() returns the default id, which would never
    // match.
    const std::thread::id handlerId = handlerThread.get_id();
    handlerThread.join();
    disconnect(connection);
    // Shows aboutToBeKilled is emitted directly on the dispatching thread, within dispatch.
    QCOMPARE(emittedOn, handlerId);

    QTimer guard;
    guard.setSingleShot(true);
    bool timedOut = false;
    connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::quit();
    });
    // If the event made the application quit, exec() returns before the guard fires; otherwise the
    // guard ends it after 500 ms and sets timedOut, as the log-off and shutdown rows expect.
    guard.start(500);
    QCoreApplication::exec();
    QCOMPARE(!timedOut, quits);
}

void TestConsoleControl::signalMapping_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("serviceMode");
    QTest::addColumn<int>("event");
    QTest::newRow("SIGINT") << SIGINT << false << 0;
    QTest::newRow("SIGQUIT") << SIGQUIT << false << 1;
    QTest::newRow("SIGHUP") << SIGHUP << false << 2;
    QTest::newRow("SIGTERM console") << SIGTERM << false << 2;
    // -1 means no event; SIGTERM maps to one only outside service mode.
    QTest::newRow("SIGTERM service") << SIGTERM << true << -1;
    QTest::newRow("SIGUSR1") << SIGUSR1 << false << -1;
}

void TestConsoleControl::signalMapping()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, serviceMode);
    QFETCH(int, event);
    QCOMPARE(ConsoleControlHandler::eventForSignal(signalNumber, serviceMode), event);
}

void TestConsoleControl::realSignals_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("early");
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGQUIT") << SIGQUIT << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGTERM before the application") << SIGTERM << true;
    QTest::newRow("SIGINT before the application") << SIGINT << true;
}

void TestConsoleControl::realSignals()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, early);
    QProcess child;
    ChildReport report(child);
    // "signal" is no scenario of its own, so childMain goes straight to the application.
    child.start(QCoreApplication::applicationFilePath(), {"--child", early ? "early" : "signal"});
    QVERIFY(child.waitForStarted());
    QByteArray out;
    const QByteArray cue = early ? "listening" : "ready";
    // Reads the child's output in 50 ms steps for up to 60 s until the cue appears.
    QTRY_VERIFY_WITH_TIMEOUT(
        (child.waitForReadyRead(50), out += report.readAllStandardOutput()).contains(cue), 60000);
    ::kill(pid_t(child.processId()), signalNumber);
    QVERIFY(child.waitForFinished(60000));
    out += report.readAllStandardOutput();
    // A normal exit with code 0 shows the signal became a quit instead of ending the process.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // A held signal reaches the handlers there when it is let go, the shutdown detector's maybe not.
    QVERIFY2((early || out.contains("killed\n")) && out.endsWith("quit\n"), out.constData());
}

// Console events keep coming while one application after the other is made and goes: none may
// reach an application that is going.
void TestConsoleControl::eventsWhileApplicationsComeAndGo()
{
    const ChildResult child = ChildProcess::run(QStringLiteral("come-and-go"));
    QCOMPARE(child.signal, 0);
    QCOMPARE(child.exitCode, 0);
    // Exactly "done\n": the child went through all 500 rounds and printed nothing else.
    QCOMPARE(child.out, QByteArray("done\n"));
}

ORX_TEST_MAIN_WITH_CHILD(TestConsoleControl, childMain)
#include "tst_consolecontrol.moc"
