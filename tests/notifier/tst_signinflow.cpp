#include <memory>

#include <QtTest>

#include <QDesktopServices>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include "application/httpserverapplicationworker.h"
#include "cloud/cloudmanager.h"
#include "browser.h"
#include "cloudstandin.h"
#include "eventwait.h"
#include "secretlogscan.h"
#include "signinflow.h"

using States = QMap<QString, SystemTray::State>;
using Items = QList<QPair<QString, QString>>;
// Needed so that QTest::addColumn<States> can hold the service states of signInOpens_data.
Q_DECLARE_METATYPE(States)

namespace {
// Stands for the desktop's browser: records the URLs it is asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // In the order QDesktopServices asked for them. init clears the list before each test.
    QList<QUrl> urls;
public slots:
    // A slot, because setUrlHandler invokes the handler by the method name "open".
    void open(const QUrl& url) { urls.append(url); }
};

QString queryValue(const QUrl& url, const QString& key)
{
    // Fully decoded, so a token such as "R+/refresh=" compares equal to its raw text whatever
    // percent-encoding the URL used.
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// The code of each code grant the token endpoint received.
QStringList grantedCodes(const CloudStandIn& standIn)
{
    QStringList codes;
    // Only POSTs whose first form pair has the value "authorization_code" count, and the second
    // pair's value is taken as the code. Refresh-token grants and other requests are skipped, and
    // the result keeps the order of the requests.
    for (const auto& request : standIn.requests(CloudStandIn::Token)) {
        const auto form = request.form();
        if (request.method == "POST" && form.value(0).second == QLatin1String("authorization_code"))
            codes.append(form.value(1).second);
    }
    return codes;
}

// The status of a GET on a socket of its own, read without running this thread's events: what
// answers meanwhile answers without the main thread. 0 when no status line came.
int statusBlocking(quint16 port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    // Gives up with 0 when no connection comes within 30 s.
    if (!socket.waitForConnected(30000))
        return 0;
    // Host is required by HTTP/1.1, and Connection: close lets the server end the exchange after
    // one answer.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray head;
    // Reads only until the status line is complete; a stop of 30 s with no data ends the loop with
    // what has come so far.
    while (!head.contains("\r\n") && socket.waitForReadyRead(30000))
        head += socket.readAll();
    // For example "HTTP/1.1 404 Not Found" splits into four words, and the second gives 404. An
    // empty head splits into one word and gives 0.
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    return words.size() >= 2 && words.first().startsWith("HTTP/1.") ? words.at(1).toInt() : 0;
}
} // namespace

// The notifier's browser sign-in against the cloud stand-in on loopback, with the browser recorded.
class TestSignInFlow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void environment_data();
    void environment();
    void loginPageCarriesFourItemsAndFreshState();
    void signInOpens_data();
    void signInOpens();
    void callbackAnswer_data();
    void callbackAnswer();
    void browserFollowsTheWholeSignIn();
    void callbackServerRequests();

private:
    // The manager as the notifier makes it; waits until it is initialised unless told not to.
    bool startManager(bool waitInitialised = true);
    bool startCallbackServer();
    QUrl callbackUrl(const QString& query) const;

    // Made in initTestCase before any test runs, so it sees every line the whole run logs.
    std::unique_ptr<SecretLogScan> log;
    QStringList secrets;
    UrlRecorder recorder;
    // A new one for each test, made in init and deleted in cleanup.
    CloudStandIn* standIn = nullptr;
    // Stays null unless startManager ran. cleanup resets it, because callbackAnswer's "no manager"
    // row relies on it being null.
    CloudManager* manager = nullptr;
    SignInFlow* flow = nullptr;
    // Both are set only by startCallbackServer, and cleanup uses serverThread to know whether
    // there is a server to stop.
    QThread* serverThread = nullptr;
    HttpServerApplicationWorker* server = nullptr;
    // Braced like the UUIDs that loginPageUrl issues as states.
    const QString clientId = QStringLiteral("{6f1d0b1c-2a3b-4c5d-8e9f-0a1b2c3d4e5f}");
};

void TestSignInFlow::initTestCase()
{
    log = std::make_unique<SecretLogScan>();
    // Every http and https URL the flow opens goes to recorder.open, so no real browser starts.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
}

