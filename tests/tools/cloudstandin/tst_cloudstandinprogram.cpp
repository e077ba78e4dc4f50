#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"
#include "eventwait.h"
#include "cloud/graphqlapi.h"
#include "cloud/oauth2authentication.h"
#include "cloud/restapi.h"
#include "cloud/restrequest.h"
#include "cloudoperations.h"
#include "fakenotifier.h"
#include "localsocket/localserver.h"

// The cloud stand-in program on loopback: the fake notifier's messages, the operations it prints
// and its commands.
class TestCloudStandInProgram : public QObject
{
    Q_OBJECT
private slots:
    void notifierMessages_data();
    void notifierMessages();
    void notifierTokenOperationsAndCommands();
    void notifierNameHeldElsewhereEndsTheProgram();
};

// Each row gives the raw message, the kind expected and the values of every "response" query item
// in order; an empty kind means the message is not recognised.
void TestCloudStandInProgram::notifierMessages_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("responses");
    QTest::newRow("state report")
        << QByteArray("orx://orvex.local/cloud/state?response=%7B%22Orxlink%22%3A%7B%22isAuth"
                      "%22%3Atrue%2C%22isConnected%22%3Afalse%7D%7D")
        << "state" << QStringList{R"({"Orxlink":{"isAuth":true,"isConnected":false}})"};
    // Items other than response are skipped and each response value is percent-decoded, so this
    // row gives "1" and "{}".
    QTest::newRow("two responses") << QByteArray("orx://h/x/cloud/state?response=1&a=b&response=%7B%7D")
                                   << "state" << QStringList{"1", "{}"};
    QTest::newRow("state without query")
        << QByteArray("orx://orvex.local/cloud/state") << "state" << QStringList();
    QTest::newRow("token request") << QByteArray("orx://orvex.local/cloud/request_token") << "request_token"
                                   << QStringList();
    // An upper-case path is expected to give no kind, so the path is matched with its case.
    QTest::newRow("capitals") << QByteArray("orx://orvex.local/CLOUD/STATE?response=1") << QString()
                              << QStringList();
    // Five bytes with an embedded zero byte, so the size is passed explicitly.
    QTest::newRow("not a URL") << QByteArray("\xff\x00 ::", 5) << QString() << QStringList();
    QTest::newRow("empty") << QByteArray() << QString() << QStringList();
}

void TestCloudStandInProgram::notifierMessages()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, kind);
    QFETCH(QStringList, responses);
    const FakeNotifier::Message message = FakeNotifier::readMessage(data);
    QCOMPARE(message.kind, kind);
    QCOMPARE(message.responses, responses);
}

