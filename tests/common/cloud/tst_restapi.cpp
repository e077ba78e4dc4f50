/*
 * Runs RestApi against a CloudStandIn on loopback. RestApi sends RestRequests with the access
 * token from an authentication and hands each outcome to a callback as a status and a QVariantMap.
 * CountingManager counts the requests that reach the network layer, so a test can prove a request
 * never left. Reply and recorder capture the callback calls. Setup, teardown and the log leak scan
 * follow the token tests. The tests cover headers, the mapping of answers and faults to status and
 * map, HTTP methods, refused plain URLs, TLS through TlsFront, the time-out and the in-flight
 * limit with its queue.
 */
#include <QtTest>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "eventwait.h"
#include "cloud/cloudconfig.h"
#include "cloud/oauth2authentication.h"
#include "cloud/restapi.h"
#include "cloud/restresponse.h"
#include "cloudstandin.h"
#include "secretlogscan.h"
#include "tlsfront.h"

// Both enums are QTest data columns and must be registered for QFETCH.
Q_DECLARE_METATYPE(CloudStandIn::Fault)
Q_DECLARE_METATYPE(RestRequestMethod)

namespace {

// The lines the leak check must have seen to mean anything, each with a function that always
// writes it.
const QList<ScannedLine> scannedLines{{"lookupCarriesApiKey", "Sent cloud request:"},
                                      {"lookupCarriesApiKey", "Received cloud response:"}};
// A request the cloud never answers must fail well before the default time-out could.
const int failedWithinMs = CloudConfig::transferTimeoutMs / 2;

// Counts the requests that reach the network layer.
class CountingManager : public QNetworkAccessManager
{
public:
    // Incremented before forwarding, so zero after a send means no reply object was ever created.
    int created = 0;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override
    {
        ++created;
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// Claims to be signed in while it holds no access token.
class EmptyTokenAuthentication : public AbstractAuthentication
{
public:
    // Used by unsentRequestIsFreed to reach the check made at send time, since the sign-in check
    // passes.
    JsonWebToken accessToken() const override { return {}; }
    bool isAuthenticated() const override { return true; }
};

// Holds what the callback last received.
struct Reply
{
    // Counts callback calls, so a second, late call is caught.
    int calls = 0;
    // -1 until the first call, so a callback that never ran differs from a network failure
    // reported as 0.
    int status = -1;
    QVariantMap map;
};

// The callback keeps a raw pointer, so the Reply must outlive every call; each test keeps it on
// its own stack and waits for the answers.
RestApi::Callback recorder(Reply* reply)
{
    return [reply](int status, const QVariantMap& map) {
        ++reply->calls;
        reply->status = status;
        reply->map = map;
    };
}

QByteArray graphqlBody(const QString& query)
{
    // Compact JSON with the query and an empty variables object.
    return QJsonDocument(QJsonObject{{"query", query}, {"variables", QJsonObject()}})
        .toJson(QJsonDocument::Compact);
}

const QMap<QString, QString> graphqlHeaders{{"content-type", "application/json"}, {"charset", "UTF-8"}};

RestRequest probeRequest()
{
    // An empty path, so the probe is posted to the base URL itself.
    return RestRequest(RestRequestMethod::Post, QString(), graphqlBody("query Probe { a }"), graphqlHeaders);
}

// Sends count probes; their statuses are appended as they come.
void sendProbes(RestApi& rest, int count, QList<int>* statuses)
{
    // Statuses are appended in the order the replies come, not the order of sending.
    for (int i = 0; i < count; ++i)
        rest.sendRequest(probeRequest(),
                         [statuses](int status, const QVariantMap&) { statuses->append(status); });
}

} // namespace

// The REST client against the cloud stand-in on loopback.
class TestRestApi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void lookupCarriesApiKey();
    void unauthenticatedIsAnsweredAtOnce();
    void replyTable_data();
    void replyTable();
    void methods_data();
    void methods();
    void unsentRequestIsFreed_data();
    void unsentRequestIsFreed();
    void plainUrlIsRefused();
    void standInChecksApiKey_data();
    void standInChecksApiKey();
    void httpsThroughTlsFront_data();
    void httpsThroughTlsFront();
    void timeOutRunsFromSending();
    void signOutWhileQueued();

private:
    void signIn();
    // Signed in, behind a cloud that answers each probe after delayMs.
    void slowProbeCloud(int delayMs);

