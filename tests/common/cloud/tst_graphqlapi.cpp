#include <QtTest>

#include <climits>

#include <QNetworkAccessManager>

#include "eventwait.h"
#include "cloud/aswebsocketapi.h"
#include "cloud/cloudconfig.h"
#include "cloud/graphqlapi.h"
#include "cloud/oauth2authentication.h"
#include "cloud/restapi.h"
#include "cloud/websocketmanager.h"
#include "cloudstandin.h"
#include "secretlogscan.h"
#include "tlsfront.h"

namespace {
// The lines the leak check must have seen to mean anything, each with a function that always
// writes it.
const QList<ScannedLine> scannedLines{{"opensRealtimeSocketFromLookup", "send to cloud"},
                                      {"opensRealtimeSocketFromLookup", "receive from cloud"}};
// An attempt nobody answers ends well before the default handshake time-out could end it.
const int endedWithinMs = WebSocketApiBase::defaultHandshakeTimeoutMs / 2;
// The handshake time-out set: far beyond what a loaded machine takes on loopback (75 ms at most,
// measured 8 at once), and short enough to wait out.
const int handshakeTimeoutMs = endedWithinMs / 10;
// A query without variables; queryAndMutationBodies compares its body byte for byte.
const QString thingsQuery = QStringLiteral("query OrgThingsQuery { getRootOrg { things { id state } } }");
// The empty 'xlcorg' given by the tests is filled with the signed-in organisation, as
// subscriptionLifecycle shows.
const QString changeSubscription =
    QStringLiteral("subscription OnChange($xlcorg: String!) { onChange(xlcorg: $xlcorg) { id } }");
} // namespace

// The GraphQL client and the realtime websocket against the cloud stand-in on loopback.
class TestGraphQLApi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void opensRealtimeSocketFromLookup();
    void queryAndMutationBodies();
    void queryAnswers401_data();
    void queryAnswers401();
    void subscriptionLifecycle();
    void pingOnlyWhileOpen();
    void keepAliveLossStopsAndRestarts();
    void keepAliveTimeout_data();
    void keepAliveTimeout();
    void zeroKeepAliveLeavesTheConnection();
    void endedSubscriptionStartsAgain_data();
    void endedSubscriptionStartsAgain();
    void everyAttemptEndsOnce_data();
    void everyAttemptEndsOnce();
    void wssThroughTlsFront_data();
    void wssThroughTlsFront();
    void tokenClearedDuringHandshake();
    void signOutDuringHandshakeStaysClosed();

private:
    void signIn(const QString& rorg = QStringLiteral("org-1"));
    // The lookup as the cloud manager makes it, and the API it builds from the answer.
    GraphQLApi* apiFromLookup();

    // Kept across all test functions so the final leak check sees the whole run's log.
    std::unique_ptr<SecretLogScan> log;
    QStringList secrets;
    // These four are created in init (api by the test itself) and deleted in cleanup for each test
    // function.
    CloudStandIn* standIn = nullptr;
    QNetworkAccessManager* manager = nullptr;
    OAuth2Authentication* auth = nullptr;
    GraphQLApi* api = nullptr;
};

void TestGraphQLApi::initTestCase()
{
    // The function names in scannedLines are checked against this object's slots before any test
    // runs.
    log = std::make_unique<SecretLogScan>(scannedLines);
    const QStringList unknown = log->unknownFunctions(*this);
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(' ')));
}

void TestGraphQLApi::init()
{
    standIn = new CloudStandIn;
    QVERIFY(standIn->start());
    manager = new QNetworkAccessManager;
    // The manager deletes finished replies itself.
    manager->setAutoDeleteReplies(true);
    auth = new OAuth2Authentication(standIn->tokenUrl(), QStringLiteral("Orxlink:1"), manager);
    // Marks where this function's log begins, for the missed() check in cleanup.
    log->startFunction();
}

void TestGraphQLApi::cleanup()
{
    // Reset first, since cleanup also runs after a failed check in wssThroughTlsFront left early.
    TlsFront::trustCertificate(false);
    secrets += standIn->secrets();
    // The API goes before the auth and manager it was built with, and the auth before the manager
    // it was given.
    delete api;
    api = nullptr;
    delete auth;
    delete manager;
    delete standIn;
    // Checked after the deletions, so lines logged while tearing down count too.
    const QStringList missed = log->missed();
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(", ")));
}

