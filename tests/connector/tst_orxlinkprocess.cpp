#include <csignal>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "cloudstandin.h"
#include "devicefixtures.h"
#include "helpers/systemhelper.h"
#include "localsocket/localserver.h"
#include "secretlogscan.h"
#include "storage/unqlitestorage.h"

// The connector program as a user or systemd runs it.
namespace {
// Fixed port on which the connector is expected to serve HTTP; get connects only here.
const quint16 httpPort = 25565;
// Bound of the waits for the connector to start and answer: they end with the event, so it is long
// enough for a stalled machine running sanitizer builds.
constexpr int processTimeout = 120000;

// status stays 0 when no connection was made, which startConnector reads as not yet up.
struct HttpReply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
};

// A port nobody listens on refuses at once; a connector that listens closes after its answer.
HttpReply get(const QByteArray& target)
{
    HttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort);
    if (!socket.waitForConnected(30000))
        return reply;
    // Connection: close lets the read loop below end once the connector closes after its answer.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray data;
    // Reads until the socket closes or 30 s pass without new data; the readAll after the loop
    // collects bytes that arrived with the close.
    while (socket.waitForReadyRead(30000))
        data += socket.readAll();
    data += socket.readAll();
    // The head and body are split at the first empty line.
    const int split = data.indexOf("\r\n\r\n");
    reply.head = data.left(split);
    reply.body = data.mid(split + 4);
    // The status code sits at bytes 9 to 11 of the status line, e.g. "HTTP/1.1 404 Not Found"
    // gives 404.
    reply.status = data.mid(9, 3).toInt();
    return reply;
}

// Waits, polling closely, until the process catches the signal (SigCgt in its /proc status).
bool waitUntilCaught(qint64 pid, int signalNumber, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // SigCgt is a hex mask in which signal n is bit n-1: SIGTERM, 15, is bit 14, or 0x4000.
    const quint64 bit = quint64(1) << (signalNumber - 1);
    while (clock.elapsed() < timeoutMs) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // Once the /proc entry cannot be opened the process has gone, so there is nothing left to
        // wait for.
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit))
                return true;
        }
        // 200 µs between reads keeps the gap short between the handler being installed and this
        // wait returning, which the 0 and 1 ms rows of stopAtAnyMomentOfStartUp depend on.
        QThread::usleep(200);
    }
    return false;
}

// A notify socket the test owns, as systemd's.
class NotifySocket
{
public:
    // Binds a datagram Unix socket at path, which the connector receives as NOTIFY_SOCKET;
    // qstrncpy cuts a path that is too long for sun_path.
    explicit NotifySocket(const QString& path)
        : m_path(path.toLocal8Bit())
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, m_path.constData(), sizeof(address.sun_path));
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // Unlinking the socket file lets a later bind at the same path succeed.
    ~NotifySocket()
    {
        ::close(m_fd);
        ::unlink(m_path.constData());
    }
    // Returns one datagram, or an empty array when none arrives within timeoutMs; a datagram
    // longer than 512 bytes comes back cut.
    QByteArray next(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buffer[512];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

private:
    // Kept 8-bit because bind and unlink take it as a C string.
    QByteArray m_path;
    int m_fd = -1;
};
} // namespace

class TestOrxlinkProcess : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void consoleModeServesHttp();
    void secondInstanceExitsWithMinusOne();
    void openFileLimitLine_data();
    void openFileLimitLine();
    void signalsEndWithZero_data();
    void signalsEndWithZero();
    void stopAtAnyMomentOfStartUp_data();
    void stopAtAnyMomentOfStartUp();
    void noServiceManagerRunsAsConsole();
    void systemdNotifyProtocol();
    void inaccessibleConfigurationFolder();
    void notifierSignsInThroughTheCloud();