void TestSignInFlow::init()
{
    recorder.urls.clear();
    standIn = new CloudStandIn;
    QVERIFY(standIn->start());
    qputenv("ORXAUTH", standIn->tokenUrl().toUtf8());
    qputenv("ORXREST", standIn->restUrl().toUtf8());
    qputenv("ORXGRAPHQL", standIn->lookupUrl().toUtf8());
    // The Urls are login page, web application, error page, in the order that environment() reads
    // back.
    flow = new SignInFlow({standIn->loginUrl(), standIn->webAppUrl(), standIn->errorUrl()});
}

void TestSignInFlow::cleanup()
{
    // The thread must end before the server it runs is deleted. The QThread::finished connection
    // made in startCallbackServer calls stop.
    if (serverThread) {
        serverThread->quit();
        serverThread->wait();
        delete server;
        delete serverThread;
        server = nullptr;
        serverThread = nullptr;
    }
    // The flow goes before the manager it was given with setCloudManager.
    delete flow;
    delete manager;
    manager = nullptr;
    secrets += standIn->secrets();
    delete standIn;
}

void TestSignInFlow::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    const QStringList leaked = log->leaked(secrets);
    // The leaked secrets, joined by blanks, become the failure message.
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(' ')));
    log.reset();
}

bool TestSignInFlow::startManager(bool waitInitialised)
{
    // setProbeDelay(100) and the spy below come before start, so the initialised signal cannot
    // pass unseen.
    manager = new CloudManager(nullptr, QStringLiteral("Orxbell:22.6.0.310"), nullptr);
    manager->setProbeDelay(100);
    flow->setCloudManager(manager);
    QSignalSpy initialised(manager, &CloudManager::initalized);
    manager->start();
    // Emitted in this thread from a reply to the lookup, never inside start().
    return !waitInitialised || initialised.wait(30000);
}

bool TestSignInFlow::startCallbackServer()
{
    serverThread = new QThread;
    // The port it really listens on reaches this thread through the started signal.
    server = new HttpServerApplicationWorker(0);
    server->setListenAddresses(SignInFlow::callbackAddresses());
    // Each request the server takes goes to the flow of the current test.
    server->setRequestHandler(
        [this](QHttpRequest* request, QHttpResponse* response) { flow->handleRequest(request, response); });
    // Moved before the thread starts, so that start, connected to QThread::started, runs in the
    // server thread.
    server->moveToThread(serverThread);
    connect(serverThread, &QThread::started, server, &HttpServerApplicationWorker::start);
    connect(serverThread, &QThread::finished, server, &HttpServerApplicationWorker::stop);
    // Emitted in the server thread, maybe before this thread waits: taken here, in this thread.
    QObject receiver;
    // Written only in this thread, by the queued connection that receiver's thread affinity gives;
    // runEventsUntil processes events until it is set or eventTimeoutMs runs out.
    int port = 0;
    connect(
        server, &HttpServerApplicationWorker::started, &receiver, [&port](int picked) { port = picked; },
        Qt::QueuedConnection);
    serverThread->start();
    if (!runEventsUntil([&port] { return port != 0; }, eventTimeoutMs))
        return false;
    // The flow's redirect_uri and callbackUrl use the port the server picked.
    flow->setCallbackPort(port);
    return true;
}

QUrl TestSignInFlow::callbackUrl(const QString& query) const
{
    // The query is put in as it is given, so callers percent-encode codes and states themselves.
    return QUrl(QStringLiteral("http://127.0.0.1:%1/?%2").arg(flow->callbackPort()).arg(query));
}

