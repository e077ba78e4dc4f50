#include <memory>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include <QAction>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLockFile>
#include <QLocalSocket>
#include <QMenu>
#include <QSocketNotifier>

#include "childprocess.h"
#include "childreport.h"
#include "cloudstandin.h"
#include "consolelines.h"
#include "fakeconnector.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "localsocket/localsocketpaths.h"
#include "notifiercloudmanager.h"
#include "notifiermain.h"
#include "notifiersystemtrayicon.h"
#include "orxbell.h"
#include "orxbell_p.h"
#include "helpers/systemhelper.h"
#include "secretlogscan.h"
#include "signedincloud.h"
#include "systemtray.h"

// The notifier program in child processes of this test: its handover, its start stages and its
// state exchange with a fake connector, signed in at the cloud stand-in or not.
namespace {
// A child's start and end open, write and close its stores, whose commits sync to disk: a busy
// disk can take long.
const int eventTimeoutMs = 90000;

void print(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// In the child: prints what the notifier shows and obeys commands on standard input.
class Watcher : public QObject
{
public:
    explicit Watcher(Orxbell& app)
        : m_app(app)
        , m_console([this](const QString& line) { run(line.trimmed().toUtf8()); })
    {
        connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
        m_poll.start(20);
    }

private:
    OrxbellPrivate* d() const { return m_app.findChild<OrxbellPrivate*>(); }
    NotifierSystemTrayIcon* icon() const { return d()->tray->findChild<NotifierSystemTrayIcon*>(); }

    void poll()
    {
        OrxbellPrivate* priv = d();
        if (!priv || !priv->tray)
            return;
        if (!m_stageTwo) {
            m_stageTwo = true;
            print("stage two");
            connect(icon(), &NotifierSystemTrayIcon::balloonShown, this,
                    [](const QString& title) { print("balloon " + title.toUtf8()); });
        }
        QStringList states;
        for (auto it = priv->states.cbegin(); it != priv->states.cend(); ++it)
            states << QStringLiteral("%1=%2").arg(it.key()).arg(int(it.value()));
        const QString line = QStringLiteral("states %1 signout=%2 auth=%3 connected=%4 tooltip=%5")
                                 .arg(states.join(QLatin1Char(',')))
                                 .arg(priv->tray->signOutAction()->isEnabled() ? 1 : 0)
                                 .arg(priv->cloudManager->isAuth() ? 1 : 0)
                                 .arg(priv->cloudManager->isConnected() ? 1 : 0)
                                 .arg(icon()->toolTip());
        if (line != m_last) {
            m_last = line;
            print(line.toUtf8());
        }
    }

    void run(const QByteArray& command)
    {
        if (!d() || !d()->tray)
            return;
        const QList<QAction*> actions = icon()->contextMenu()->actions();
        if (command == "entries") {
            QStringList texts;
            for (QAction* action : actions)
                texts << action->text();
            print("entries " + texts.join(QLatin1Char('|')).toUtf8());
        } else if (command == "quit") {
            actions.at(0)->trigger();
        } else if (command == "signout") {
            actions.at(1)->trigger();
        } else if (command == "signin") {
            actions.at(2)->trigger();
        }
    }

    Orxbell& m_app;
    QTimer m_poll;
    ConsoleLines m_console;
    QString m_last;
    bool m_stageTwo = false;
};

// Writes the shutdown message and waits until the notifier's socket has taken it, all before the
// event loop runs stage one.
void shutdownBeforeStageTwo(Orxbell& app)
{
    if (!LocalServer::write(QStringLiteral("Orxbell"), "NOTIFIER_SHUTDOWN", 1000))
        return;
    const QDeadlineTimer deadline(eventTimeoutMs);
    while (app.localServer()->keptCount() == 0 && !deadline.hasExpired()) {
        QCoreApplication::sendPostedEvents(app.localServer(), QEvent::MetaCall);
        QThread::msleep(10);
    }
    if (app.localServer()->keptCount() == 1)
        print("early shutdown kept");
}

// A connector's socket served by the user nobody: prints what it receives; on "shutdown" and
// "request" lines writes those messages to the notifier.
int nobodyConnector()
{
    const QString path = LocalSocketPaths::serverPath(QStringLiteral("Orxlink"));
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
        ::setuid(nobody->pw_uid) != 0)
        return 3;
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(path))
        return 4;
    QObject::connect(&server, &QLocalServer::newConnection, [&server] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, [socket] {
                const QByteArray data = socket->readAll();
                print(data.isEmpty() ? QByteArray("probe") : "got " + data);
                socket->deleteLater();
            });
        }
    });
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[64];
        const ssize_t size = ::read(0, buffer, sizeof(buffer));
        if (size <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        const QByteArray command = QByteArray(buffer, int(size)).trimmed();
        const QByteArray base(CloudMessages::baseUrl);
        const QByteArray message =
            command == "shutdown" ? QByteArray("NOTIFIER_SHUTDOWN") : base + "/cloud/request_token";
        print(LocalServer::write(QStringLiteral("Orxbell"), message, 1000) ? "sent" : "not sent");
    });
    print("listening");
    return QCoreApplication::exec();
}

