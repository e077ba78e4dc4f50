#include <cstdio>
#include <memory>

#include <QtTest>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QMenu>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>

#include "browser.h"
#include "childprocess.h"
#include "childreport.h"
#include "cloudstandin.h"
#include "consolelines.h"
#include "fakeconnector.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "netnspair.h"
#include "notifiermain.h"
#include "notifiersystemtrayicon.h"
#include "orxbell.h"
#include "orxbell_p.h"
#include "quicksupport.h"
#include "secretlogscan.h"
#include "signinflow.h"

// The notifier's browser sign-in as a program: a copy of this test in a folder of its own runs the
// notifier as a child (so that the folder is the program's), and the real program runs under Xvfb.
namespace {
// A child's start and end open, write and close its stores, whose commits sync to disk: a busy
// disk can take long.
const int eventTimeoutMs = 90000;

void print(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

// In the child: prints the notifier's start and every URL given to the browser, and triggers the
// tray's entries named on standard input ("signin", "quicksupport").
class Driver : public QObject
{
    Q_OBJECT
public:
    Driver(Orxbell& app, QObject* parent)
        : QObject(parent)
        , m_app(app)
        , m_console([this](const QString& line) { run(line.trimmed().toUtf8()); })
    {
        connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
        m_poll.start(20);
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~Driver() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

public slots:
    void open(const QUrl& url) { print("open " + url.toEncoded()); }

private:
    OrxbellPrivate* d() const { return m_app.findChild<OrxbellPrivate*>(); }

    void poll()
    {
        OrxbellPrivate* priv = d();
        if (!priv)
            return;
        if (!m_stageTwo && priv->tray) {
            m_stageTwo = true;
            print("stage two");
        }
        if (!m_listening && priv->signInFlow->callbackPort() > 0) {
            m_listening = true;
            print("listening " + QByteArray::number(priv->signInFlow->callbackPort()));
        }
    }

    void run(const QByteArray& command)
    {
        OrxbellPrivate* priv = d();
        if (!priv || !priv->tray)
            return;
        const QList<QAction*> actions =
            priv->tray->findChild<NotifierSystemTrayIcon*>()->contextMenu()->actions();
        if (command == "signin")
            actions.at(2)->trigger();
        else if (command == "quicksupport")
            actions.at(3)->trigger();
        print("done " + command);
    }

    Orxbell& m_app;
    QTimer m_poll;
    ConsoleLines m_console;
    bool m_stageTwo = false;
    bool m_listening = false;
};

int childMain(int argc, char** argv, const QString& scenario)
{
    if (scenario != QLatin1String("notifier"))
        return 2;
    // The notifier's own arguments follow the scenario.
    std::vector<char*> args{argv[0]};
    for (int i = 3; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    return notifierMain(count, args.data(), [](Orxbell& app) { new Driver(app, qApp); });
}

qint64 fileSize(const QString& path)
{
    return QFileInfo(path).size(); // a new look each time
}

// Whether a TCP connection to the address and port is taken.
bool accepts(const QString& address, int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), quint16(port));
    return socket.waitForConnected(10000);
}

QString queryValue(const QUrl& url, const QString& key)
{
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// One run of the notifier, with its own configuration folder; its output read line by line.
class Notifier
{
public:
    Notifier(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
    }
    ~Notifier() { stop(); }

    // Waits for the nth line starting with prefix; returns it, or empty.
    QByteArray waitFor(const QByteArray& prefix, int nth = 1, int timeoutMs = eventTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (true) {
            const QList<QByteArray> found = lines(prefix);
            if (found.size() >= nth)
                return found.at(nth - 1);
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return {};
            QCoreApplication::processEvents();
            m_process.waitForReadyRead(50);
            readLines();
        }
    }
    void readLines()
    {
        while (m_report.canReadLine())
            m_lines << m_report.readLine().trimmed();
    }
    QList<QByteArray> lines(const QByteArray& prefix) const
    {
        QList<QByteArray> found;
        for (const QByteArray& line : m_lines) {
            if (line.startsWith(prefix))
                found << line;
        }
        return found;
    }
    void command(const QByteArray& text) { m_process.write(text + '\n'); }
    // Quits it the way a second notifier would and waits for its end.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        LocalServer::write(QStringLiteral("Orxbell"), "NOTIFIER_SHUTDOWN", 1000);
        if (m_process.waitForFinished(eventTimeoutMs)) {
            m_lines += m_report.readAllStandardOutput().split('\n');
            m_lines << "exit code " + QByteArray::number(m_process.exitCode());
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        }
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    QString output()
    {
        readLines();
        return QString::fromUtf8(m_lines.join('\n'));
    }

private:
    QProcess m_process;
    ChildReport m_report{m_process};
    QList<QByteArray> m_lines;
};
} // namespace

class TestOrxbellSignIn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signInThroughTheStandIn();
    void optionSOpensOnlyOnRequest();
    void heldLoopbackAddressOpensNoPage();
    void callbackServerIsLoopbackOnly();
    void quickSupportFromTheProgramFolder();
    void realProgramUnderXvfb();

private:
    QProcessEnvironment environment(int port = 0) const;
    std::unique_ptr<Notifier> startChild(const QStringList& arguments, int port = 0);
    QString logText() const;
    void verifyNoSecrets(Notifier& notifier);

    QTemporaryDir programFolder; // a copy of this test: the notifier's program folder
    QString program;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<CloudStandIn> standIn;
    std::unique_ptr<FakeConnector> connector;
};

void TestOrxbellSignIn::initTestCase()
{
    QVERIFY(programFolder.isValid());
    program = programFolder.filePath(QStringLiteral("orxbellchild"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestOrxbellSignIn::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    standIn = std::make_unique<CloudStandIn>();
    QVERIFY(standIn->start());
    connector = std::make_unique<FakeConnector>();
    QVERIFY(connector->start());
}

void TestOrxbellSignIn::cleanup()
{
    connector.reset();
    standIn.reset();
    work.reset();
    QFile::remove(programFolder.filePath(QuickSupport::programName()));
}

QProcessEnvironment TestOrxbellSignIn::environment(int port) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORXAUTH", standIn->tokenUrl());
    env.insert("ORXREST", standIn->restUrl());
    env.insert("ORXGRAPHQL", standIn->lookupUrl());
    env.insert("ORXLOGIN", standIn->loginUrl());
    env.insert("ORXREDIRECT", standIn->webAppUrl());
    env.insert("ORXREDIRECTERROR", standIn->errorUrl());
    env.insert("ORXHTTPPORT", QString::number(port));
    env.insert("PROGRAMDATA", work->filePath("programdata"));
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    return env;
}

std::unique_ptr<Notifier> TestOrxbellSignIn::startChild(const QStringList& arguments, int port)
{
    return std::make_unique<Notifier>(program, QStringList{"--child", "notifier"} + arguments,
                                      environment(port));
}

QString TestOrxbellSignIn::logText() const
{
    QString text;
    QDirIterator it(work->filePath("programdata"), {"log_*.txt"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// A debug-level log holds none of the tokens and codes handed out.
void TestOrxbellSignIn::verifyNoSecrets(Notifier& notifier)
{
    const QString text = logText() + notifier.output();
    QVERIFY(text.contains("sign in ") || text.contains(" receive http response "));
    for (const QString& secret : standIn->secrets()) {
        for (const QString& form : SecretLogScan::forms(secret))
            QVERIFY2(!text.contains(form), qPrintable("leaked: " + form));
    }
}

// The login page opened at start, followed by the browser through the login service, ends at the
// web application with the new refresh token, which the connector receives too.
void TestOrxbellSignIn::signInThroughTheStandIn()
{
    auto notifier = startChild({});
    const QByteArray opened = notifier->waitFor("open ");
    QVERIFY2(!opened.isEmpty(), qPrintable(notifier->output()));
    const QByteArray listening = notifier->waitFor("listening ");
    QVERIFY(!listening.isEmpty());
    const int port = listening.mid(10).toInt();
    const QUrl login = QUrl::fromEncoded(opened.mid(5));
    QCOMPARE(login.toString(QUrl::RemoveQuery), standIn->loginUrl());
    QCOMPARE(queryValue(login, "redirect_uri"), QStringLiteral("http://localhost:%1").arg(port));
    QVERIFY(!notifier->waitFor("stage two").isEmpty());

    // A callback is exchanged once the cloud connection is initialised.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("graphql url rest"), eventTimeoutMs);

    // The callback server answers on both loopback addresses, an icon request with 404.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("[::1]")})
        QCOMPARE(Browser().get(QUrl(QStringLiteral("http://%1:%2/favicon.ico").arg(host).arg(port))).status,
                 404);

    const Browser::Reply toCallback = Browser().get(login);
    QCOMPARE(toCallback.status, 302);
    const Browser::Reply toWebApp = Browser().get(QUrl::fromEncoded(toCallback.location));
    QCOMPARE(toWebApp.status, 301);
    QCOMPARE(toWebApp.cacheControl, QByteArray("no-cache"));
    const QUrl webApp = QUrl::fromEncoded(toWebApp.location);
    QCOMPARE(webApp.toString(QUrl::RemoveQuery), standIn->webAppUrl());
    const QString token = queryValue(webApp, "refresh_token");
    QVERIFY(standIn->isRefreshTokenValid(token));
    QTRY_VERIFY_WITH_TIMEOUT(!connector->requests("login").isEmpty() &&
                                 connector->requests("login").last().refreshToken == token,
                             eventTimeoutMs);
    QCOMPARE(Browser().get(webApp).status, 200);
    QCOMPARE(standIn->visits(CloudStandIn::webAppPath()).size(), 1);

    // The same callback again: its state is spent, so no second exchange.
    const int grants = standIn->requestCount(CloudStandIn::Token);
    const Browser::Reply again = Browser().get(QUrl::fromEncoded(toCallback.location));
    QCOMPARE(again.status, 301);
    QCOMPARE(QUrl::fromEncoded(again.location), QUrl(standIn->errorUrl()));
    QCOMPARE(standIn->requestCount(CloudStandIn::Token), grants);

    QVERIFY(notifier->stop());
    verifyNoSecrets(*notifier);
}

void TestOrxbellSignIn::optionSOpensOnlyOnRequest()
{
    auto notifier = startChild({"-s"});
    QVERIFY2(!notifier->waitFor("listening ").isEmpty(), qPrintable(notifier->output()));
    QVERIFY(!notifier->waitFor("stage two").isEmpty());
    // Both start events have run: with "-s" neither opened a page.
    QCOMPARE(notifier->lines("open ").size(), 0);
    notifier->command("signin");
    const QByteArray opened = notifier->waitFor("open ");
    QCOMPARE(QUrl::fromEncoded(opened.mid(5)).toString(QUrl::RemoveQuery), standIn->loginUrl());
    QVERIFY(!notifier->waitFor("done signin").isEmpty());
    QCOMPARE(notifier->lines("open ").size(), 1);
    QVERIFY(notifier->stop());
}

// Another program holding [::1] at the port: the notifier does not listen, and no login page
// would send the browser there.
void TestOrxbellSignIn::heldLoopbackAddressOpensNoPage()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHostIPv6, 0));
    auto notifier = startChild({}, holder.serverPort());
    QVERIFY2(!notifier->waitFor("stage two").isEmpty(), qPrintable(notifier->output()));
    notifier->command("signin");
    QVERIFY(!notifier->waitFor("done signin").isEmpty());
    QCOMPARE(notifier->lines("open ").size(), 0);
    QCOMPARE(notifier->lines("listening ").size(), 0);
    QVERIFY(notifier->stop());
    const QString log = logText();
    QVERIFY2(log.contains("http server cannot listen on port " + QString::number(holder.serverPort())),
             qPrintable(log));
    QVERIFY(log.contains("the callback server is not listening, no login page opens"));
}

// In a namespace with a veth address besides loopback, only loopback reaches the callback server.
void TestOrxbellSignIn::callbackServerIsLoopbackOnly()
{
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    NetnsPair pair(QStringLiteral("10.84.0"));
    const QString failed = pair.create();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // The child and the connections below start from the peer side.
    const QString entered = pair.enter(pair.peerSide());
    QVERIFY2(entered.isEmpty(), qPrintable(entered));
    auto notifier = startChild({"-s"});
    const QByteArray listening = notifier->waitFor("listening ");
    QVERIFY2(!listening.isEmpty(), qPrintable(notifier->output()));
    const int port = listening.mid(10).toInt();
    QVERIFY(accepts(QStringLiteral("127.0.0.1"), port));
    QVERIFY(accepts(QStringLiteral("::1"), port));
    QVERIFY(!accepts(pair.peerAddress(), port));
    QVERIFY(notifier->stop());
    pair.leave();
}

void TestOrxbellSignIn::quickSupportFromTheProgramFolder()
{
    auto notifier = startChild({"-s"});
    QVERIFY2(!notifier->waitFor("stage two").isEmpty(), qPrintable(notifier->output()));
    const QString stub = programFolder.filePath(QuickSupport::programName());
    notifier->command("quicksupport");
    QVERIFY(!notifier->waitFor("done quicksupport").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("Failed to start Velhelp: " + stub), eventTimeoutMs);

    const QString marks = work->filePath("starts");
    QFile file(stub);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("#!/bin/sh\necho started >> '%1'\n").arg(marks).toUtf8());
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    notifier->command("quicksupport");
    QVERIFY(!notifier->waitFor("done quicksupport", 2).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(fileSize(marks) > 0, eventTimeoutMs);
    QFile started(marks);
    QVERIFY(notifier->stop());
    QVERIFY(started.open(QIODevice::ReadOnly));
    QCOMPARE(started.readAll(), QByteArray("started\n"));
    QCOMPARE(logText().count("Failed to start Velhelp: "), 1);
}

// The real program on an X server without a tray: the desktop's xdg-open gets the login page, and
// the callback answers.
void TestOrxbellSignIn::realProgramUnderXvfb()
{
    const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
    if (xvfbRun.isEmpty() || QStandardPaths::findExecutable("Xvfb").isEmpty())
        QSKIP("needs xvfb-run and Xvfb (scripts/deps installs them)");
    const QString binaries = qEnvironmentVariable("ORX_BIN_DIR", QCoreApplication::applicationDirPath());
    const QString orxbell = binaries + QStringLiteral("/Orxbell");
    QVERIFY(QFile::exists(orxbell));

    // A recording xdg-open first on PATH.
    const QString stubs = work->filePath("stubs");
    QVERIFY(QDir().mkpath(stubs));
    const QString urls = work->filePath("opened");
    QFile xdgOpen(stubs + "/xdg-open");
    QVERIFY(xdgOpen.open(QIODevice::WriteOnly));
    xdgOpen.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(urls).toUtf8());
    xdgOpen.close();
    QVERIFY(xdgOpen.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcessEnvironment env = environment();
    env.insert("PATH", stubs + ':' + env.value("PATH"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    // libxkbcommon hands strndup an unterminated buffer with its length, which is sound but trips
    // the sanitizer's strict string checks.
    if (env.contains("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS",
                   env.value("ASAN_OPTIONS").replace("strict_string_checks=1", "strict_string_checks=0"));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(name);
    Notifier notifier(xvfbRun, {"-a", "-s", "-nolisten tcp", orxbell}, env);

    QTRY_VERIFY2_WITH_TIMEOUT(fileSize(urls) > 0, qPrintable(notifier.output()), eventTimeoutMs);
    QFile opened(urls);
    QVERIFY(opened.open(QIODevice::ReadOnly));
    const QUrl login = QUrl::fromEncoded(opened.readLine().trimmed());
    QCOMPARE(login.toString(QUrl::RemoveQuery), standIn->loginUrl());
    QCOMPARE(QUrlQuery(login).queryItems().size(), 4);

    const Browser::Reply toCallback = Browser().get(login);
    QCOMPARE(toCallback.status, 302);
    // No tray host here: the notifier says so and runs on; its cloud connection is initialised.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("No system tray is available"), eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("graphql url rest"), eventTimeoutMs);
    const Browser::Reply toWebApp = Browser().get(QUrl::fromEncoded(toCallback.location));
    QCOMPARE(toWebApp.status, 301);
    QCOMPARE(QUrl::fromEncoded(toWebApp.location).toString(QUrl::RemoveQuery), standIn->webAppUrl());
    QVERIFY2(notifier.stop(), qPrintable(notifier.output()));
    verifyNoSecrets(notifier);
}

ORX_TEST_MAIN_WITH_CHILD(TestOrxbellSignIn, childMain)
#include "tst_orxbellsignin.moc"
