#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <QtTest>

#include "application/service.h"
#include "application/servicebase.h"
#include "application/serviceworker.h"
#include "childprocess.h"
#include "childreport.h"
#include "fakeservicecontrol.h"
#include "joiningthread.h"

namespace {
class TestService : public ServiceBase
{
public:
    using ServiceBase::ServiceBase;

    void start() override
    {
        ++starts;
        startThread = QThread::currentThread();
        if (onStart)
            onStart();
    }
    void stop() override
    {
        ++stops;
        stopThread = QThread::currentThread();
        QCoreApplication::quit();
    }

    bool allowCreate = true;
    int starts = 0;
    int stops = 0;
    QThread* startThread = nullptr;
    QThread* stopThread = nullptr;
    std::function<void()> onStart;

protected:
    bool createApplication() override { return allowCreate; }
    int execApplication() override { return QCoreApplication::exec(); }
    void destroyApplication() override {}
};

// The smallest application a Service can run: one instance, an event loop that ends at once.
class ProbeApplication : public SingleApplication
{
public:
    ProbeApplication(int&, char**)
        : SingleApplication(QStringLiteral("orx-single"))
    {}
    int exec() { return 0; }
};

class ProbeService : public Service<ProbeApplication>
{
public:
    using Service<ProbeApplication>::Service;
    void start() override {}
    void stop() override {}
};

std::vector<QByteArray> storage;
std::vector<char*> argvOf(const QStringList& args)
{
    storage.clear();
    for (const QString& a : args)
        storage.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    return argv;
}
} // namespace

class TestServiceHost : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { ServiceControlApi::setInstance(nullptr); }
    void noServiceSwitch_data();
    void noServiceSwitch();
    void serviceReportsStatusesInOrder();
    void stopDuringStartReportsNoRunning();
    void stopControlsWhileTheServiceEnds();
    void notStartedByServiceManagerStartsAnyway();
    void dispatcherFailureEndsWithMinusOne();
    void runningInstanceEndsWithMinusOne();
    void consoleModeStartsFromEventLoop();
    void quitBeforeServiceMainEnds();
    void instanceStartingElsewhereEndsWithMinusOne();
};

void TestServiceHost::noServiceSwitch_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("noService");
    QTest::newRow("no arguments") << QStringList{"Orxlink"} << false;
    QTest::newRow("switch") << QStringList{"Orxlink", "-noservice"} << true;
    QTest::newRow("switch not first") << QStringList{"Orxlink", "-x", "-noservice", "y"} << true;
    QTest::newRow("other case") << QStringList{"Orxlink", "-NoService"} << false;
    QTest::newRow("appended text") << QStringList{"Orxlink", "-noservice1"} << false;
    QTest::newRow("double dash") << QStringList{"Orxlink", "--noservice"} << false;
}

void TestServiceHost::noServiceSwitch()
{
    QFETCH(QStringList, args);
    QFETCH(bool, noService);
    auto argv = argvOf(args);
    QCOMPARE(ServiceBase::isNoService(int(argv.size()), argv.data()), noService);
    QCOMPARE(ServiceBase::isNoService(int(argv.size()), nullptr), false);
}

void TestServiceHost::serviceReportsStatusesInOrder()
{
    FakeServiceControl fake;
    ServiceControlApi::setInstance(&fake);
    TestService service(0, nullptr, "orx-svc");
    std::optional<JoiningThread> manager;
    service.onStart = [&] {
        manager.emplace([&] {
            fake.sendControl(5); // not a control the service accepts: nothing reported
            fake.sendControl(255);
            fake.sendControl(ServiceControlApi::ControlStop);
        });
    };
    QCOMPARE(service.exec(), 0);
    manager.reset();
    QCOMPARE(fake.statuses(), QList<int>({2, 4, 3, 1}));
    QCOMPARE(service.starts, 1);
    QCOMPARE(service.stops, 1);
    QCOMPARE(service.startThread, QThread::currentThread());
    QCOMPARE(service.stopThread, QThread::currentThread());
}

// A stop that arrives while the start is reported: "running" must never follow "stop pending".
void TestServiceHost::stopDuringStartReportsNoRunning()
{
    FakeServiceControl fake;
    fake.setControlOnStatus(ServiceControlApi::StartPending, ServiceControlApi::ControlStop);
    ServiceControlApi::setInstance(&fake);
    TestService service(0, nullptr, "orx-svc");
    QCOMPARE(service.exec(), 0);
    const QList<int> statuses = fake.statuses();
    QCOMPARE(statuses.first(), int(ServiceControlApi::StartPending));
    QCOMPARE(statuses.last(), int(ServiceControlApi::Stopped));
    const int stopPending = statuses.indexOf(ServiceControlApi::StopPending);
    QVERIFY2(stopPending > 0, qPrintable(QString::number(statuses.size())));
    QVERIFY(!statuses.mid(stopPending).contains(ServiceControlApi::Running));
    QCOMPARE(service.stops, 1);
}

// A manager that sends stop after stop from a thread of its own, as repeated SIGTERMs reach the
// control handler: each comes while a service starts, runs or goes, and none may reach a worker
// or controller that is going.
void TestServiceHost::stopControlsWhileTheServiceEnds()
{
    std::atomic<bool> done{false};
    std::thread manager([&done] {
        while (!done)
            ServiceWorker::handler(ServiceControlApi::ControlStop);
    });
    const auto endManager = qScopeGuard([&done, &manager] {
        done = true;
        manager.join();
    });
    for (int round = 0; round < 100; ++round) {
        FakeServiceControl fake;
        ServiceControlApi::setInstance(&fake);
        const auto resetInstance = qScopeGuard([] { ServiceControlApi::setInstance(nullptr); });
        TestService service(0, nullptr, "orx-svc");
        QCOMPARE(service.exec(), 0);
        QVERIFY(fake.statuses().contains(ServiceControlApi::Stopped));
    }
}