private:
    // Returns true only once the connector serves HTTP; an empty env means m_env is used.
    bool startConnector(QProcess& process, const QStringList& args, QProcessEnvironment env = {});
    QString logText() const;
    // The connector's configuration folder as this process's own, so its stores can be read.
    void useConnectorFolder();
    // The environment each connector gets unless a test passes its own; it is rebuilt in init.
    QProcessEnvironment m_env;
    QStringList m_wrapper; // a program that runs the connector, with its arguments
    // Per-test temporary folder holding programdata and, in one test, the blocker file.
    QScopedPointer<QTemporaryDir> m_dir;
    // The main connector process; cleanup kills it if a test ends while it still runs.
    QProcess m_process;
    // Bound to m_process; the tests read the connector's output through it, and cleanup marks the
    // end of each test function.
    ChildReport m_report{m_process};
};

void TestOrxlinkProcess::init()
{
    // A new folder for every test, so no store or log from an earlier test is seen.
    m_dir.reset(new QTemporaryDir);
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("PROGRAMDATA", m_dir->filePath("programdata"));
    // Without NOTIFY_SOCKET the connector starts in no-service mode; only systemdNotifyProtocol
    // sets the variable again.
    m_env.remove("NOTIFY_SOCKET");
    m_env.remove("QM_PD");
    m_wrapper.clear();
}