void TestGraphQLApi::cleanupTestCase()
{
    // One check over the whole run's log against every secret gathered.
    const QStringList leaked = log->leaked(secrets);
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(' ')));
    log.reset();
}

void TestGraphQLApi::signIn(const QString& rorg)
{
    standIn->setRorg(rorg);
    const auto tokens = standIn->issueTokens();
    auth->setTokens({{"access_token", tokens.first}, {"refresh_token", tokens.second}});
}

GraphQLApi* TestGraphQLApi::apiFromLookup()
{
    // The lookup is a GET of '/appsync-url' through the same manager and auth as the API will use.
    RestApi rest(standIn->restUrl(), manager, auth);
    QVariantMap answer;
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {}, {}, false),
                     [&answer](int, const QVariantMap& map) { answer = map; });
    // sendRequest answers asynchronously; if no non-empty answer arrives within eventTimeoutMs,
    // nullptr is returned and the tests' QVERIFY(api) fails.
    if (!QTest::qWaitFor([&answer]() { return !answer.isEmpty(); }, eventTimeoutMs))
        return nullptr;
    // Appends the placeholders GraphQLApi fills with the encoded header and payload; the caller
    // owns the new API.
    return new GraphQLApi(answer.value("url").toString(),
                          answer.value("realtime").toString() + QStringLiteral("/?header=%1&payload=%2"),
                          manager, auth);
}

void TestGraphQLApi::opensRealtimeSocketFromLookup()
{
    // The stand-in's tokens hold "~+/=", so the header's base64 holds "+": it goes into the URL as
    // it is.
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    QSignalSpy connected(api, &GraphQLApi::connected);
    // A subscription with a large operation: its start message needs several frames.
    const QVariantMap big{{"xlcorg", QString()}, {"filler", QString(70000, QLatin1Char('x'))}};
    api->subscribe({changeSubscription, big}, [](const QVariantMap&) {});
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, eventTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                              eventTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(standIn->realtimeSubscriptions().size(), 1, eventTimeoutMs);

    const auto handshakes = standIn->requests(CloudStandIn::Realtime);
    QCOMPARE(handshakes.size(), 1);
    const CloudStandIn::Request& handshake = handshakes.first();
    // Recomputed from the current access token and host, to match what the handshake must have
    // carried.
    const QString header =
        ASWebSocketApi::encodeHeader(auth->accessToken().text(), QStringLiteral("127.0.0.1"));
    QVERIFY(header.contains('+'));
    // The header goes into the URL as it is: compared byte for byte.
    QCOMPARE(handshake.target, "/graphql/realtime/?header=" + header.toLatin1() + "&payload=e30=");
    QCOMPARE(handshake.header("sec-websocket-protocol"), QByteArray("graphql-ws"));
    // Key and token travel only inside the header parameter, never as HTTP headers of the upgrade.
    QVERIFY(!handshake.hasHeader("x-api-key"));
    QVERIFY(!handshake.hasHeader("authorization"));
    // The header parameter is standard base64 of a JSON object holding the raw token and the host.
    const QJsonObject decoded = QJsonDocument::fromJson(QByteArray::fromBase64(header.toLatin1())).object();
    QCOMPARE(decoded.value("Authorization").toString(), auth->accessToken().text());
    QCOMPARE(decoded.value("host").toString(), QStringLiteral("127.0.0.1"));

    const auto fromClient = standIn->realtimeMessages(true);
    QCOMPARE(fromClient.value(0).value("type").toString(), QStringLiteral("connection_init"));
    QCOMPARE(fromClient.value(1).value("type").toString(), QStringLiteral("start"));
    // Opcode 0 is a continuation frame in the WebSocket standard: one such client frame proves the
    // big start message was split, and no client frame's payload may pass 32768 bytes.
    bool continued = false;
    for (const auto& frame : standIn->realtimeFrames()) {
        if (!frame.fromClient)
            continue;
        QVERIFY2(frame.payload.size() <= 32768, qPrintable(QString::number(frame.payload.size())));
        continued = continued || frame.opcode == 0;
    }
    QVERIFY(continued);
}