int childMain(int argc, char** argv, const QString& scenario)
{
    if (scenario == QLatin1String("nobody-connector")) {
        QCoreApplication app(argc, argv);
        return nobodyConnector();
    }
    if (scenario != QLatin1String("notifier"))
        return 2;
    // The notifier's own arguments follow the scenario.
    std::vector<char*> args{argv[0]};
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    NotifierSystemTrayIcon::setAvailabilityCheck([] { return true; });
    return notifierMain(int(args.size()), args.data(), [](Orxbell& app) {
        if (qEnvironmentVariableIsSet("ORXTEST_EARLY_SHUTDOWN"))
            shutdownBeforeStageTwo(app);
        // Gone before the application: it holds a socket notifier and a timer.
        auto* watcher = new Watcher(app);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [watcher] { delete watcher; });
    });
}

// A notifier child and the lines it printed.
class NotifierChild
{
public:
    explicit NotifierChild(const QProcessEnvironment& env, const QStringList& args = {"-s"},
                           const QString& scenario = QStringLiteral("notifier"))
    {
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_report.canReadLine())
                m_lines << m_report.readLine().trimmed();
        });
        m_process.start(QCoreApplication::applicationFilePath(), QStringList{"--child", scenario} + args);
    }
    ~NotifierChild()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // Waits for a line that starts with prefix and holds every part; returns it (empty: none came
    // before the time-out or the child's end).
    QByteArray waitLine(const QByteArray& prefix, const QList<QByteArray>& parts = {},
                        int timeoutMs = eventTimeoutMs)
    {
        QByteArray found;
        (void)QTest::qWaitFor(
            [&] {
                // Its output is all read once it has ended.
                const bool ended = m_process.state() == QProcess::NotRunning;
                for (const QByteArray& line : qAsConst(m_lines)) {
                    bool all = line.startsWith(prefix);
                    for (const QByteArray& part : parts)
                        all = all && line.contains(part);
                    if (all) {
                        found = line;
                        return true;
                    }
                }
                return ended;
            },
            timeoutMs);
        return found;
    }
    QByteArray lastLine(const QByteArray& prefix) const
    {
        for (int i = m_lines.size() - 1; i >= 0; --i) {
            if (m_lines.at(i).startsWith(prefix))
                return m_lines.at(i);
        }
        return {};
    }
    void send(const QByteArray& command) { m_process.write(command + '\n'); }
    // The exit code, or -1000 when it did not end in time.
    int waitExit(int timeoutMs = eventTimeoutMs)
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
            return -1000;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2000;
    }
    QByteArray errors() { return m_err += m_report.readAllStandardError(); }
    QByteArray output() const { return m_lines.join('\n'); }

private:
    QProcess m_process;
    ChildReport m_report{m_process};
    QList<QByteArray> m_lines;
    QByteArray m_err;
};

QString dataFolder()
{
    return qEnvironmentVariable("PROGRAMDATA") + QStringLiteral("/Velstrom/Orvex");
}