void TestSignInFlow::environment_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QStringList>("urls"); // login, web application, error page
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("warns");

    // What urlsFromEnvironment gives for each variable that is not set at all. The port default is
    // 50321.
    const QStringList defaults{"https://login.orvex.invalid/login", "https://app.orvex.invalid",
                               "https://login.orvex.invalid/error"};
    QTest::newRow("nothing set") << QStringList() << defaults << 50321 << false;
    QTest::newRow("all set") << QStringList{"ORXLOGIN=https://l.example/in", "ORXREDIRECT=https://w.example",
                                            "ORXREDIRECTERROR=https://l.example/oops", "ORXHTTPPORT=50400"}
                             << QStringList{"https://l.example/in", "https://w.example",
                                            "https://l.example/oops"}
                             << 50400 << false;
    // A variable that is set but empty is not replaced by the default: ORXREDIRECT= gives an empty
    // web application URL, and an empty ORXHTTPPORT gives 0 with no warning.
    QTest::newRow("set empty") << QStringList{"ORXREDIRECT=", "ORXHTTPPORT="}
                               << QStringList{defaults.at(0), QString(), defaults.at(2)} << 0 << false;
    // A port that is not a number, or is zero, gives 0 quietly. Only numbers outside 0–65535
    // (65536, -1, or one too large for any integer) give 0 with a warning.
    QTest::newRow("port not a number") << QStringList{"ORXHTTPPORT=80a"} << defaults << 0 << false;
    QTest::newRow("port zero") << QStringList{"ORXHTTPPORT=0"} << defaults << 0 << false;
    QTest::newRow("highest port") << QStringList{"ORXHTTPPORT=65535"} << defaults << 65535 << false;
    QTest::newRow("port above range") << QStringList{"ORXHTTPPORT=65536"} << defaults << 0 << true;
    QTest::newRow("negative port") << QStringList{"ORXHTTPPORT=-1"} << defaults << 0 << true;
    QTest::newRow("huge port") << QStringList{"ORXHTTPPORT=99999999999999999999999"} << defaults << 0 << true;
}

void TestSignInFlow::environment()
{
    QFETCH(QStringList, variables);
    QFETCH(QStringList, urls);
    QFETCH(int, port);
    QFETCH(bool, warns);

    QProcessEnvironment environment;
    for (const QString& variable : variables)
        environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
    const SignInFlow::Urls read = SignInFlow::urlsFromEnvironment(environment);
    QCOMPARE((QStringList{read.login, read.webApp, read.error}), urls);
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ORXHTTPPORT .* is not a port"));
    QCOMPARE(SignInFlow::portFromEnvironment(environment), port);
}

void TestSignInFlow::loginPageCarriesFourItemsAndFreshState()
{
    flow->setCallbackPort(43210);
    // Each call issues a new state, and issuedStates keeps them in the order they were issued.
    const QUrl first = flow->loginPageUrl(clientId);
    const QUrl second = flow->loginPageUrl(clientId);
    QCOMPARE(first.toString(QUrl::RemoveQuery), standIn->loginUrl());

    const QStringList states = flow->issuedStates();
    QCOMPARE(states.size(), 2);
    QVERIFY(states.at(0) != states.at(1));
    const QRegularExpression braced("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(braced.match(states.at(i)).hasMatch(), qPrintable(states.at(i)));
        // Exactly these four items in this order, with redirect_uri on localhost and the port set
        // above.
        const Items expected{{"response_type", "code"},
                             {"redirect_uri", "http://localhost:43210"},
                             {"client_id", clientId},
                             {"state", states.at(i)}};
        QCOMPARE(QUrlQuery(i == 0 ? first : second).queryItems(QUrl::FullyDecoded), expected);
    }
}

void TestSignInFlow::signInOpens_data()
{
    QTest::addColumn<States>("states");
    QTest::addColumn<QString>("webApp");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("opens"); // "login", "web app with token", "web app", "nothing"
    QTest::addColumn<QString>("warning");

    const QString https = QStringLiteral("https://app.orvex.invalid/start");
    // A CloudDisconnected service still counts as signed in. Only a NotAuthorized service, or no
    // service at all, leads to the login page.
    const States both{{"Orxbell", SystemTray::CloudConnected}, {"Orxlink", SystemTray::CloudDisconnected}};
    QTest::newRow("no service known") << States() << https << true << "login" << QString();
    QTest::newRow("one service not signed in")
        << States{{"Orxbell", SystemTray::NotAuthorized}, {"Orxlink", SystemTray::CloudConnected}} << https
        << true << "login" << QString();
    QTest::newRow("every service signed in") << both << https << true << "web app with token" << QString();
    QTest::newRow("loopback web app")
        << both << "http://127.0.0.1:9/app" << true << "web app with token" << QString();
    // An http web application that is not on loopback is still opened, but its own URL is used
    // with no token, and a warning is logged.
    QTest::newRow("plain http web app") << both << "http://app.example/" << true << "web app"
                                        << "is neither https nor loopback";
    QTest::newRow("empty web app url") << both << QString() << true << "nothing"
                                       << "is neither https nor loopback";
    // Port 0 stands for a callback server that is not listening: nothing is opened and no state is
    // issued.
    QTest::newRow("callback server not listening") << States() << https << false << "nothing"
                                                   << "the callback server is not listening";
}