void TestGraphQLApi::queryAndMutationBodies()
{
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // Answers are matched by the opening words of the operation.
    standIn->setGraphqlAnswer("query OrgThingsQuery", 200, R"({"data":{"getRootOrg":{"things":[]}}})");
    standIn->setGraphqlAnswer("mutation Register", 200, R"({"data":{"register":{"id":"t1"}}})");
    int status = 0;
    QVariantMap reply;
    api->query({thingsQuery, {}}, [&](int s, const QVariantMap& map) {
        status = s;
        reply = map;
    });
    QTRY_COMPARE_WITH_TIMEOUT(status, 200, eventTimeoutMs);
    QVERIFY(reply.value("data").toMap().contains("getRootOrg"));
    status = 0;
    const QString mutation =
        QStringLiteral("mutation Register($thing: ThingInput!, $b: Int) { register(thing: $thing) { id } }");
    // Variables given out of order, one of them a nested map.
    api->query({mutation, {{"thing", QVariantMap{{"z", 1}, {"a", "x"}}}, {"b", 2}}},
               [&](int s, const QVariantMap& map) {
                   status = s;
                   reply = map;
               });
    QTRY_COMPARE_WITH_TIMEOUT(status, 200, eventTimeoutMs);
    QCOMPARE(reply.value("data").toMap().value("register").toMap().value("id").toString(),
             QStringLiteral("t1"));

    const auto requests = standIn->requests(CloudStandIn::GraphQL);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(
        requests.at(0).body,
        QByteArray(
            R"({"query":"query OrgThingsQuery { getRootOrg { things { id state } } }","variables":{}})"));
    // The query text goes in as given, and the variables come out with sorted keys at every level:
    // 'b' before 'thing', 'a' before 'z'.
    QCOMPARE(requests.at(1).body,
             R"({"query":")" + mutation.toUtf8() + R"(","variables":{"b":2,"thing":{"a":"x","z":1}}})");
    for (const auto& request : requests) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/graphql"));
        // The raw access token, with nothing added, is the authorization header.
        QCOMPARE(request.header("authorization"), auth->accessToken().text().toLatin1());
        QCOMPARE(request.header("charset"), QByteArray("UTF-8"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        // GraphQL requests carry the API key, unlike the realtime handshake.
        QCOMPARE(request.header("x-api-key"), standIn->apiKey().toUtf8());
    }
}

void TestGraphQLApi::queryAnswers401_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("no tokens: at once") << false;
    QTest::newRow("expired token: from the cloud") << true;
}

void TestGraphQLApi::queryAnswers401()
{
    QFETCH(bool, signedIn);
    if (signedIn)
        signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // Expired after the lookup, so only the query meets the expired token.
    standIn->expireAccessTokens();
    int status = 0;
    int calls = 0;
    api->query({thingsQuery, {}}, [&](int s, const QVariantMap&) {
        status = s;
        ++calls;
    });
    // Without tokens the callback runs inside query itself with 401, and no request is sent; the
    // wait gives a late request time to show up.
    if (!signedIn) {
        QCOMPARE(calls, 1);
        QCOMPARE(status, 401);
        QTest::qWait(100);
        QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, eventTimeoutMs);
        QCOMPARE(status, 401);
        QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), 1);
    }
}