// Every log file the notifier children wrote.
QString logText()
{
    QString text;
    const QDir folder(dataFolder());
    for (const QString& name : folder.entryList({QStringLiteral("log_*")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

bool waitLog(const QString& text, int count = 1, int timeoutMs = eventTimeoutMs)
{
    return QTest::qWaitFor([&] { return logText().count(text) >= count; }, timeoutMs);
}
} // namespace

class TestOrxbellProcess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void handover_data();
    void handover();
    void nameTakenAfterHandover();
    void startFailures_data();
    void startFailures();
    void secondNotifierReplacesFirst();
    void shutdownWhileStarting_data();
    void shutdownWhileStarting();
    void connectorStates();
    void signedInHandsOverToken();
    void signOutWhileCloudUnreachable();
    void tokenNeverReachesAnotherUser();
    void signInAtStartUnlessAsked_data();
    void signInAtStartUnlessAsked();
    void translatedEntriesAndQuit();

private:
    QProcessEnvironment environment() const;
    // A stand-in, and the notifier's store holding a refresh token it issued.
    bool startSignedIn();

    std::unique_ptr<CloudStandIn> m_standIn;
    std::unique_ptr<FakeConnector> m_connector;
    QByteArray m_outputs;
};

void TestOrxbellProcess::initTestCase()
{
    SystemHelper::initConfigurationPath();
}

void TestOrxbellProcess::init()
{
    // Each test starts without stores and logs.
    QDir folder(dataFolder());
    for (const QString& name : folder.entryList(QDir::Files))
        folder.remove(name);
    m_connector = std::make_unique<FakeConnector>();
}

void TestOrxbellProcess::cleanup()
{
    m_connector.reset();
    if (m_standIn) {
        const QString logs = logText() + QString::fromUtf8(m_outputs);
        QStringList leaked;
        for (const QString& secret : m_standIn->secrets()) {
            for (const QString& form : SecretLogScan::forms(secret)) {
                if (logs.contains(form))
                    leaked << form;
            }
        }
        QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join('\n')));
    }
    m_standIn.reset();
    m_outputs.clear();
}

QProcessEnvironment TestOrxbellProcess::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    env.insert("ORXHTTPPORT", "0");
    env.insert("LANG", "en_GB.UTF-8");
    env.remove("LANGUAGE");
    env.remove("LC_ALL");
    if (m_standIn) {
        env.insert("ORXAUTH", m_standIn->tokenUrl());
        env.insert("ORXREST", m_standIn->restUrl());
        env.insert("ORXGRAPHQL", m_standIn->lookupUrl());
    } else {
        // Nothing answers there: the notifier stays signed out.
        env.insert("ORXAUTH", "http://127.0.0.1:9/login/authorize");
        env.insert("ORXREST", "http://127.0.0.1:9/v2");
        env.insert("ORXGRAPHQL", "http://127.0.0.1:9/v2/appsync-url");
    }
    return env;
}

bool TestOrxbellProcess::startSignedIn()
{
    m_standIn = std::make_unique<CloudStandIn>();
    if (!m_standIn->start())
        return false;
    m_standIn->setRorg(QStringLiteral("org-1"));
    return SignedInCloud::seedRefreshToken(QStringLiteral("Orxbell"),
                                           m_standIn->issueTokens().second.toUtf8());
}

void TestOrxbellProcess::handover_data()
{
    QTest::addColumn<bool>("obeys");
    QTest::addColumn<int>("requests");
    QTest::newRow("instance that quits") << true << 1;
    QTest::newRow("instance that never quits") << false << 4;
}

void TestOrxbellProcess::handover()
{
    QFETCH(bool, obeys);
    QFETCH(int, requests);
    // A stand-in instance on the notifier's socket.
    LocalServer older(QStringLiteral("Orxbell"));
    int shutdowns = 0;
    connect(&older, &LocalServer::received, this, [&](const QByteArray& data) {
        if (data == "NOTIFIER_SHUTDOWN" && ++shutdowns == 1 && obeys)
            older.stop();
    });
    older.start();
    // Decided, and so listening: a later answer would read as "not held".
    QVERIFY(!older.isHeldElsewhere(eventTimeoutMs));

    QElapsedTimer clock;
    clock.start();
    NotifierChild child(environment());
    if (obeys) {
        QVERIFY2(!child.waitLine("stage two").isEmpty(), child.errors().constData());
        QVERIFY(child.waitLine("states", {"Orxbell=1"}).size());
        QCOMPARE(shutdowns, requests);
        // Still running: it answers a command sent after the handover.
        child.send("entries");
        QVERIFY(!child.waitLine("entries").isEmpty());
        return;
    }
    QCOMPARE(child.waitExit(), 255);
    // Four requests half a second apart, then it gives up.
    QVERIFY2(clock.elapsed() < secondInstanceBudgetMs,
             qPrintable(QStringLiteral("gave up after %1 ms").arg(clock.elapsed())));
    // The server's thread may hand over the last request after the child has ended.
    QTRY_COMPARE_WITH_TIMEOUT(shutdowns, requests, eventTimeoutMs);
    QVERIFY2(child.errors().contains("Tried to shutdown running instance of notifier - but failed"),
             child.errors().constData());
    QVERIFY(child.output().isEmpty());
    QVERIFY(QDir(dataFolder()).entryList(QDir::Files).isEmpty());
}

