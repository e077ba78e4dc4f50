/*
 * Drives WebSocketApi against a QWebSocketServer listening on loopback. It checks the handshake
 * headers, the token in the query, matching of answers to requests by id, and delivery of action
 * pushes to subscribers. Before each test, init builds a fresh server and an OAuth2Authentication
 * with fixed tokens. The server's newConnection handler stores the accepted socket in peer, copies
 * its opening request and parses every text message into received. Tests then play the server
 * through peer, so each must wait for the API's connected signal before using it.
 */
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include "cloud/cloudconfig.h"
#include "cloud/oauth2authentication.h"
#include "cloud/websocketapi.h"

// The action websocket API against a small server on loopback.
class TestWebSocketApi : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requestsAndPushes();
    void refusedRequestDropsItsCallback();

private:
    QWebSocketServer* server = nullptr;
    // The last socket the server accepted. setParent makes server its owner, so deleting server in
    // cleanup also deletes it, and cleanup only has to null the pointer.
    QWebSocket* peer = nullptr;
    // Each text message the server received, parsed as a JSON object; a message that is not a JSON
    // object would be appended as an empty object.
    QList<QJsonObject> received;
    // Copy of the client's opening HTTP request, read later for the api key header and the token
    // query.
    QNetworkRequest handshake;
    OAuth2Authentication* auth = nullptr;
};

void TestWebSocketApi::init()
{
    received.clear();
    server = new QWebSocketServer(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    QVERIFY(server->listen(QHostAddress::LocalHost));
    connect(server, &QWebSocketServer::newConnection, this, [this]() {
        peer = server->nextPendingConnection();
        peer->setParent(server);
        handshake = peer->request();
        connect(peer, &QWebSocket::textMessageReceived, this, [this](const QString& message) {
            received.append(QJsonDocument::fromJson(message.toUtf8()).object());
        });
    });
    auth = new OAuth2Authentication(QStringLiteral("http://127.0.0.1:1/login/authorize"), QStringLiteral("c"),
                                    nullptr);
    // The tokens contain '+', '/' and '=', so the handshake check shows whether they reach the
    // server unchanged through URL encoding.
    auth->setTokens({{"access_token", "a.b+/c="}, {"refresh_token", "R+/="}});
}

void TestWebSocketApi::cleanup()
{
    delete auth;
    delete server;
    peer = nullptr;
}

void TestWebSocketApi::requestsAndPushes()
{
    // The second arg leaves a literal %1 after token=, and the handshake check below expects the
    // API to have put the access token in its place.
    WebSocketApi api(QStringLiteral("ws://127.0.0.1:%1/actions?token=%2").arg(server->serverPort()).arg("%1"),
                     auth);
    QSignalSpy connected(&api, &WebSocketApi::connected);
    api.connect();
    QTRY_COMPARE(connected.count(), 1);
    QVERIFY(peer);
    QCOMPARE(handshake.rawHeader("x-api-key"), CloudConfig::apiKey().toUtf8());
    QCOMPARE(handshake.url().query(QUrl::FullyDecoded), QStringLiteral("token=a.b+/c="));

    QList<QPair<int, QVariantMap>> answers;
    api.sendRequest("getThing", {{"id", "t1"}}, {{"depth", 1}}, [&](int status, const QVariantMap& data) {
        answers.append({status, data});
    });
    QTRY_COMPARE(received.size(), 1);
    const QJsonObject request = received.first();
    QCOMPARE(request.value("action").toString(), QStringLiteral("getThing"));
    QCOMPARE(request.value("data").toObject().value("id").toString(), QStringLiteral("t1"));
    QCOMPARE(request.value("params").toObject().value("depth").toInt(), 1);
    // JSON numbers arrive as doubles, so the id is turned back into qint64 before the replies are
    // built with it.
    const qint64 id = qint64(request.value("id").toDouble());
    QCOMPARE(api.pendingCount(), 1);

    const auto send = [this](const QJsonObject& message) {
        peer->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    };
    send({{"id", id + 1}, {"data", QJsonObject{{"x", 0}}}, {"status_code", 200}}); // unknown id
    send({{"id", id}, {"data", QJsonObject{{"x", 1}}}, {"status_code", 200}});
    send({{"id", id}, {"data", QJsonObject{{"x", 2}}}, {"status_code", 500}}); // the same id again
    QTRY_COMPARE(answers.size(), 1);
    // Gives a late second callback, from the unknown or repeated id, time to arrive before the
    // count is checked again.
    QTest::qWait(100);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.first().first, 200);
    QCOMPARE(answers.first().second.value("x").toInt(), 1);
    // A pendingCount of zero shows the callback was dropped once it had been answered.
    QCOMPARE(api.pendingCount(), 0);

    QList<QVariantMap> first;
    int second = 0;
    // Two subscribers to one action: the push reaches only the first, since second stays 0, and
    // the "other" push has no subscriber and must reach neither.
    api.subscribe("changed", [&](const QVariantMap& data) { first.append(data); });
    api.subscribe("changed", [&](const QVariantMap&) { ++second; });
    send({{"action", "changed"}, {"data", QJsonObject{{"n", 7}}}});
    send({{"action", "other"}, {"data", QJsonObject()}});
    QTRY_COMPARE(first.size(), 1);
    QCOMPARE(first.first().value("n").toInt(), 7);
    QCOMPARE(second, 0);
}

void TestWebSocketApi::refusedRequestDropsItsCallback()
{
    WebSocketApi api(QStringLiteral("ws://127.0.0.1:%1/actions").arg(server->serverPort()), auth);
    int calls = 0;
    // Sent before connect, so no callback is kept and pendingCount stays 0.
    api.sendRequest("getThing", {}, {}, [&](int, const QVariantMap&) { ++calls; });
    QCOMPARE(api.pendingCount(), 0);

    QSignalSpy connected(&api, &WebSocketApi::connected);
    api.connect();
    QTRY_COMPARE(connected.count(), 1);
    // With an empty access token, the next request is refused even while connected: nothing stays
    // pending and the callback never runs, so a refused request reports no status at all.
    auth->setTokens({{"access_token", QString()}});
    api.sendRequest("getThing", {}, {}, [&](int, const QVariantMap&) { ++calls; });
    QCOMPARE(api.pendingCount(), 0);
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestWebSocketApi)
#include "tst_websocketapi.moc"