    std::unique_ptr<SecretLogScan> log;
    QStringList secrets;
    CloudStandIn* standIn = nullptr;
    CountingManager* manager = nullptr;
    OAuth2Authentication* auth = nullptr;
};

void TestRestApi::initTestCase()
{
    log = std::make_unique<SecretLogScan>(scannedLines);
    const QStringList unknown = log->unknownFunctions(*this);
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(' ')));
}

void TestRestApi::init()
{
    standIn = new CloudStandIn;
    QVERIFY(standIn->start());
    manager = new CountingManager;
    // Replies are deleted once finished, so none outlives its test function.
    manager->setAutoDeleteReplies(true);
    auth = new OAuth2Authentication(standIn->tokenUrl(), QStringLiteral("Orxlink:1"), manager);
    log->startFunction();
}

void TestRestApi::cleanup()
{
    // Trust is reset after each test so a trusted certificate does not carry into the next one.
    TlsFront::trustCertificate(false);
    // The secrets come from the CloudStandIn, so they are taken before it is deleted; auth goes
    // before the manager it points to.
    secrets += standIn->secrets();
    delete auth;
    delete manager;
    delete standIn;
    const QStringList missed = log->missed();
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(", ")));
}

void TestRestApi::cleanupTestCase()
{
    // One check over the secrets from every test function against the whole log.
    const QStringList leaked = log->leaked(secrets);
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(' ')));
    log.reset();
}

void TestRestApi::signIn()
{
    // Tokens are set directly, with no grant request, so the token endpoint's request count stays
    // at zero.
    const auto tokens = standIn->issueTokens();
    auth->setTokens({{"access_token", tokens.first}, {"refresh_token", tokens.second}});
}

void TestRestApi::slowProbeCloud(int delayMs)
{
    signIn();
    standIn->setGraphqlAnswer("query Probe", 200, R"({"data":{"a":1}})");
    standIn->setFault(CloudStandIn::GraphQL, CloudStandIn::Fault::Delay, -1, delayMs);
}

void TestRestApi::lookupCarriesApiKey()
{
    RestApi rest(standIn->restUrl(), manager, auth);
    Reply reply;
    // The caller's own API key, in two spellings, must give way to exactly one key, while x-trace
    // passes through. The request is sent although auth is not signed in, and without an
    // authorization header.
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {},
                                 {{"X-Api-Key", "caller"}, {"x-api-key", "caller"}, {"x-trace", "1"}}, false),
                     recorder(&reply));
    QTRY_COMPARE_WITH_TIMEOUT(reply.calls, 1, eventTimeoutMs);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.map.value("url").toString(), standIn->graphqlUrl());
    QCOMPARE(reply.map.value("realtime").toString(), standIn->realtimeUrl());

    const auto requests = standIn->requests(CloudStandIn::Rest);
    QCOMPARE(requests.size(), 1);
    // The request path is appended to the REST base URL, which ends in /v2.
    QCOMPARE(requests.first().target, QByteArray("/v2/appsync-url"));
    int keys = 0;
    // Header names are compared case-insensitively, so both spellings would count.
    for (const auto& header : requests.first().headers)
        keys += header.first.compare("x-api-key", Qt::CaseInsensitive) == 0 ? 1 : 0;
    QCOMPARE(keys, 1);
    QCOMPARE(requests.first().header("x-api-key"), standIn->apiKey().toUtf8());
    QCOMPARE(requests.first().header("x-trace"), QByteArray("1"));
    QVERIFY(!requests.first().hasHeader("authorization"));
}

void TestRestApi::unauthenticatedIsAnsweredAtOnce()
{
    // auth is not signed in, so the request must not be sent.
    RestApi rest(standIn->graphqlUrl(), manager, auth);
    Reply reply;
    rest.sendRequest(
        RestRequest(RestRequestMethod::Post, QString(), graphqlBody("query Q { a }"), graphqlHeaders),
        recorder(&reply));
    // The 401 answer comes inside sendRequest, with an empty map.
    QCOMPARE(reply.calls, 1);
    QCOMPARE(reply.status, 401);
    QVERIFY(reply.map.isEmpty());
    QTest::qWait(100);
    QCOMPARE(reply.calls, 1);
    // Nothing reached the network layer and the CloudStandIn saw nothing.
    QCOMPARE(manager->created, 0);
    QVERIFY(standIn->requests().isEmpty());
}