void TestGraphQLApi::subscriptionLifecycle()
{
    signIn(QStringLiteral("org-9"));
    api = apiFromLookup();
    QVERIFY(api);
    standIn->setAutoStartAck(false);
    QList<QVariantMap> payloads;
    int secondCalls = 0;
    api->subscribe({changeSubscription, {{"xlcorg", QString()}}},
                   [&](const QVariantMap& p) { payloads.append(p); });
    // The same operation subscribed twice starts only one subscription, and the second handler is
    // never called.
    api->subscribe({changeSubscription, {{"xlcorg", QString()}}}, [&](const QVariantMap&) { ++secondCalls; });
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QSignalSpy unsubscribed(api, &GraphQLApi::unsubscribed);
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(standIn->realtimeSubscriptions().size(), 1, eventTimeoutMs);
    // The empty 'xlcorg' was replaced by the token's organisation.
    QCOMPARE(standIn->realtimeSubscriptions().first().variables.value("xlcorg").toString(),
             QStringLiteral("org-9"));

    // Data before "start_ack" is not delivered.
    QCOMPARE(standIn->pushData("subscription OnChange", {{"data", QJsonObject{{"n", 1}}}}), 1);
    QTest::qWait(100);
    QVERIFY(payloads.isEmpty());

    standIn->sendStartAcks();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, eventTimeoutMs);
    QCOMPARE(subscribed.first().first().toString(), standIn->realtimeSubscriptions().first().id);
    standIn->pushData("subscription OnChange", {{"data", QJsonObject{{"n", 2}}}});
    QTRY_COMPARE_WITH_TIMEOUT(payloads.size(), 1, eventTimeoutMs);
    QCOMPARE(payloads.first().value("data").toMap().value("n").toInt(), 2);
    QCOMPARE(secondCalls, 0);

    // Subscribing again with the same operation (its variables now carry the organisation).
    api->subscribe({changeSubscription, {{"xlcorg", QStringLiteral("org-9")}}}, [](const QVariantMap&) {});
    QTest::qWait(100);
    QCOMPARE(standIn->realtimeMessages(true).size(), 2); // connection_init and one start

    // After 'complete', unsubscribed gives the subscription's id, and data pushed to that id no
    // longer reaches the handler.
    standIn->sendComplete("subscription OnChange");
    QTRY_COMPARE_WITH_TIMEOUT(unsubscribed.count(), 1, eventTimeoutMs);
    standIn->pushDataTo(unsubscribed.first().first().toString(), {{"data", QJsonObject{{"n", 3}}}});
    QTest::qWait(100);
    QCOMPARE(payloads.size(), 1);
}

void TestGraphQLApi::pingOnlyWhileOpen()
{
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // Counts the client's ping frames (opcode 0x9 in the WebSocket standard) with an empty
    // payload.
    const auto pings = [this]() {
        int count = 0;
        for (const auto& frame : standIn->realtimeFrames())
            count += frame.fromClient && frame.opcode == 0x9 && frame.payload.isEmpty() ? 1 : 0;
        return count;
    };
    // Pings before connect and during the handshake are dropped, not queued: none has arrived once
    // the connection is acknowledged.
    api->ping();
    api->connect();
    api->ping(); // still connecting
    QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                              eventTimeoutMs);
    QCOMPARE(pings(), 0);
    api->ping();
    QTRY_COMPARE_WITH_TIMEOUT(pings(), 1, eventTimeoutMs);
}

void TestGraphQLApi::keepAliveLossStopsAndRestarts()
{
    signIn(QStringLiteral("org-1"));
    api = apiFromLookup();
    QVERIFY(api);
    standIn->setConnectionTimeoutMs(300);
    standIn->setKeepAliveInterval(100);
    api->subscribe({changeSubscription, {{"xlcorg", QString()}}}, [](const QVariantMap&) {});
    api->subscribe({QStringLiteral("subscription OnDelete { onDelete { id } }"), {}},
                   [](const QVariantMap&) {});
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    const auto sent = [this](const QString& type, bool fromClient) {
        QStringList ids;
        for (const auto& message : standIn->realtimeMessages(fromClient)) {
            if (message.value("type").toString() == type)
                ids.append(message.value("id").toString());
        }
        return ids;
    };
    // Whether the client sent a close frame (opcode 0x8) whose payload starts with the status
    // bytes checked.
    const auto closedNormally = [this] {
        for (const auto& frame : standIn->realtimeFrames()) {
            if (frame.fromClient && frame.opcode == 0x8 && frame.payload.startsWith("\x03\xe8"))
                return true;
        }
        return false;
    };
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 2, eventTimeoutMs);
    // Kept alive for twice the time-out, through a stall of this thread longer than the time-out
    // (the stand-in's keep-alives stall with it): what counts is that they keep coming.
    QElapsedTimer kept;
    kept.start();
    const int keptAlives = sent("ka", false).size();
    QThread::msleep(400);
    // Passes once 600 ms, twice the time-out, have gone with at least three more 'ka' after the
    // stall, or as soon as the connection ends.
    QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() > 0 ||
                                 (kept.elapsed() >= 600 && sent("ka", false).size() >= keptAlives + 3),
                             eventTimeoutMs);
    QCOMPARE(disconnected.count(), 0);
    const QStringList firstIds{subscribed.at(0).at(0).toString(), subscribed.at(1).at(0).toString()};

    // Silent for the time-out and the half more it grants: the connection ends.
    QElapsedTimer silent;
    silent.start();
    standIn->setKeepAliveInterval(0);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, eventTimeoutMs);
    // 300 ms plus its half is 450 ms; timerLateMs allows for a late timer.
    QVERIFY2(silent.elapsed() <= 450 + timerLateMs,
             qPrintable(QStringLiteral("ended %1 ms after the keep-alives stopped").arg(silent.elapsed())));
    // The client is done; the stand-in reads its last frames in its own time.
    QTRY_COMPARE_WITH_TIMEOUT(sent("stop", true), firstIds, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(closedNormally(), eventTimeoutMs);
    QCOMPARE(api->webSocket()->connectionState(), ASWebSocketApi::NotConnected);

    // After a reconnection, with a token of another organisation: new ids and the new "xlcorg".
    signIn(QStringLiteral("org-2"));
    standIn->setKeepAliveInterval(100);
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 4, eventTimeoutMs);
    const QStringList secondIds{subscribed.at(2).at(0).toString(), subscribed.at(3).at(0).toString()};
    // Reconnection gives new ids: neither of the first two is reused.
    QVERIFY(!secondIds.contains(firstIds.at(0)) && !secondIds.contains(firstIds.at(1)));
    bool found = false;
    for (const auto& subscription : standIn->realtimeSubscriptions()) {
        // 'xlcorg' now follows the new token's organisation.
        if (subscription.operation == "subscription OnChange") {
            QCOMPARE(subscription.variables.value("xlcorg").toString(), QStringLiteral("org-2"));
            found = true;
        }
    }
    QVERIFY(found);
    // The reconnection caused no second disconnection.
    QCOMPARE(disconnected.count(), 1);
}