void TestSignInFlow::signInOpens()
{
    QFETCH(States, states);
    QFETCH(QString, webApp);
    QFETCH(bool, listening);
    QFETCH(QString, opens);
    QFETCH(QString, warning);

    SignInFlow signIn({standIn->loginUrl(), webApp, standIn->errorUrl()});
    signIn.setCallbackPort(listening ? 50321 : 0);
    // Holds '+', '/' and '=', so the decoded comparison below also checks that the token was
    // encoded in the URL.
    const QString token = QStringLiteral("R+/refresh=");
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    signIn.signIn(states, clientId, token);
    QCoreApplication::processEvents(); // the handler is called queued

    // Nothing opened means no state issued either, so no later callback could match one.
    if (opens == "nothing") {
        QCOMPARE(recorder.urls, QList<QUrl>());
        QCOMPARE(signIn.issuedStates(), QStringList());
        return;
    }
    QCOMPARE(recorder.urls.size(), 1);
    const QUrl opened = recorder.urls.first();
    if (opens == "login") {
        QCOMPARE(opened.toString(QUrl::RemoveQuery), standIn->loginUrl());
        // The state in the login URL is the one the flow now accepts in a callback.
        QCOMPARE(queryValue(opened, "state"), signIn.issuedStates().value(0));
        return;
    }
    QCOMPARE(opened.toString(QUrl::RemoveQuery), QUrl(webApp).toString(QUrl::RemoveQuery));
    // With a token, the web application's URL gets only refresh_token; without one, its own query
    // stays as it was.
    const Items expected = opens == "web app with token" ? Items{{"refresh_token", token}}
                                                         : QUrlQuery(QUrl(webApp)).queryItems();
    QCOMPARE(QUrlQuery(opened).queryItems(QUrl::FullyDecoded), expected);
}

void TestSignInFlow::callbackAnswer_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("toWebApp");
    // Code grants the token endpoint receives in the whole row, a sign-in made earlier in the row
    // included.
    QTest::addColumn<int>("grants"); // code grants the token endpoint receives
    QTest::addColumn<QString>("warning");

    // The leading blank is part of the text the warning must contain.
    const QString failed = QStringLiteral(" cloud manager is not authenticated");
    const QString badState = QStringLiteral("did not issue or has seen before");
    const QString early = QStringLiteral("before the cloud connection is initialised");
    QTest::newRow("issued state, accepted code") << "accepted" << true << 1 << QString();
    QTest::newRow("issued state, rejected code") << "rejected" << false << 1 << failed;
    // Counts 2: the earlier successful grant and the rejected one.
    QTest::newRow("rejected code while signed in") << "rejected while signed in" << false << 2 << failed;
    QTest::newRow("state never issued") << "unknown state" << false << 0 << badState;
    QTest::newRow("state used before") << "reused state" << false << 1 << badState;
    QTest::newRow("no state") << "no state" << false << 0 << badState;
    QTest::newRow("no cloud manager yet") << "no manager" << false << 0 << early;
    QTest::newRow("cloud manager not initialised") << "not initialised" << false << 0 << early;
    QTest::newRow("token endpoint never answers") << "black hole" << false << 1 << failed;
}