void TestOrxbellProcess::nameTakenAfterHandover()
{
    // No instance answers, but another process is taking the name: the notifier would run
    // without its inbox.
    QLockFile starting(LocalSocketPaths::serverPath(QStringLiteral("Orxbell")) + QStringLiteral(".lock"));
    QVERIFY(starting.tryLock(0));
    QElapsedTimer clock;
    clock.start();
    NotifierChild child(environment());
    QCOMPARE(child.waitExit(), 255);
    QVERIFY2(clock.elapsed() < secondInstanceBudgetMs,
             qPrintable(QStringLiteral("ended after %1 ms").arg(clock.elapsed())));
    QVERIFY2(child.errors().contains("Tried to shutdown running instance of notifier - but failed"),
             child.errors().constData());
    QVERIFY(child.lastLine("stage two").isEmpty());
}

void TestOrxbellProcess::startFailures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("folderIsFile"); // PROGRAMDATA names a file
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown option") << QStringList{"-x"} << false << QByteArray("Unknown option 'x'.");
    QTest::newRow("configuration folder cannot be made")
        << QStringList{"-s"} << true << QByteArray("Configuration path is inaccessible.");
}

void TestOrxbellProcess::startFailures()
{
    QFETCH(QStringList, args);
    QFETCH(bool, folderIsFile);
    QFETCH(QByteArray, message);
    QProcessEnvironment env = environment();
    QTemporaryFile file;
    if (folderIsFile) {
        QVERIFY(file.open());
        env.insert("PROGRAMDATA", file.fileName());
    }
    NotifierChild child(env, args);
    QCOMPARE(child.waitExit(), 1);
    QVERIFY2(child.errors().contains(message), child.errors().constData());
    QVERIFY(child.lastLine("stage two").isEmpty());
}

void TestOrxbellProcess::secondNotifierReplacesFirst()
{
    QVERIFY(m_connector->start());
    NotifierChild first(environment());
    QVERIFY(!first.waitLine("stage two").isEmpty());
    NotifierChild second(environment());
    // Asked to quit as soon as the second one starts: it ends within the stop budget (-1000: it ran on).
    const int firstExit = first.waitExit(stopBudgetMs);
    QVERIFY2(firstExit == 0, qPrintable(QStringLiteral("first ended with %1; the second's errors:\n%2")
                                            .arg(firstExit)
                                            .arg(QString::fromUtf8(second.errors()))));
    QVERIFY2(!second.waitLine("stage two").isEmpty(), second.errors().constData());
    QVERIFY(waitLog("Shutting down notifer due to shutdown request.", 1));
    QCOMPARE(logText().count("Shutting down notifer due to shutdown request."), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("state").size(), 2, eventTimeoutMs);
}

void TestOrxbellProcess::shutdownWhileStarting_data()
{
    QTest::addColumn<bool>("beforeEventLoop");
    QTest::newRow("taken before the event loop runs") << true;
    QTest::newRow("sent the moment the socket exists") << false;
}

void TestOrxbellProcess::shutdownWhileStarting()
{
    QFETCH(bool, beforeEventLoop);
    QVERIFY(m_connector->start());
    QProcessEnvironment env = environment();
    if (beforeEventLoop)
        env.insert("ORXTEST_EARLY_SHUTDOWN", "1");
    // A file left by an earlier child would be taken for the new socket.
    const QString socketPath = LocalSocketPaths::serverPath(QStringLiteral("Orxbell"));
    QFile::remove(socketPath);
    NotifierChild child(env);
    if (beforeEventLoop) {
        QVERIFY2(!child.waitLine("early shutdown kept").isEmpty(), child.errors().constData());
    } else {
        // Without a pause: the file exists a moment before its server listens.
        const QDeadlineTimer deadline(eventTimeoutMs);
        bool sent = false;
        while (!sent && !deadline.hasExpired())
            sent = QFileInfo::exists(socketPath) &&
                   LocalServer::write(QStringLiteral("Orxbell"), "NOTIFIER_SHUTDOWN", 1000);
        QVERIFY(sent);
    }
    // Stage two runs to its end (the state query), then the kept message ends the notifier within
    // the stop budget (-1000: it ran on).
    QCOMPARE(child.waitExit(stopBudgetMs), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("state").size(), 1, eventTimeoutMs);
    QVERIFY(waitLog("Shutting down notifer due to shutdown request."));
}