void TestGraphQLApi::keepAliveTimeout_data()
{
    QTest::addColumn<QVariantMap>("payload");
    QTest::addColumn<int>("timeout");
    // -1 is returned whenever the payload holds no usable value.
    QTest::newRow("absent") << QVariantMap() << -1;
    QTest::newRow("number") << QVariantMap{{"connectionTimeoutMs", 300000}} << 300000;
    // JSON numbers arrive as double; a whole double is accepted like an int.
    QTest::newRow("as JSON gives it") << QVariantMap{{"connectionTimeoutMs", 300000.0}} << 300000;
    // A value that would close the socket after every acknowledgement is not used.
    QTest::newRow("zero") << QVariantMap{{"connectionTimeoutMs", 0}} << -1;
    QTest::newRow("negative") << QVariantMap{{"connectionTimeoutMs", -5}} << -1;
    // Only numbers count: text gives -1 even when it reads as a number, and so do null and
    // objects.
    QTest::newRow("text") << QVariantMap{{"connectionTimeoutMs", "300000"}} << -1;
    QTest::newRow("null") << QVariantMap{{"connectionTimeoutMs", QVariant::fromValue(nullptr)}} << -1;
    QTest::newRow("object") << QVariantMap{{"connectionTimeoutMs", QVariantMap{{"ms", 1}}}} << -1;
    // A double far beyond int range is clamped to INT_MAX.
    QTest::newRow("huge") << QVariantMap{{"connectionTimeoutMs", 1e300}} << INT_MAX;
}

void TestGraphQLApi::keepAliveTimeout()
{
    QFETCH(QVariantMap, payload);
    QFETCH(int, timeout);
    QCOMPARE(ASWebSocketApi::keepAliveTimeout(payload), timeout);
}

void TestGraphQLApi::zeroKeepAliveLeavesTheConnection()
{
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // With the time-out 0 ignored, the connection is still acknowledged 300 ms later and was never
    // opened again.
    standIn->setConnectionTimeoutMs(0);
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                              eventTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged);
    QCOMPARE(standIn->realtimeConnectionCount(), 1);
}

void TestGraphQLApi::endedSubscriptionStartsAgain_data()
{
    QTest::addColumn<bool>("refused"); // the start is refused, else the service ends it
    QTest::newRow("complete") << false;
    QTest::newRow("start refused") << true;
}