void TestCloudStandInProgram::notifierTokenOperationsAndCommands()
{
    // ORX_BIN_DIR must name the directory that holds the built program; the failure message prints
    // the path that was tried.
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/orxcloudstandin");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));
    // The connector's socket, to receive the notifier's login.
    LocalServer connector(QStringLiteral("Orxlink"));
    QList<QByteArray> received;
    connect(&connector, &LocalServer::received, this,
            [&received](const QByteArray& data) { received << data; });
    connector.start();
    QVERIFY(!connector.isHeldElsewhere(5000));

    QProcess standIn;
    ChildReport standInReport(standIn);
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(program, {"--notifier"});
    QVERIFY(standIn.waitForStarted());
    // The expected lists here end with the matching line, so the five lines include "ready"; the
    // first holds the token endpoint after the eight character "ORXAUTH=" prefix, and the second
    // the lookup endpoint after its own first eight characters.
    const QList<QByteArray> start = ChildProcess::linesUntil(standIn, "ready");
    QCOMPARE(start.size(), 5);
    QVERIFY(start.at(0).startsWith("ORXAUTH=http://127.0.0.1:"));
    const QString tokenUrl = QString::fromUtf8(start.at(0).mid(8));

    // The token request is answered with a login that carries a valid refresh token.
    QVERIFY(
        LocalServer::write("Orxbell", FakeNotifier::deepLinkBase().toUtf8() + "/cloud/request_token", 1000));
    QCOMPARE(ChildProcess::linesUntil(standIn, "notifier"),
             QList<QByteArray>{"notifier sent a refresh token"});
    QTRY_COMPARE(received.size(), 1);
    // The login must have path /cloud/login and a non-empty refresh_token item, and must equal
    // what FakeNotifier::loginMessage builds for that token.
    const QUrl login(QString::fromUtf8(received.first()), QUrl::TolerantMode);
    QCOMPARE(login.path(), QStringLiteral("/cloud/login"));
    const QString refreshToken = QUrlQuery(login).queryItemValue("refresh_token");
    QVERIFY(!refreshToken.isEmpty());
    QCOMPARE(received.first(), FakeNotifier::loginMessage(refreshToken));

    QNetworkAccessManager manager;
    manager.setAutoDeleteReplies(true);
    OAuth2Authentication auth(tokenUrl, QStringLiteral("Orxlink:1"), &manager);
    auth.requestToken(refreshToken);
    QTRY_VERIFY(auth.isAuthenticated());

    // The state report is printed as it came.
    const QByteArray state = R"({"Orxlink":{"isAuth":true,"isConnected":true}})";
    QVERIFY(LocalServer::write("Orxbell",
                               FakeNotifier::deepLinkBase().toUtf8() + "/cloud/state?response=" +
                                   QUrl::toPercentEncoding(QString::fromUtf8(state)),
                               1000));
    QCOMPARE(ChildProcess::linesUntil(standIn, "notifier"), QList<QByteArray>{"notifier state " + state});

    // The endpoints from the lookup, as the cloud manager finds them.
    RestApi rest(QString::fromUtf8(start.at(1).mid(8)), &manager, &auth);
    QVariantMap lookup;
    // The lookup reply gives the GraphQL url and the realtime base; the realtime address gets
    // header and payload query placeholders.
    rest.sendRequest(RestRequest(RestRequestMethod::Get, "/appsync-url", {}, {}, false),
                     [&lookup](int, const QVariantMap& map) { lookup = map; });
    QTRY_VERIFY(!lookup.isEmpty());
    GraphQLApi api(lookup.value("url").toString(),
                   lookup.value("realtime").toString() + QStringLiteral("/?header=%1&payload=%2"), &manager,
                   &auth);

    // Each operation is printed as one line; a text that differs also as a mismatch.
    QString thingId;
    const QVariantMap variables{{"serialnum", "SN1"}, {"ref", "21123642"}, {"ref_name", "Hollex"}};
    api.query({CloudOperations::text("register"), variables}, [&thingId](int, const QVariantMap& reply) {
        thingId = reply.value("data").toMap().value("registerThing").toMap().value("id").toString();
    });
    QCOMPARE(ChildProcess::linesUntil(standIn, "operation"),
             QList<QByteArray>{
                 R"(operation mutation register {"ref":"21123642","ref_name":"Hollex","serialnum":"SN1"})"});
    QTRY_VERIFY(!thingId.isEmpty());
    api.query({CloudOperations::text("register").trimmed() + ' ', variables}, [](int, const QVariantMap&) {});
    QList<QByteArray> lines = ChildProcess::linesUntil(standIn, "mismatch");
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(1).startsWith("mismatch mutation register: text differs at "), lines.at(1).constData());

    QVariantList changes;
    api.subscribe({CloudOperations::text("configurationChange"), {{"cloudid", thingId}}},
                  [&changes](const QVariantMap& payload) { changes << payload; });
    QSignalSpy subscribed(&api, &GraphQLApi::subscribed);
    api.connect();
    QTRY_COMPARE(subscribed.count(), 1);
    QCOMPARE(ChildProcess::linesUntil(standIn, "operation"),
             QList<QByteArray>{"operation subscription configurationChange {\"cloudid\":\"" +
                               thingId.toUtf8() + "\"}"});

    // Commands.
    const QByteArray id = thingId.toUtf8();
    // "list" prints one line per thing and then "end"; the fields come from the registration
    // variables serialnum, ref and ref_name.
    standIn.write("list\n");
    QCOMPARE(ChildProcess::linesUntil(standIn, "end"),
             (QList<QByteArray>{"thing " + id + " org=org-1 sn=SN1 model=21123642 name=Hollex", "end"}));
    // Each name=value pair becomes one request value kept as text, so a.b=1 arrives as "1"; the
    // printed line carries the transaction id as its second word and ends with the number of
    // subscriptions reached.
    standIn.write("change " + id + " settings.network.ip=10.0.0.7 a.b=1\n");
    lines = ChildProcess::linesUntil(standIn, "pushed");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(" to " + id + " (1 subscriptions)"), lines.first().constData());
    QTRY_COMPARE(changes.size(), 1);
    const QVariantMap change =
        changes.first().toMap().value("data").toMap().value("onConfigurationChange").toMap();
    QCOMPARE(change.value("request_status").toString(), QStringLiteral("NEW_REQUEST"));
    QCOMPARE(change.value("transaction_id").toByteArray(), lines.first().split(' ').at(1));
    QCOMPARE(change.value("request_values").toList(),
             (QVariantList{QVariantMap{{"name", "settings.network.ip"}, {"value", "10.0.0.7"}},
                           QVariantMap{{"name", "a.b"}, {"value", "1"}}}));
    // confirm pushes one change whose only request value is messages.confirm with the given
    // number.
    standIn.write("confirm " + id + " 42\n");
    QCOMPARE(ChildProcess::linesUntil(standIn, "pushed").size(), 1);
    QTRY_COMPARE(changes.size(), 2);
    QCOMPARE(changes.last()
                 .toMap()
                 .value("data")
                 .toMap()
                 .value("onConfigurationChange")
                 .toMap()
                 .value("request_values"),
             QVariant(QVariantList{QVariantMap{{"name", "messages.confirm"}, {"value", "42"}}}));
    // Listing one thing prints its line first and includes "config {}" among the lines that
    // follow.
    standIn.write("list " + id + "\n");
    lines = ChildProcess::linesUntil(standIn, "end");
    QVERIFY(lines.contains("config {}"));
    QCOMPARE(lines.first(), "thing " + id + " org=org-1 sn=SN1 model=21123642 name=Hollex");
    // A pair without '=' is refused with one error line.
    standIn.write("change " + id + " novalue\n");
    QVERIFY(ChildProcess::linesUntil(standIn, "error").size() == 1);
    // After the delete the list is empty, and a second delete names the thing that is no longer
    // there.
    standIn.write("delete " + id + "\n");
    QCOMPARE(ChildProcess::linesUntil(standIn, "deleted"),
             QList<QByteArray>{"deleted " + id + " (0 subscriptions)"});
    standIn.write("list\n");
    QCOMPARE(ChildProcess::linesUntil(standIn, "end"), QList<QByteArray>{"end"});
    standIn.write("delete " + id + "\n");
    QCOMPARE(ChildProcess::linesUntil(standIn, "error"), QList<QByteArray>{"error: no thing " + id});

    // The process is killed and reaped before the connector socket stops.
    standIn.kill();
    standIn.waitForFinished();
    connector.stop();
}

// A notifier socket that another process serves is not shared: the stand-in says so and ends.
void TestCloudStandInProgram::notifierNameHeldElsewhereEndsTheProgram()
{
    // The same program path check as in the test above.
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/orxcloudstandin");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));
    LocalServer notifier(QStringLiteral("Orxbell"));
    notifier.start();
    QVERIFY(!notifier.isHeldElsewhere(eventTimeoutMs));

    const ChildResult child = ChildProcess::runProgram(
        program, {"--notifier"}, QProcessEnvironment::systemEnvironment(), eventTimeoutMs);
    QVERIFY2(child.exitCode == 1, (child.out + child.err).constData());
    QVERIFY2(child.err.contains("orxcloudstandin: the local socket \"Orxbell\" is held by another process\n"),
             child.err.constData());
    QVERIFY2(!child.out.contains("ready"), child.out.constData());
}

QTEST_GUILESS_MAIN(TestCloudStandInProgram)
#include "tst_cloudstandinprogram.moc"