void TestServiceHost::notStartedByServiceManagerStartsAnyway()
{
    FakeServiceControl fake(ServiceControlApi::errorNotStartedByServiceManager);
    ServiceControlApi::setInstance(&fake);
    TestService service(0, nullptr, "orx-svc");
    service.onStart = [] {
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    };
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Service: +orx-svc +starts in no service mode"));
    QCOMPARE(service.exec(), 0);
    QCOMPARE(service.starts, 1);
    QCOMPARE(service.startThread, QThread::currentThread());
    QVERIFY(fake.statuses().isEmpty());
}

void TestServiceHost::dispatcherFailureEndsWithMinusOne()
{
    FakeServiceControl fake(5);
    ServiceControlApi::setInstance(&fake);
    TestService service(0, nullptr, "orx-svc");
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("dispatcher failed"));
    QCOMPARE(service.exec(), -1);
    QCOMPARE(service.starts, 0);
}

void TestServiceHost::runningInstanceEndsWithMinusOne()
{
    FakeServiceControl fake;
    ServiceControlApi::setInstance(&fake);
    auto argv = argvOf({"Orxlink", "-noservice"});
    for (const bool noService : {false, true}) {
        TestService service(noService ? 2 : 0, noService ? argv.data() : nullptr, "orx-svc");
        service.allowCreate = false;
        QCOMPARE(service.exec(), -1);
        QCOMPARE(service.starts, 0);
    }
    QVERIFY(fake.statuses().isEmpty());
}

void TestServiceHost::consoleModeStartsFromEventLoop()
{
    auto argv = argvOf({"Orxlink", "-noservice"});
    TestService service(2, argv.data(), "orx-svc");
    // A call posted before exec runs first once the loop turns: start must come after it.
    bool loopRunning = false;
    bool startedInLoop = false;
    QTimer::singleShot(0, [&] { loopRunning = true; });
    service.onStart = [&] {
        startedInLoop = loopRunning;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(7); });
    };
    QCOMPARE(service.exec(), 7);
    QCOMPARE(service.starts, 1);
    QVERIFY(startedInLoop);
}

// Another instance that has claimed the name but does not answer on its socket yet (it started a
// moment earlier): this one must not run beside it.
void TestServiceHost::instanceStartingElsewhereEndsWithMinusOne()
{
    auto argv = argvOf({"Orxlink", "-noservice"});
    {
        ProbeService service(2, argv.data(), "orx-single");
        QCOMPARE(service.exec(), 0); // alone, it runs
    }
    QProcess other;
    ChildReport otherReport(other);
    other.start(QCoreApplication::applicationFilePath(), {"--child", "hold-instance"});
    QVERIFY(other.waitForReadyRead(60000));
    QCOMPARE(otherReport.readLine().trimmed(), QByteArray("holding"));
    {
        ProbeService service(2, argv.data(), "orx-single");
        QCOMPARE(service.exec(), -1);
    }
    other.kill();
    other.waitForFinished();
    {
        ProbeService service(2, argv.data(), "orx-single");
        QCOMPARE(service.exec(), 0); // the claim of a killed instance does not count
    }
}

// A console event (or any quit) that ends the loop before the service main has registered its
// handler: the host still reports "stopped" and returns instead of waiting for the dispatcher.
void TestServiceHost::quitBeforeServiceMainEnds()
{
    const ChildResult child = ChildProcess::run(QStringLiteral("quit-before-service-main"), {},
                                                QProcessEnvironment::systemEnvironment(), 60000);
    QVERIFY2(!child.crashed(), child.err.constData());
    QCOMPARE(child.exitCode, 0);
    QCOMPARE(child.out.trimmed(), QByteArray("starts 0 statuses 1"));
}

namespace {
int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    if (scenario == QLatin1String("hold-instance")) {
        // Holds the lock beside the socket as a starting instance does before it listens.
        QLockFile lock(QDir::tempPath() + QStringLiteral("/orx-single.lock"));
        if (!lock.tryLock(0))
            return 3;
        std::printf("holding\n");
        std::fflush(stdout);
        QThread::sleep(60);
        return 0;
    }
    if (scenario != QLatin1String("quit-before-service-main"))
        return 2;
    FakeServiceControl fake;
    // Far longer than the quit, queued before the loop runs, takes to be handled on a loaded machine.
    fake.setServiceMainDelay(3000);
    ServiceControlApi::setInstance(&fake);
    int result = 0;
    int starts = 0;
    {
        TestService service(0, nullptr, "orx-svc");
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        result = service.exec();
        starts = service.starts;
    }
    QStringList statuses;
    for (const int status : fake.statuses())
        statuses.append(QString::number(status));
    std::printf("starts %d statuses %s\n", starts, qPrintable(statuses.join(QLatin1Char(' '))));
    ServiceControlApi::setInstance(nullptr);
    return result;
}
} // namespace

ORX_TEST_MAIN_WITH_CHILD(TestServiceHost, childMain)
#include "tst_servicehost.moc"