void TestGraphQLApi::endedSubscriptionStartsAgain()
{
    QFETCH(bool, refused);
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // Retry delays of 50 ms doubling to 400 ms, so a restart comes well before the default first
    // delay.
    api->webSocket()->setRetryDelays(50, 400);
    QList<QVariantMap> payloads;
    api->subscribe({changeSubscription, {{"xlcorg", QString()}}},
                   [&payloads](const QVariantMap& p) { payloads.append(p); });
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    QSignalSpy errors(api, &GraphQLApi::error);
    QElapsedTimer ended; // since the subscription first ended
    QObject context;     // goes before ended does
    // Only the first error starts the timer; later errors leave it running.
    connect(api, &GraphQLApi::error, &context, [&ended] {
        if (!ended.isValid())
            ended.start();
    });
    if (refused)
        standIn->setStartErrors("subscription OnChange", 2);
    api->connect();
    if (refused) {
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 2, eventTimeoutMs);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, eventTimeoutMs);
        ended.start();
        standIn->sendComplete("subscription OnChange");
    }
    // Refused: the third start is the first success. Completed: one success before the end and one
    // after.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), refused ? 1 : 2, eventTimeoutMs);
    // Started again after the delays set, well before the default first one.
    QVERIFY2(ended.elapsed() < CloudConfig::retryFirstMs / 2,
             qPrintable(QStringLiteral("started again %1 ms after it ended").arg(ended.elapsed())));
    QCOMPARE(standIn->realtimeSubscriptions().size(), 1);
    QCOMPARE(standIn->pushData("subscription OnChange", {{"data", QJsonObject{{"n", 1}}}}), 1);
    QTRY_COMPARE_WITH_TIMEOUT(payloads.size(), 1, eventTimeoutMs);
    // The same connection throughout.
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);
    // Waiting longer shows that no further restart adds a second subscription.
    QTest::qWait(200);
    QCOMPARE(standIn->realtimeSubscriptions().size(), 1);
}

void TestGraphQLApi::everyAttemptEndsOnce_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("server closes") << "close";
    QTest::newRow("connection reset") << "reset";
    QTest::newRow("connection refused") << "refuse";
    QTest::newRow("handshake answered 401") << "401";
    QTest::newRow("handshake never answered") << "black hole";
    QTest::newRow("plain ws to another host") << "plain";
}

void TestGraphQLApi::everyAttemptEndsOnce()
{
    QFETCH(QString, event);
    signIn();
    const QString graphqlUrl = standIn->graphqlUrl();
    const QString realtime =
        event == "plain" ? QStringLiteral("ws://rt.orvex.invalid/graphql/realtime") : standIn->realtimeUrl();
    api = new GraphQLApi(graphqlUrl, realtime + "/?header=%1&payload=%2", manager, auth);
    // A short handshake time-out, so the 'black hole' row ends in a bounded time.
    api->webSocket()->setHandshakeTimeout(handshakeTimeoutMs);
    if (event == "refuse")
        standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::Refuse);
    else if (event == "401")
        standIn->setRefuseUpgrade(true);
    else if (event == "black hole")
        standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::BlackHole);
    QSignalSpy connected(api, &GraphQLApi::connected);
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    // Runs out once the attempt's handshake time-out, had it kept running, has fired: started after
    // it, precise, and longer by more than the 5 % a coarse timer may be late.
    QTimer pastHandshakeTimeout;
    pastHandshakeTimeout.setSingleShot(true);
    pastHandshakeTimeout.setTimerType(Qt::PreciseTimer);
    QElapsedTimer attempt;
    attempt.start();
    api->connect();
    // The extra tenth is twice the 5 % a coarse timer may be late.
    pastHandshakeTimeout.start(handshakeTimeoutMs + handshakeTimeoutMs / 10);
    // Only these two rows need an acknowledged connection first; the others end while opening.
    if (event == "close" || event == "reset") {
        QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                                  eventTimeoutMs);
        if (event == "close")
            standIn->closeRealtime(4000);
        else
            standIn->resetRealtime();
    }
    // The black hole must end through the handshake time-out within endedWithinMs; the other rows
    // within the general event time-out.
    QVERIFY2(runEventsUntil([&disconnected] { return !disconnected.isEmpty(); },
                            event == "black hole" ? endedWithinMs : eventTimeoutMs),
             qPrintable(QStringLiteral("the attempt did not end within %1 ms").arg(attempt.elapsed())));
    // The time-out, if it still ran, has fired and what it posted is handled: no second end.
    QVERIFY(
        runEventsUntil([&pastHandshakeTimeout] { return !pastHandshakeTimeout.isActive(); }, eventTimeoutMs));
    // Anything still queued for the API from the ended attempt runs before the ends are counted.
    QVERIFY(queuedEventsHandled(api, eventTimeoutMs));
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(api->webSocket()->connectionState(), ASWebSocketApi::NotConnected);
    if (event == "plain")
        QVERIFY(log->contains("refusing to open a websocket to"));

    // The next attempt is a new one.
    standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::None);
    standIn->setRefuseUpgrade(false);
    if (event != "plain") {
        api->connect();
        QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                                  eventTimeoutMs);
    }
}