// The browser is sent on according to this exchange's own outcome, never with an older token.
void TestSignInFlow::callbackAnswer()
{
    QFETCH(QString, scenario);
    QFETCH(bool, toWebApp);
    QFETCH(int, grants);
    QFETCH(QString, warning);

    // With token requests refused, startManager does not wait for the initialisation.
    if (scenario == "not initialised")
        standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Refuse);
    if (scenario != "no manager")
        QVERIFY(startManager(scenario != "not initialised"));
    // handleCallback is called directly here, so the port only shapes URLs and no server listens
    // on it.
    flow->setCallbackPort(43210);

    QList<QUrl> answers;
    QElapsedTimer sinceCallback;
    sinceCallback.start();
    qint64 answeredAfterMs = -1;
    const auto answer = [&answers, &sinceCallback, &answeredAfterMs](const QUrl& location) {
        answers.append(location);
        answeredAfterMs = sinceCallback.elapsed();
    };
    // A first, successful sign-in that uses up one state and one code. "reused state" then sends
    // that state again, and "rejected while signed in" is signed in when its code fails.
    if (scenario == "reused state" || scenario == "rejected while signed in") {
        flow->loginPageUrl(clientId);
        flow->handleCallback(standIn->issueCode(), flow->issuedStates().last(), answer);
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
        QCOMPARE(answers.first().toString(QUrl::RemoveQuery), standIn->webAppUrl());
        answers.clear();
    }
    // Issues the state that this row's callback carries. The rows about bad states issue none.
    if (scenario != "reused state" && scenario != "unknown state" && scenario != "no state")
        flow->loginPageUrl(clientId);
    const QString state = scenario == "unknown state" ? QUuid::createUuid().toString()
                          : scenario == "no state"
                              ? QString()
                              : flow->issuedStates().value(flow->issuedStates().size() - 1);
    const bool rejected = scenario.startsWith("rejected");
    // Set after any earlier sign-in, so only this row's own grant goes unanswered.
    if (scenario == "black hole")
        standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::BlackHole);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    const QString code = rejected ? QStringLiteral("C+/rejected=") : standIn->issueCode();
    // Restarted right before the callback, so answeredAfterMs measures only this callback's
    // answer.
    sinceCallback.restart();
    flow->handleCallback(code, state, answer);
    // Runs out after the flow's exchange time-out (a coarse timer, at most 5 % late) has fired.
    QTimer exchangeOver;
    exchangeOver.setSingleShot(true);
    exchangeOver.setTimerType(Qt::PreciseTimer);
    // A quarter longer than the exchange time-out, for example 5000 ms for a 4000 ms time-out.
    exchangeOver.start(SignInFlow::exchangeTimeoutMs * 5 / 4);
    // Callbacks turned away before any exchange are answered before handleCallback returns; the
    // others only once their exchange ends.
    QCOMPARE(answers.size(), scenario == "unknown state" || scenario == "reused state" ||
                                     scenario == "no state" || scenario == "no manager" ||
                                     scenario == "not initialised"
                                 ? 1
                                 : 0);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, SignInFlow::exchangeTimeoutMs + 30000);
    if (toWebApp) {
        QCOMPARE(answers.first().toString(QUrl::RemoveQuery), standIn->webAppUrl());
        QCOMPARE(queryValue(answers.first(), "refresh_token"), manager->refreshToken().text());
        QVERIFY(standIn->isRefreshTokenValid(manager->refreshToken().text()));
    } else {
        // The error page exactly, with no query added.
        QCOMPARE(answers.first(), QUrl(standIn->errorUrl()));
    }
    if (scenario == "black hole") {
        // The time-out answered, soon after it ran out: far sooner than a time-out ten times as long.
        const qint64 boundMs = SignInFlow::exchangeTimeoutMs + 3000;
        QVERIFY2(answeredAfterMs <= boundMs, qPrintable(QStringLiteral("answered after %1 ms, time-out %2 ms")
                                                            .arg(answeredAfterMs)
                                                            .arg(SignInFlow::exchangeTimeoutMs)));
        QTRY_COMPARE_WITH_TIMEOUT(grantedCodes(*standIn).size(), grants, 30000); // asked, never answered
    }
    QCOMPARE(grantedCodes(*standIn).size(), grants);
    // A rejected code leaves the manager unauthenticated, even after a successful sign-in earlier
    // in the row.
    if (manager && rejected)
        QVERIFY(!manager->isAuth());
    // Neither the end of an exchange nor its time-out answers a second time.
    if (grants > 0)
        QTRY_VERIFY_WITH_TIMEOUT(!exchangeOver.isActive(), 30000);
    QCOMPARE(answers.size(), 1);
}