void TestOrxbellProcess::connectorStates()
{
    QVERIFY(m_connector->start());
    NotifierChild child(environment());
    QVERIFY(child.waitLine("states", {"states Orxbell=1 ", "signout=0"}).size());

    QVERIFY(m_connector->reportState(true, true));
    QVERIFY(child.waitLine("states", {"states Orxbell=1,Orxlink=3 ", "signout=1", "tooltip=Not signed in"})
                .size());
    QTRY_VERIFY_WITH_TIMEOUT(m_connector->probeCount() >= 1, eventTimeoutMs);
    const int probes = m_connector->probeCount();

    // The same state again: logged, nothing probed, the tray left alone.
    const QByteArray shown = child.lastLine("states");
    QVERIFY(m_connector->reportState(true, true));
    QVERIFY(waitLog("state change of Orxlink to 3", 2));
    QCOMPARE(m_connector->probeCount(), probes);
    QCOMPARE(child.lastLine("states"), shown);

    // Reports under another name, or a report the notifier cannot read, change nothing.
    const QByteArray base(CloudMessages::baseUrl);
    for (const QByteArray& report : {QByteArray(R"({"Orxbell":{"isAuth":true,"isConnected":true}})"),
                                     QByteArray(R"({"/tmp/other":{"isAuth":true,"isConnected":true}})"),
                                     QByteArray(R"({"Orxlink":{"isAuth":false}})")})
        QVERIFY(LocalServer::write("Orxbell", base + "/cloud/state?response=" + report.toPercentEncoding(),
                                   1000));
    QVERIFY(waitLog("state report for another service ignored", 2));
    QVERIFY(LocalServer::write("Orxbell", base + "/cloud/signin", 1000));
    QVERIFY(waitLog("sign in http"));
    QCOMPARE(m_connector->probeCount(), probes);
    QCOMPARE(child.lastLine("states"), shown);

    // The connector goes: its next report is probed and dropped at once; Sign out follows the
    // notifier's own state.
    m_connector->stop();
    QVERIFY(LocalServer::write("Orxbell", FakeConnector::stateMessage(true, false), 1000));
    QVERIFY(child.waitLine("states", {"states Orxbell=1 ", "signout=0"}).size());
    m_outputs += child.output();
}

void TestOrxbellProcess::signedInHandsOverToken()
{
    QVERIFY(startSignedIn());
    QVERIFY(m_connector->start());
    NotifierChild child(environment());
    QVERIFY(child.waitLine("states", {"Orxbell=3", "auth=1 connected=1"}).size());
    QTRY_VERIFY_WITH_TIMEOUT(!m_connector->requests("login").isEmpty(), eventTimeoutMs);
    const QString token = m_connector->requests("login").last().refreshToken;
    QVERIFY(m_standIn->isRefreshTokenValid(token));
    QVERIFY2(token.contains('+') && token.contains('/') && token.contains('='),
             "stand-in tokens hold all three");

    m_connector->clear();
    QVERIFY(m_connector->reportState(true, true));
    QVERIFY(
        child.waitLine("states", {"Orxbell=3,Orxlink=3 ", "signout=1", "tooltip=Cloud connected"}).size());

    QVERIFY(m_connector->requestToken());
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("login").size(), 1, eventTimeoutMs);
    QCOMPARE(m_connector->requests("login").first().refreshToken, token);

    // Sign out: the notifier signs out and tells the connector; the connector's entry keeps Sign
    // out enabled.
    child.send("signout");
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("signout").size(), 1, eventTimeoutMs);
    QVERIFY(child.waitLine("states", {"Orxbell=1,Orxlink=3 ", "signout=1", "auth=0"}).size());
    m_outputs += child.output() + child.errors();
}