void TestGraphQLApi::wssThroughTlsFront_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted certificate") << true;
    QTest::newRow("untrusted certificate") << false;
}

void TestGraphQLApi::wssThroughTlsFront()
{
    QFETCH(bool, trusted);
    signIn();
    TlsFront front(standIn->port(CloudStandIn::Realtime));
    QVERIFY(front.start());
    TlsFront::trustCertificate(trusted);
    // The first arg replaces %1 with the port, leaving %2 and %3 as the lowest; arg("%1", "%2")
    // turns those back into %1 and %2 for GraphQLApi to fill.
    api = new GraphQLApi(standIn->graphqlUrl(),
                         QStringLiteral("wss://127.0.0.1:%1/graphql/realtime/?header=%2&payload=%3")
                             .arg(front.port())
                             .arg("%1", "%2"),
                         manager, auth);
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    api->connect();
    if (trusted) {
        QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                                  eventTimeoutMs);
        QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, eventTimeoutMs);
        QTest::qWait(300);
        QCOMPARE(disconnected.count(), 1);
        QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 0);
    }
}

void TestGraphQLApi::tokenClearedDuringHandshake()
{
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    api->webSocket()->setHandshakeTimeout(handshakeTimeoutMs);
    standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::Delay, 1, 300);
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    const QString refresh = auth->refreshToken().text();
    QElapsedTimer attempt;
    attempt.start();
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Realtime), 1, eventTimeoutMs);
    api->connect(); // still connecting: nothing happens
    // The access token is cleared mid-handshake.
    auth->setTokens({{"access_token", QString()}});
    // The socket opens, its "connection_init" is dropped, and the time-out set ends the attempt.
    QVERIFY2(runEventsUntil([&disconnected] { return !disconnected.isEmpty(); }, endedWithinMs),
             qPrintable(QStringLiteral("the attempt did not end within %1 ms").arg(attempt.elapsed())));
    QCOMPARE(disconnected.count(), 1);
    // Still a single upgrade request: the second connect made none.
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);
    // Neither a retry nor a second end follows the cleared token.
    QTest::qWait(300);
    QCOMPARE(disconnected.count(), 1);

    // Signing in again lets the same API connect.
    signIn();
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(api->webSocket()->connectionState(), ASWebSocketApi::Acknowledged,
                              eventTimeoutMs);
    Q_UNUSED(refresh)
}

void TestGraphQLApi::signOutDuringHandshakeStaysClosed()
{
    signIn();
    api = apiFromLookup();
    QVERIFY(api);
    // The manager holds the API under the lookup path and, through the lambda below, connects or
    // disconnects it as the auth's state changes.
    WebSocketManager webSockets;
    webSockets.addApi(QStringLiteral("/appsync-url"), api);
    connect(auth, &OAuth2Authentication::authenticationStateChanged, &webSockets, [&webSockets](bool state) {
        if (state)
            webSockets.connect();
        else
            webSockets.disconnect();
    });
    standIn->setFault(CloudStandIn::Realtime, CloudStandIn::Fault::Delay, 1, 300);
    QSignalSpy disconnected(api, &GraphQLApi::disconnected);
    webSockets.connect();
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Realtime), 1, eventTimeoutMs);
    // Both tokens cleared while the delayed handshake is still open.
    auth->setTokens({{"access_token", QString()}, {"refresh_token", QString()}});
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, eventTimeoutMs);
    QTest::qWait(600);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!api->webSocket()->isOpen());
    QCOMPARE(standIn->realtimeConnectionCount(), 0);
    QVERIFY(standIn->realtimeMessages(true).isEmpty());
}

QTEST_GUILESS_MAIN(TestGraphQLApi)
#include "tst_graphqlapi.moc"