// The user's browser from the login page to the web application, through the callback server.
void TestSignInFlow::browserFollowsTheWholeSignIn()
{
    QVERIFY(startManager());
    QVERIFY(startCallbackServer());
    QSignalSpy signedIn(manager, &CloudManager::authenticationStateChanged);
    // NotAuthorized leads to the login page, and an empty token is never sent on.
    flow->signIn(States{{"Orxbell", SystemTray::NotAuthorized}}, clientId, QString());
    QTRY_COMPARE(recorder.urls.size(), 1);

    Browser browser;
    const Browser::Reply login = browser.get(recorder.urls.first());
    QCOMPARE(login.status, 302);
    const QUrl callback = QUrl::fromEncoded(login.location);
    QCOMPARE(callback.host(), QStringLiteral("localhost"));
    QCOMPARE(callback.port(), flow->callbackPort());

    const Browser::Reply answer = browser.get(callback);
    // The callback's 301 with no-cache and an empty body comes only after the exchange, so the
    // manager is already authenticated.
    QCOMPARE(answer.status, 301);
    QCOMPARE(answer.cacheControl, QByteArray("no-cache"));
    QCOMPARE(answer.body, QByteArray());
    QVERIFY(manager->isAuth());
    const QUrl webApp = QUrl::fromEncoded(answer.location);
    QCOMPARE(webApp.toString(QUrl::RemoveQuery), standIn->webAppUrl());
    QCOMPARE(queryValue(webApp, "refresh_token"), manager->refreshToken().text());

    // The web application is visited once, with the manager's token, and the error page never.
    QCOMPARE(browser.get(webApp).status, 200);
    QCOMPARE(standIn->visits(CloudStandIn::webAppPath()).size(), 1);
    QCOMPARE(queryValue(standIn->visits(CloudStandIn::webAppPath()).first(), "refresh_token"),
             manager->refreshToken().text());
    QCOMPARE(standIn->visits(CloudStandIn::errorPath()).size(), 0);
    // The lines that carry the sign-in's URLs were logged, so the scan for secrets sees them.
    QVERIFY(log->contains("sign in "));
    QVERIFY(log->contains(" receive http response "));
}

// What reaches the callback server besides a plain callback.
void TestSignInFlow::callbackServerRequests()
{
    QVERIFY(startManager());
    QVERIFY(startCallbackServer());
    Browser browser;

    // An icon request is answered at once, also while a callback waits for its exchange: the
    // grant is held, and the icon is fetched while this thread, which ends exchanges, runs no
    // events.
    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::BlackHole, 1);
    flow->loginPageUrl(clientId);
    QNetworkReply* waiting =
        browser.start(callbackUrl("code=" + QUrl::toPercentEncoding(standIn->issueCode()) +
                                  "&state=" + QUrl::toPercentEncoding(flow->issuedStates().last())));
    // Waits until the code of the callback is at the token endpoint, so the exchange is really
    // pending.
    QTRY_COMPARE_WITH_TIMEOUT(grantedCodes(*standIn).size(), 1, 30000);
    // The icon request carries no code, so the flow warns about it.
    QTest::ignoreMessage(QtWarningMsg, " receive http response has no code");
    // statusBlocking runs no events in this thread, so the 404 can only come from the server
    // thread.
    QCOMPARE(statusBlocking(quint16(flow->callbackPort()), "/favicon.ico"), 404);
    QVERIFY(!waiting->isFinished());
    // One held grant is released, which lets the waiting callback finish with its redirect.
    QCOMPARE(standIn->releaseHeld(), 1);
    QCOMPARE(browser.finish(waiting).status, 301);

    // With two codes only the first is exchanged.
    const QString first = standIn->issueCode();
    const QString second = standIn->issueCode();
    flow->loginPageUrl(clientId);
    const Browser::Reply twoCodes = browser.get(
        callbackUrl("code=" + QUrl::toPercentEncoding(first) + "&code=" + QUrl::toPercentEncoding(second) +
                    "&state=" + QUrl::toPercentEncoding(flow->issuedStates().last())));
    QCOMPARE(twoCodes.status, 301);
    QCOMPARE(QUrl::fromEncoded(twoCodes.location).toString(QUrl::RemoveQuery), standIn->webAppUrl());
    // mid(1) skips the first part's code, which leaves only this callback's grants: just the first
    // of the two codes.
    QCOMPARE(grantedCodes(*standIn).mid(1), QStringList{first});

    // The callback answers on both loopback addresses.
    flow->loginPageUrl(clientId);
    // The [::1] address checks that SignInFlow::callbackAddresses covers IPv6 loopback as well.
    const QUrl v6(QStringLiteral("http://[::1]:%1/?code=%2&state=%3")
                      .arg(flow->callbackPort())
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(standIn->issueCode())),
                           QString::fromLatin1(QUrl::toPercentEncoding(flow->issuedStates().last()))));
    QCOMPARE(browser.get(v6).status, 301);
}

QTEST_MAIN(TestSignInFlow)
#include "tst_signinflow.moc"