void TestOrxbellProcess::signOutWhileCloudUnreachable()
{
    QVERIFY(startSignedIn());
    m_standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Refuse);
    QVERIFY(m_connector->start());
    NotifierChild child(environment());
    QVERIFY(!child.waitLine("stage two").isEmpty());
    child.send("signout");
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("signout").size(), 1, eventTimeoutMs);

    // The cloud comes back: the notifier reaches it but asks for no grant with the old token.
    m_standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::None);
    QVERIFY(waitLog("graphql url rest", 1, 60000));
    QVERIFY(m_connector->requestToken());
    QTRY_COMPARE_WITH_TIMEOUT(m_connector->requests("login").size(), 1, eventTimeoutMs);
    QCOMPARE(m_connector->requests("login").first().refreshToken, QString());
    for (const CloudStandIn::Request& request : m_standIn->requests(CloudStandIn::Token))
        QVERIFY2(request.method != "POST", request.body.constData());
    QVERIFY(child.lastLine("states").contains("auth=0"));
    m_outputs += child.output() + child.errors();
}

void TestOrxbellProcess::tokenNeverReachesAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("another user's socket needs root to make: run the test as root");
    if (!::getpwnam("nobody"))
        QSKIP("there is no user nobody");
    // nobody must reach TMPDIR to serve a socket there and to write to the notifier's.
    const QByteArray tmp = qgetenv("TMPDIR");
    QVERIFY(::chmod(QFileInfo(QString::fromLocal8Bit(tmp)).absolutePath().toLocal8Bit().constData(), 0711) ==
            0);
    QVERIFY(::chmod(tmp.constData(), 01777) == 0);

    QVERIFY(startSignedIn());
    NotifierChild impostor(QProcessEnvironment::systemEnvironment(), {}, QStringLiteral("nobody-connector"));
    QVERIFY2(!impostor.waitLine("listening").isEmpty(), impostor.errors().constData());

    NotifierChild child(environment());
    QVERIFY(child.waitLine("states", {"Orxbell=3", "auth=1 connected=1"}).size());
    const uint nobody = ::getpwnam("nobody")->pw_uid;
    QVERIFY(waitLog(QStringLiteral("not written to socket Orxlink: its server runs as user %1").arg(nobody)));

    // Its requests are dropped: no token goes out, and the notifier keeps running.
    impostor.send("request");
    QVERIFY(!impostor.waitLine("sent").isEmpty());
    QVERIFY(waitLog(QStringLiteral("message from user %1 dropped").arg(nobody), 1));
    impostor.send("shutdown");
    QVERIFY(waitLog(QStringLiteral("message from user %1 dropped").arg(nobody), 2));
    // Still running: it answers a command sent after the dropped shutdown.
    child.send("entries");
    QVERIFY(!child.waitLine("entries").isEmpty());
    QVERIFY2(!impostor.output().contains("refresh_token"), impostor.output().constData());
    QVERIFY(!logText().contains("Shutting down notifer"));
    m_outputs += child.output() + impostor.output();
}

void TestOrxbellProcess::signInAtStartUnlessAsked_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("signIns");
    QTest::newRow("plain start") << QStringList() << 1;
    QTest::newRow("-s") << QStringList{"-s"} << 0;
}

void TestOrxbellProcess::signInAtStartUnlessAsked()
{
    QFETCH(QStringList, args);
    QFETCH(int, signIns);
    NotifierChild child(environment(), args);
    QVERIFY(!child.waitLine("stage two").isEmpty());
    QVERIFY(waitLog("notifier http server started on"));
    if (signIns > 0)
        QVERIFY(waitLog("sign in http", signIns));
    QCOMPARE(logText().count("sign in http"), signIns);
    // The tray's Sign in entry opens it either way.
    child.send("signin");
    QVERIFY(waitLog("sign in http", signIns + 1));
    // Only the entry's, which came after start-up.
    QCOMPARE(logText().count("sign in http"), signIns + 1);
}

void TestOrxbellProcess::translatedEntriesAndQuit()
{
    QProcessEnvironment env = environment();
    env.insert("LANG", "de_DE.UTF-8");
    NotifierChild child(env);
    QVERIFY(!child.waitLine("stage two").isEmpty());
    child.send("entries");
    QCOMPARE(child.waitLine("entries"), QByteArray("entries Beenden|Abmelden|Anmelden|Fernwartung"));
    // It ends within the stop budget (-1000: it ran on).
    child.send("quit");
    QCOMPARE(child.waitExit(stopBudgetMs), 0);
}

ORX_TEST_MAIN_WITH_CHILD(TestOrxbellProcess, childMain)
#include "tst_orxbellprocess.moc"