void TestOrxlinkProcess::cleanup()
{
    m_report.endTestFunction();
    if (m_process.state() != QProcess::NotRunning) {
        // A plain kill: a test that failed midway must not leave a connector on the port for the
        // next test.
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool TestOrxlinkProcess::startConnector(QProcess& process, const QStringList& args, QProcessEnvironment env)
{
    // An empty env means none was passed; a test that passes one gets exactly that environment.
    process.setProcessEnvironment(env.isEmpty() ? m_env : env);
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + "/Orxlink";
    if (m_wrapper.isEmpty())
        process.start(program, args);
    else
        process.start(m_wrapper.first(), m_wrapper.mid(1) + QStringList{"--", program} + args);
    if (!process.waitForStarted(processTimeout))
        return false;
    // Up once the HTTP interface answers; a connector that ends meanwhile is not waited for.
    const QDeadlineTimer deadline(processTimeout);
    // Steps of about 100 ms: waitForFinished both paces the loop and notices an early exit.
    while (!deadline.hasExpired()) {
        if (process.state() != QProcess::Running)
            return false;
        // A running connector answers / with 404 (see consoleModeServesHttp), so 404 means it is
        // up; a refused connection gives status 0 and the loop goes on.
        if (get("/").status == 404)
            return true;
        if (process.waitForFinished(100))
            return false;
    }
    return false;
}

QString TestOrxlinkProcess::logText() const
{
    // Logs live under the connector's configuration base path inside PROGRAMDATA; all
    // log_Orxlink_*.txt files are joined because each start can add one.
    const QDir folder(m_dir->filePath("programdata/Velstrom/Orvex"));
    QString text;
    for (const QString& name : folder.entryList({"log_Orxlink_*.txt"})) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

void TestOrxlinkProcess::consoleModeServesHttp()
{
    QVERIFY(startConnector(m_process, {"-noservice"}));

    // The query sets the logging rule orxlink.debug=true (%3D is '='); the reply is 200 with an
    // empty body.
    const HttpReply loglevel = get("/?loglevel=orxlink.debug%3Dtrue");
    QCOMPARE(loglevel.status, 200);
    QVERIFY(loglevel.head.toLower().contains("\r\ncache-control: no-cache"));
    QCOMPARE(loglevel.body, QByteArray());

    // Any other path, or any query other than loglevel, is answered with 404; every reply carries
    // no-cache.
    for (const QByteArray& target :
         {QByteArray("/"), QByteArray("/status?x=1"), QByteArray("/?cloudid=abc")}) {
        const HttpReply other = get(target);
        QCOMPARE(other.status, 404);
        QVERIFY(other.head.toLower().contains("\r\ncache-control: no-cache"));
    }

    // The exit code is read only after ChildProcess::stop reports that the process ended.
    QVERIFY2(ChildProcess::stop(m_process, SIGINT), "still running 30 s after SIGINT");
    QCOMPARE(m_process.exitCode(), 0);
    // The base path line shows that PROGRAMDATA from the environment decides where the
    // configuration lives.
    QVERIFY(m_report.readAllStandardOutput().contains(
        "Configuration base path: " + m_dir->filePath("programdata/Velstrom/Orvex").toUtf8()));
    const QString log = logText();
    QVERIFY2(log.contains("Requested loglevel:"), qPrintable(log));
    QVERIFY2(log.contains("receive http response"), qPrintable(log)); // debug switched on by the request
}

void TestOrxlinkProcess::secondInstanceExitsWithMinusOne()
{
    QVERIFY(startConnector(m_process, {"-noservice"}));
    // A second connector on the same PROGRAMDATA must refuse to start while the first runs, and do
    // so within the budget.
    QProcess second;
    ChildReport secondReport(second);
    second.setProcessEnvironment(m_env);
    QElapsedTimer clock;
    clock.start();
    second.start(qEnvironmentVariable("ORX_BIN_DIR") + "/Orxlink", {"-noservice"});
    QVERIFY(second.waitForFinished(processTimeout));
    QVERIFY2(clock.elapsed() < secondInstanceBudgetMs,
             qPrintable(QStringLiteral("the second instance ended after %1 ms").arg(clock.elapsed())));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    // An exit code of -1 shows as 255 because a process exit status keeps only its low byte.
    QCOMPARE(second.exitCode(), 255);
    QCOMPARE(secondReport.readAllStandardError(), QByteArray("Orxlink: another instance is running\n"));
    QCOMPARE(m_process.state(), QProcess::Running);
    QCOMPARE(get("/").status, 404);
    // The Orxlink entry in the temp folder is still present while the first instance runs.
    QVERIFY(QFileInfo::exists(QDir::tempPath() + "/Orxlink"));
}

void TestOrxlinkProcess::openFileLimitLine_data()
{
    QTest::addColumn<bool>("belowHardLimit");
    // With the soft limit already at the hard limit there is nothing to raise, so no line is
    // expected.
    QTest::newRow("at the hard limit") << false;
    QTest::newRow("below the hard limit") << true;
}

// Only a limit that changed is worth a line at the default level.
void TestOrxlinkProcess::openFileLimitLine()
{
    QFETCH(bool, belowHardLimit);
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty())
        QSKIP("prlimit (util-linux) is not installed");
    rlimit limit = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const QString hard = QString::number(limit.rlim_max);
    // The lower soft limit is half the hard limit, capped at 1024: a hard limit of 4096 gives
    // 1024, and 1000 gives 500.
    const QString soft = belowHardLimit ? QString::number(qMin<rlim_t>(limit.rlim_max / 2, 1024)) : hard;
    // prlimit runs the connector with these limits; startConnector puts the connector after --.
    m_wrapper = QStringList{prlimit, QStringLiteral("--nofile=%1:%2").arg(soft, hard)};

    QVERIFY(startConnector(m_process, {"-noservice"}));
    // The start has gone past the limit once the connector's own device is there.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Initialized Machine"), processTimeout);
    QVERIFY2(ChildProcess::stop(m_process, SIGTERM), "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitCode(), 0);
    const QString log = logText();
    if (belowHardLimit)
        QVERIFY2(
            log.contains(
                QStringLiteral("open file limit: soft limit %1 raised to the hard limit %2").arg(soft, hard)),
            qPrintable(log));
    else
        QVERIFY2(!log.contains("open file limit"), qPrintable(log));
}

void TestOrxlinkProcess::signalsEndWithZero_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGQUIT") << SIGQUIT;
}

// Each listed signal ends the process with a normal exit and code 0, not by the signal itself.
void TestOrxlinkProcess::signalsEndWithZero()
{
    QFETCH(int, signalNumber);
    QVERIFY(startConnector(m_process, {"-noservice"}));
    QVERIFY2(ChildProcess::stop(m_process, signalNumber), "still running 30 s after the signal");
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process.exitCode(), 0);
}

void TestOrxlinkProcess::useConnectorFolder()
{
    // Gives this test process the connector's PROGRAMDATA and recomputes the configuration path,
    // so seedListedDevices and listedDevices reach the connector's stores.
    qputenv("PROGRAMDATA", m_env.value("PROGRAMDATA").toLocal8Bit());
    SystemHelper::initConfigurationPath();
}

void TestOrxlinkProcess::stopAtAnyMomentOfStartUp_data()
{
    // A row stops the connector after a fixed delay, or once a log line or the listing of its own
    // device shows how far start-up has come.
    QTest::addColumn<int>("storedDevices");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QString>("logLine");
    // Runs with 0 and with 3 stored devices, so start-up both skips and does the load from the
    // cache.
    for (const int stored : {0, 3}) {
        for (const int ms : {0, 1, 3, 10, 30, 100, 300})
            QTest::addRow("%d stored, %d ms after it catches SIGTERM", stored, ms)
                << stored << ms << QString();
        // Lines in start-up order; the cache line is put second and is waited for only in the
        // stored rows.
        QStringList lines{"initializing", "known devices loaded", "Initialized Machine"};
        if (stored > 0)
            lines.insert(1, "devices from cache");
        for (const QString& line : lines)
            QTest::addRow("%d stored, at \"%s\"", stored, qPrintable(line)) << stored << 0 << line;
        // Waits until the store lists the seeded devices plus the connector's own: 1 for 0 stored,
        // 4 for 3 stored.
        QTest::addRow("%d stored, once the own device is listed", stored) << stored << 0 << QString("listed");
    }
}

// Whatever the start-up is doing when the stop comes (stores, device threads, the registry,
// discovery and the cloud starting), the connector ends cleanly with exit code 0.
void TestOrxlinkProcess::stopAtAnyMomentOfStartUp()
{
    QFETCH(int, storedDevices);
    QFETCH(int, delayMs);
    QFETCH(QString, logLine);
    // Points this process at the connector's folder before seeding, so the devices land in the
    // store the connector loads.
    useConnectorFolder();
    if (storedDevices > 0)
        QVERIFY(seedListedDevices(storedDevices));
    QProcessEnvironment env = m_env;
    // All debug output is switched on, so every start-up line a row may wait for is written to the
    // log.
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    m_process.setProcessEnvironment(env);
    // Started directly rather than through startConnector, which would wait for HTTP and miss the
    // earliest moments of start-up.
    m_process.start(qEnvironmentVariable("ORX_BIN_DIR") + "/Orxlink", {"-noservice"});
    QVERIFY(m_process.waitForStarted(processTimeout));
    // Before the program catches it, SIGTERM ends the process as it ends any other.
    QVERIFY(waitUntilCaught(m_process.processId(), SIGTERM, processTimeout));
    if (logLine == "listed")
        QTRY_VERIFY_WITH_TIMEOUT(listedDevices().size() == storedDevices + 1, processTimeout);
    else if (!logLine.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(logLine), processTimeout);
    else if (delayMs > 0)
        QTest::qSleep(delayMs);
    QVERIFY2(ChildProcess::stop(m_process, SIGTERM), "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process.exitCode(), 0);
}

void TestOrxlinkProcess::noServiceManagerRunsAsConsole()
{
    // Without arguments and without NOTIFY_SOCKET the connector still serves HTTP and accepts a
    // loglevel request.
    QVERIFY(startConnector(m_process, {}));
    QCOMPARE(get("/?loglevel=*.debug%3Dfalse").status, 200);
    QVERIFY2(ChildProcess::stop(m_process, SIGTERM), "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitCode(), 0);
    // Logged before the logger exists: Qt's default output.
    QVERIFY(m_report.readAllStandardError().contains("starts in no service mode"));
}

void TestOrxlinkProcess::systemdNotifyProtocol()
{
    // The socket file lives in the temp folder and is removed by NotifySocket's destructor.
    const QString path = QDir::tempPath() + "/orx-notify";
    NotifySocket notify(path);
    QProcessEnvironment env = m_env;
    env.insert("NOTIFY_SOCKET", path);
    QVERIFY(startConnector(m_process, {}, env));
    // READY=1 may have been sent while startConnector was waiting for HTTP; the datagram stays
    // queued in the socket until it is read here.
    QCOMPARE(notify.next(processTimeout), QByteArray("READY=1"));
    QElapsedTimer stopping;
    stopping.start();
    ::kill(pid_t(m_process.processId()), SIGTERM);
    QCOMPARE(notify.next(stopBudgetMs), QByteArray("STOPPING=1"));
    // What is left of the budget after STOPPING=1 arrived, never less than zero.
    QVERIFY2(m_process.waitForFinished(int(qMax<qint64>(0, stopBudgetMs - stopping.elapsed()))),
             "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process.exitCode(), 0);
    // With NOTIFY_SOCKET set, the connector does not log the no-service line.
    QVERIFY(!m_report.readAllStandardError().contains("starts in no service mode"));
}

void TestOrxlinkProcess::inaccessibleConfigurationFolder()
{
    // A plain file used as PROGRAMDATA, so no configuration folder can be created beneath it.
    QFile blocker(m_dir->filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcessEnvironment env = m_env;
    env.insert("PROGRAMDATA", blocker.fileName());
    m_process.setProcessEnvironment(env);
    m_process.start(qEnvironmentVariable("ORX_BIN_DIR") + "/Orxlink", {"-noservice"});
    // The connector ends on its own, without being signalled, with a nonzero code and a line on
    // stderr.
    QVERIFY(m_process.waitForFinished(processTimeout));
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QVERIFY(m_process.exitCode() != 0);
    QVERIFY(m_report.readAllStandardError().contains("Configuration path is inaccessible."));
}

namespace {
// The "response" of a state report; empty for any other message.
QString reportedState(const QByteArray& message)
{
    // Only a message whose URL path is /cloud/state counts; the response value is fully decoded,
    // so it compares directly with plain JSON.
    const QUrl url(QString::fromUtf8(message), QUrl::StrictMode);
    if (url.path() != QLatin1String("/cloud/state"))
        return {};
    return QUrlQuery(url).queryItemValue("response", QUrl::FullyDecoded);
}

int grantCount(const CloudStandIn& cloud)
{
    // Counts only the POST requests to the token endpoint, which are the grants.
    int grants = 0;
    for (const CloudStandIn::Request& request : cloud.requests(CloudStandIn::Token))
        grants += request.method == "POST";
    return grants;
}
} // namespace

void TestOrxlinkProcess::notifierSignsInThroughTheCloud()
{
    // Expected state before sign-in and after sign-out; online is the state expected after login.
    const QString offline = R"({"Orxlink":{"isAuth":false,"isConnected":false}})";
    const QString online = R"({"Orxlink":{"isAuth":true,"isConnected":true}})";
    // Messages to and from the notifier are URLs under this base.
    const QByteArray base = "orx://orvex.local";
    CloudStandIn cloud;
    QVERIFY(cloud.start());
    cloud.setClientId("Orxlink:0.0.0.2320");
    QProcessEnvironment env = m_env;
    env.insert("ORXAUTH", cloud.tokenUrl());
    env.insert("ORXREST", cloud.restUrl());
    env.insert("ORXGRAPHQL", cloud.lookupUrl());
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    env.remove("RUNTIME_DIRECTORY");
    env.remove("ORXCOLLECTTIMEOUT");

    // One known device in the connector's store.
    useConnectorFolder();
    // One seeded device: the first start loads 1 device, and the second loads 2 because the
    // connector's own device was added in between.
    QVERIFY(seedListedDevices(1));

    // The notifier's inbox, in the same TMPDIR.
    LocalServer notifier("Orxbell");
    QList<QByteArray> messages;
    connect(&notifier, &LocalServer::received, this,
            [&messages](const QByteArray& data) { messages.append(data); });
    // The inbox must be listening before the connector starts, so that its first state report is
    // received.
    QSignalSpy listening(&notifier, &LocalServer::startListening);
    notifier.start();
    QVERIFY(listening.wait(processTimeout));

    QVERIFY(startConnector(m_process, {"-noservice"}, env));
    // At start, while signed out, the connector sends an offline state report and then a token
    // request.
    QTRY_VERIFY_WITH_TIMEOUT(messages.size() >= 2, processTimeout);
    QCOMPARE(reportedState(messages.at(0)), offline);
    // The raw message holds no brace or quote, so the JSON travels percent-encoded in the query.
    QVERIFY2(!messages.at(0).contains('{') && !messages.at(0).contains('"'), messages.at(0).constData());
    QCOMPARE(messages.at(1), base + "/cloud/request_token");

    const QString refreshToken = cloud.issueTokens().second;
    messages.clear();
    QVERIFY(
        LocalServer::write("Orxlink", base + "/cloud/login?refresh_token=" + refreshToken.toUtf8(), 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty() && reportedState(messages.last()) == online, processTimeout);
    // Exactly one grant: the login exchanges the refresh token once.
    QCOMPARE(grantCount(cloud), 1);

    messages.clear();
    // A message with another scheme and host but a path ending in /cloud/state is still answered
    // with the current state.
    QVERIFY(LocalServer::write("Orxlink", "other://elsewhere/x/cloud/state", 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), processTimeout);
    QCOMPARE(reportedState(messages.first()), online);

    messages.clear();
    QVERIFY(LocalServer::write("Orxlink", base + "/cloud/signout", 30000));
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty() && reportedState(messages.last()) == offline,
                             processTimeout);

    // Stopped once the store lists the connector's own device beside the seeded one.
    QTRY_COMPARE_WITH_TIMEOUT(listedDevices().size(), 2, processTimeout);
    // Every manager runs.
    QVERIFY2(ChildProcess::stop(m_process, SIGTERM), "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process.exitCode(), 0);

    // Signed out: a restart on the same folder asks for a token and makes no grant.
    cloud.clearRequests();
    messages.clear();
    // Restarts on the same folder: the sign-out was kept, so only a token request is expected.
    QVERIFY(startConnector(m_process, {"-noservice"}, env));
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains(base + "/cloud/request_token"), processTimeout);
    QTest::qWait(1000);
    QCOMPARE(grantCount(cloud), 0);
    QVERIFY2(ChildProcess::stop(m_process, SIGTERM), "still running 30 s after SIGTERM");
    QCOMPARE(m_process.exitCode(), 0);

    // Each start loads the known devices before discovery and the cloud: the seeded one, and
    // from the second start on the connector's own device too.
    const QDir folder(m_dir->filePath("programdata/Velstrom/Orvex"));
    // Each start writes its own log file, and each file must log its cache count before discovery
    // starts.
    QStringList loadedCounts;
    for (const QString& name : folder.entryList({"log_Orxlink_*.txt"})) {
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        const QRegularExpressionMatch loaded =
            QRegularExpression("Loaded (\\d+) devices from cache").match(text);
        QVERIFY2(loaded.hasMatch(), qPrintable(text));
        // The cache load must come before the line that starts discovery.
        QVERIFY(loaded.capturedStart() < text.indexOf("known devices loaded, starting discovery"));
        loadedCounts.append(loaded.captured(1));
    }
    loadedCounts.sort();
    // Sorted because the listing order need not follow the start order: one start loaded 1 device,
    // the other 2.
    QCOMPARE(loadedCounts, QStringList({"1", "2"}));
    const QString log = logText();
    // Login and sign-out are logged with the user id, and login also with the token length.
    QVERIFY(log.contains(QStringLiteral("login from user %1 with a refresh token of %2 characters")
                             .arg(::getuid())
                             .arg(refreshToken.size())));
    QVERIFY(log.contains(QStringLiteral("sign-out from user %1").arg(::getuid())));
    for (const QString& secret : cloud.secrets()) {
        for (const QString& form : SecretLogScan::forms(secret))
            QVERIFY2(!log.contains(form), qPrintable("a secret in the log: " + form.left(8)));
    }
}

// Gives the tests a QCoreApplication and its event loop without a GUI.
QTEST_GUILESS_MAIN(TestOrxlinkProcess)
#include "tst_orxlinkprocess.moc"