void TestRestApi::replyTable_data()
{
    QTest::addColumn<int>("answerStatus");
    QTest::addColumn<QByteArray>("answerBody");
    QTest::addColumn<CloudStandIn::Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariantMap>("map");
    using F = CloudStandIn::Fault;
    // A JSON object becomes the map; an array or a non-JSON body keeps its status but gives an
    // empty map. Network failures report status 0.
    QTest::newRow("object") << 200 << QByteArray(R"({"data":{"a":1}})") << F::None << 200
                            << QVariantMap{{"data", QVariantMap{{"a", 1}}}};
    QTest::newRow("array") << 200 << QByteArray("[1,2]") << F::None << 200 << QVariantMap();
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << F::None << 200 << QVariantMap();
    QTest::newRow("500 with an object")
        << 500 << QByteArray(R"({"message":"boom"})") << F::None << 500 << QVariantMap{{"message", "boom"}};
    QTest::newRow("refused port") << 200 << QByteArray("{}") << F::Refuse << 0 << QVariantMap();
    QTest::newRow("reset") << 200 << QByteArray("{}") << F::Reset << 0 << QVariantMap();
    QTest::newRow("black hole past the time-out")
        << 200 << QByteArray("{}") << F::BlackHole << 0 << QVariantMap();
}

void TestRestApi::replyTable()
{
    QFETCH(int, answerStatus);
    QFETCH(QByteArray, answerBody);
    QFETCH(CloudStandIn::Fault, fault);
    QFETCH(int, status);
    QFETCH(QVariantMap, map);
    signIn();
    standIn->setGraphqlAnswer("query Probe", answerStatus, answerBody);
    standIn->setFault(CloudStandIn::GraphQL, fault);
    RestApi rest(standIn->graphqlUrl(), manager, auth);
    // Far beyond what an answered request takes on a loaded machine: only the black hole runs it out.
    rest.setTransferTimeout(failedWithinMs / 10);
    Reply reply;
    QElapsedTimer sent;
    sent.start();
    rest.sendRequest(probeRequest(), recorder(&reply));
    // A request that was sent never answers inside sendRequest.
    QCOMPARE(reply.calls, 0);
    QVERIFY2(runEventsUntil([&reply] { return reply.calls > 0; },
                            fault == CloudStandIn::Fault::BlackHole ? failedWithinMs : eventTimeoutMs),
             qPrintable(QStringLiteral("no answer within %1 ms").arg(sent.elapsed())));
    QCOMPARE(reply.calls, 1);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.map, map);
    QTest::qWait(100);
    QCOMPARE(reply.calls, 1);
    // The RestResponse children are freed once the answer has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(rest.findChildren<RestResponse*>().isEmpty(), eventTimeoutMs);
    if (fault == CloudStandIn::Fault::None) {
        const auto request = standIn->requests(CloudStandIn::GraphQL).value(0);
        // The authorization header carries the access token text as it is, with no scheme in
        // front.
        QCOMPARE(request.header("authorization"), auth->accessToken().text().toLatin1());
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QCOMPARE(request.header("charset"), QByteArray("UTF-8"));
    }
}

void TestRestApi::methods_data()
{
    QTest::addColumn<RestRequestMethod>("method");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("withBody");
    QTest::newRow("GET") << RestRequestMethod::Get << QByteArray("GET") << false;
    QTest::newRow("POST") << RestRequestMethod::Post << QByteArray("POST") << true;
    QTest::newRow("PUT") << RestRequestMethod::Put << QByteArray("PUT") << true;
    QTest::newRow("HEAD") << RestRequestMethod::Head << QByteArray("HEAD") << false;
    QTest::newRow("DELETE") << RestRequestMethod::Delete << QByteArray("DELETE") << false;
    QTest::newRow("PATCH") << RestRequestMethod::Patch << QByteArray("PATCH") << false;
    QTest::newRow("OPTIONS") << RestRequestMethod::Options << QByteArray("OPTIONS") << false;
}

void TestRestApi::methods()
{
    QFETCH(RestRequestMethod, method);
    QFETCH(QByteArray, sent);
    QFETCH(bool, withBody);
    RestApi rest(standIn->restUrl(), manager, auth);
    Reply reply;
    // The path is unknown to the CloudStandIn, hence 404; only the recorded request matters.
    rest.sendRequest(RestRequest(method, "/echo", R"({"a":1})", {}, false), recorder(&reply));
    QTRY_COMPARE_WITH_TIMEOUT(reply.calls, 1, eventTimeoutMs);
    QCOMPARE(reply.status, 404);
    const auto request = standIn->requests(CloudStandIn::Rest).value(0);
    QCOMPARE(request.method, sent);
    QCOMPARE(request.target, QByteArray("/v2/echo"));
    // The body goes out only for POST and PUT; the other methods send it empty.
    QCOMPARE(request.body, withBody ? QByteArray(R"({"a":1})") : QByteArray());
}

void TestRestApi::unsentRequestIsFreed_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("emptyToken");
    // Values 9 and 0 lie outside the declared methods; the cast below builds such a method anyway.
    QTest::newRow("method outside 1 to 7") << 9 << false;
    QTest::newRow("method 0") << 0 << false;
    QTest::newRow("no access token at send time") << 1 << true;
}

void TestRestApi::unsentRequestIsFreed()
{
    QFETCH(int, method);
    QFETCH(bool, emptyToken);
    signIn();
    EmptyTokenAuthentication emptyAuth;
    RestApi rest(standIn->graphqlUrl(), manager,
                 emptyToken ? static_cast<AbstractAuthentication*>(&emptyAuth) : auth);
    Reply reply;
    rest.sendRequest(RestRequest(RestRequestMethod(method), QString(), "{}", graphqlHeaders),
                     recorder(&reply));
    // Runs pending deleteLater calls, so a freed RestResponse is already gone when its absence is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(rest.findChildren<RestResponse*>().isEmpty());
    QTest::qWait(100);
    // Unlike the unauthenticated case, these requests get no callback at all.
    QCOMPARE(reply.calls, 0);
    QCOMPARE(manager->created, 0);
    QVERIFY(standIn->requests().isEmpty());
}

void TestRestApi::plainUrlIsRefused()
{
    signIn();
    // A plain http base URL, refused before sending.
    RestApi rest(QStringLiteral("http://api.orvex.invalid/v2"), manager, auth);
    Reply reply;
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {}, {}, false), recorder(&reply));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(rest.findChildren<RestResponse*>().isEmpty());
    QCOMPARE(manager->created, 0);
    QVERIFY(log->contains("refusing to send a request to"));

    // The token endpoint refuses a plain URL as well, still without touching the manager.
    OAuth2Authentication plainAuth(QStringLiteral("http://api.orvex.invalid/login/authorize"), "c", manager);
    QSignalSpy errors(&plainAuth, &OAuth2Authentication::requestTokenError);
    plainAuth.requestToken(QStringLiteral("R+/="));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(manager->created, 0);
    QTest::qWait(100);
    QCOMPARE(reply.calls, 0);
}

void TestRestApi::standInChecksApiKey_data()
{
    QTest::addColumn<int>("lookup");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("realtime");
    // The lookup mode only changes the CloudStandIn's answer: its status and whether a realtime
    // URL is included.
    QTest::newRow("normal") << int(CloudStandIn::Lookup::Normal) << 200 << true;
    QTest::newRow("server error") << int(CloudStandIn::Lookup::ServerError) << 500 << false;
    QTest::newRow("without realtime") << int(CloudStandIn::Lookup::WithoutRealtime) << 200 << false;
}

// The stand-in refuses a wrong API key at the lookup and the token endpoint, so that the tests
// above show the programs' key really reached it.
void TestRestApi::standInChecksApiKey()
{
    QFETCH(int, lookup);
    QFETCH(int, status);
    QFETCH(bool, realtime);
    standIn->setLookup(CloudStandIn::Lookup(lookup));
    RestApi rest(standIn->restUrl(), manager, auth);
    Reply reply;
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {}, {}, false), recorder(&reply));
    QTRY_COMPARE_WITH_TIMEOUT(reply.calls, 1, eventTimeoutMs);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.map.contains("realtime"), realtime);

    // From here the key the program sends no longer matches, so the lookup gets 403 and the code
    // exchange fails.
    standIn->setApiKey(QStringLiteral("OtherKey0000000000000000000000000000000000"));
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {}, {}, false), recorder(&reply));
    QTRY_COMPARE_WITH_TIMEOUT(reply.calls, 2, eventTimeoutMs);
    QCOMPARE(reply.status, 403);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    auth->exchangeAuthorizationCode(standIn->issueCode());
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, eventTimeoutMs);
    QVERIFY(!auth->isAuthenticated());
}

void TestRestApi::httpsThroughTlsFront_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted certificate") << true;
    QTest::newRow("untrusted certificate") << false;
}

void TestRestApi::httpsThroughTlsFront()
{
    QFETCH(bool, trusted);
    TlsFront tokenFront(standIn->port(CloudStandIn::Token));
    TlsFront graphqlFront(standIn->port(CloudStandIn::GraphQL));
    QVERIFY(tokenFront.start());
    QVERIFY(graphqlFront.start());
    // Trust is process-wide and is reset in cleanup.
    TlsFront::trustCertificate(trusted);

    OAuth2Authentication tlsAuth(
        QStringLiteral("https://127.0.0.1:%1/login/authorize").arg(tokenFront.port()),
        QStringLiteral("Orxlink:1"), manager);
    QSignalSpy errors(&tlsAuth, &OAuth2Authentication::requestTokenError);
    tlsAuth.exchangeAuthorizationCode(standIn->issueCode());
    if (trusted) {
        QTRY_VERIFY_WITH_TIMEOUT(tlsAuth.isAuthenticated(), eventTimeoutMs);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, eventTimeoutMs);
        QVERIFY(!tlsAuth.isAuthenticated());
        signIn(); // tokens for the GraphQL request, as if signed in elsewhere
    }

    standIn->setGraphqlAnswer("query Probe", 200, R"({"data":{"a":1}})");
    RestApi rest(QStringLiteral("https://127.0.0.1:%1/graphql").arg(graphqlFront.port()), manager,
                 trusted ? static_cast<AbstractAuthentication*>(&tlsAuth) : auth);
    Reply reply;
    rest.sendRequest(probeRequest(), recorder(&reply));
    QTRY_COMPARE_WITH_TIMEOUT(reply.calls, 1, eventTimeoutMs);
    if (trusted) {
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map.value("data").toMap().value("a").toInt(), 1);
        // Both requests passed through the fronts and were recorded by the CloudStandIn.
        QCOMPARE(standIn->requestCount(CloudStandIn::Token), 1);
        QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), 1);
    } else {
        // Status 0 marks the failed TLS connection; the CloudStandIn saw nothing and the fronts
        // counted no encrypted traffic.
        QCOMPARE(reply.status, 0);
        QVERIFY(standIn->requests().isEmpty());
        QCOMPARE(tokenFront.encryptedCount() + graphqlFront.encryptedCount(), 0);
    }
}

void TestRestApi::timeOutRunsFromSending()
{
    // Fourteen rounds behind a slow cloud take longer than one request's time-out, which is ten
    // times what one round takes.
    const int rounds = 14;
    // At the default limit each round sends defaultMaxInFlight probes at once, so fourteen rounds
    // of 300 ms take about 4200 ms. All answered with 200 shows each time-out starts at sending,
    // not at queueing.
    const int probes = rounds * RestApi::defaultMaxInFlight;
    slowProbeCloud(300);
    RestApi rest(standIn->graphqlUrl(), manager, auth);
    rest.setTransferTimeout(failedWithinMs / 10);
    QList<int> statuses;
    sendProbes(rest, probes, &statuses);
    // Only the first round reaches the network layer inside sendProbes; the rest wait in the
    // queue.
    QCOMPARE(manager->created, RestApi::defaultMaxInFlight);
    QCOMPARE(rest.queuedCount(), probes - RestApi::defaultMaxInFlight);
    QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), probes, 2 * eventTimeoutMs);
    QCOMPARE(statuses.count(200), probes);
    QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), probes);

    // The time-out is in force: a request the cloud does not answer fails by it.
    standIn->setFault(CloudStandIn::GraphQL, CloudStandIn::Fault::BlackHole, 1);
    QElapsedTimer sent;
    sent.start();
    sendProbes(rest, 1, &statuses);
    QVERIFY2(runEventsUntil([&statuses, probes] { return statuses.size() > probes; }, failedWithinMs),
             qPrintable(QStringLiteral("no answer within %1 ms").arg(sent.elapsed())));
    // A time-out is reported as status 0.
    QCOMPARE(statuses.last(), 0);
}

void TestRestApi::signOutWhileQueued()
{
    slowProbeCloud(200);
    RestApi rest(standIn->graphqlUrl(), manager, auth);
    // One request at a time, so two of the three wait in the queue when sign-out comes.
    rest.setMaxInFlight(1);
    QList<int> statuses;
    sendProbes(rest, 3, &statuses);
    auth->setTokens({{"access_token", QString()}, {"refresh_token", QString()}});
    // The one under way is answered; the waiting ones are not sent without a user.
    QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), 3, eventTimeoutMs);
    // The first probe gets its 200; the queued ones are answered 401 without being sent.
    QCOMPARE(statuses, QList<int>({200, 401, 401}));
    QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), 1);
}

QTEST_GUILESS_MAIN(TestRestApi)
#include "tst_restapi.moc"
