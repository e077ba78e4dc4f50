#include <memory>

#include <QtTest>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "cloudstandin.h"
#include "fakeconnector.h"
#include "helpers/systemhelper.h"
#include "notifiercloudmanager.h"
#include "notifiercloudmanager_p.h"
#include "notifiersystemtrayicon.h"
#include "orxbell_p.h"
#include "secretlogscan.h"
#include "signedincloud.h"
#include "systemtray.h"

// The notifier's message reading, its state folding and its cloud manager against the stand-in.
namespace {
using Kind = OrxbellPrivate::Message::Kind;
// Prefix that the message rows put in front of their paths, as in base + "/cloud/signin".
const QByteArray base("orx://orvex.local");

// Percent-encodes a JSON report so it can ride in a response query value, turning "{" into "%7B"
// and '"' into "%22".
QByteArray percent(const QByteArray& text)
{
    return text.toPercentEncoding();
}

// Turns each report map back into compact JSON so rows can compare against the literal report
// text. QJsonObject orders keys alphabetically, and the literals already list "isAuth" before
// "isConnected", so the texts match byte for byte.
QStringList reportTexts(const QList<QVariantMap>& reports)
{
    QStringList texts;
    for (const QVariantMap& report : reports)
        texts << QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(report)).toJson(QJsonDocument::Compact));
    return texts;
}
} // namespace

// Each slot with a _data twin runs once per row that the twin adds.
class TestOrxbell : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readMessage_data();
    void readMessage();
    void senders_data();
    void senders();
    void reports_data();
    void reports();
    void loginMessageRoundTrip_data();
    void loginMessageRoundTrip();
    void thingEvents_data();
    void thingEvents();
    void pingTimerStartedOnce();
    void statusAgainstStandIn();
};

// Forces the tray icon's availability check to answer true, whatever the session offers.
void TestOrxbell::initTestCase()
{
    SystemHelper::initConfigurationPath();
    NotifierSystemTrayIcon::setAvailabilityCheck([] { return true; });
}

// The rows fix how strict reading is. The shutdown word must match exactly, with no newline, NUL
// or other case. A "/cloud/state" path may sit inside a longer path. Reports that are not JSON
// objects are dropped while the kind stays State.
void TestOrxbell::readMessage_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("reports");

    const QByteArray connected = R"({"Orxlink":{"isAuth":true,"isConnected":true}})";
    const QByteArray disconnected = R"({"Orxlink":{"isAuth":true,"isConnected":false}})";
    QTest::newRow("shutdown") << QByteArray("NOTIFIER_SHUTDOWN") << int(Kind::Shutdown) << QStringList();
    QTest::newRow("shutdown with a newline")
        << QByteArray("NOTIFIER_SHUTDOWN\n") << int(Kind::None) << QStringList();
    QTest::newRow("shutdown and a NUL")
        << QByteArray("NOTIFIER_SHUTDOWN\0x", 19) << int(Kind::None) << QStringList();
    QTest::newRow("shutdown in lower case")
        << QByteArray("notifier_shutdown") << int(Kind::None) << QStringList();
    QTest::newRow("sign-in") << base + "/cloud/signin" << int(Kind::SignIn) << QStringList();
    QTest::newRow("token request") << base + "/cloud/request_token" << int(Kind::RequestToken)
                                   << QStringList();
    QTest::newRow("state with text around") << base + "/x/cloud/state/y?response=" + percent(connected)
                                            << int(Kind::State) << QStringList{QString::fromUtf8(connected)};
    // Several response values are all kept, in the order they appear in the query.
    QTest::newRow("two responses in order")
        << base + "/cloud/state?response=" + percent(disconnected) + "&response=" + percent(connected)
        << int(Kind::State) << QStringList{QString::fromUtf8(disconnected), QString::fromUtf8(connected)};
    QTest::newRow("state without a query") << base + "/cloud/state" << int(Kind::State) << QStringList();
    QTest::newRow("response not JSON")
        << base + "/cloud/state?response=%7Bno" << int(Kind::State) << QStringList();
    QTest::newRow("response an array")
        << base + "/cloud/state?response=%5B1%5D" << int(Kind::State) << QStringList();
    QTest::newRow("state in capitals")
        << base + "/CLOUD/STATE?response=" + percent(connected) << int(Kind::None) << QStringList();
    QTest::newRow("other path") << base + "/cloud/login?refresh_token=x" << int(Kind::None) << QStringList();
    // Bytes that are not valid UTF-8 and cannot form a URL must still read as None.
    QTest::newRow("not a URL") << QByteArray("\xff\xfe :// %") << int(Kind::None) << QStringList();
}

void TestOrxbell::readMessage()
{
    QFETCH(QByteArray, message);
    QFETCH(int, kind);
    QFETCH(QStringList, reports);
    const OrxbellPrivate::Message read = OrxbellPrivate::readMessage(message);
    QCOMPARE(int(read.kind), kind);
    QCOMPARE(reportTexts(read.reports), reports);
}

// The own user is 1000, the same uid that senders() passes to acceptsSender. Root and that user
// are accepted for shutdown, state and token requests. Any other uid, including uint(-1), is
// refused. Sign-in is accepted from another user.
void TestOrxbell::senders_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<uint>("sender");
    QTest::addColumn<bool>("accepted");
    const uint own = 1000;
    for (const auto& [name, kind] : {std::pair{"shutdown", Kind::Shutdown}, std::pair{"state", Kind::State},
                                     std::pair{"token request", Kind::RequestToken}}) {
        QTest::addRow("%s from root", name) << int(kind) << 0u << true;
        QTest::addRow("%s from the own user", name) << int(kind) << own << true;
        QTest::addRow("%s from another user", name) << int(kind) << 65534u << false;
        QTest::addRow("%s from an unknown user", name) << int(kind) << uint(-1) << false;
    }
    QTest::newRow("sign-in from another user") << int(Kind::SignIn) << 65534u << true;
}

void TestOrxbell::senders()
{
    QFETCH(int, kind);
    QFETCH(uint, sender);
    QFETCH(bool, accepted);
    QCOMPARE(OrxbellPrivate::acceptsSender(Kind(kind), sender, 1000), accepted);
}

// isAuth false gives NotAuthorized whatever isConnected says; otherwise isConnected picks
// Connected or Disconnected. "first key wins": the JSON object and the variant map both order keys
// alphabetically, so "Alpha" is read before "Orxlink" although it is written second. Invalid rows
// expect the outputs untouched.
void TestOrxbell::reports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("state");

    QTest::newRow("connected") << QByteArray(R"({"Orxlink":{"isAuth":true,"isConnected":true}})") << true
                               << "Orxlink" << int(SystemTray::CloudConnected);
    QTest::newRow("disconnected") << QByteArray(R"({"Orxlink":{"isAuth":true,"isConnected":false}})") << true
                                  << "Orxlink" << int(SystemTray::CloudDisconnected);
    QTest::newRow("not signed in but connected")
        << QByteArray(R"({"Orxlink":{"isAuth":false,"isConnected":true}})") << true << "Orxlink"
        << int(SystemTray::NotAuthorized);
    QTest::newRow("first key wins")
        << QByteArray(
               R"({"Orxlink":{"isAuth":true,"isConnected":true},"Alpha":{"isAuth":false,"isConnected":false}})")
        << true << "Alpha" << int(SystemTray::NotAuthorized);
    QTest::newRow("without isConnected") << QByteArray(R"({"Orxlink":{"isAuth":false}})") << false << "" << 0;
    QTest::newRow("inner value not an object") << QByteArray(R"({"Orxlink":true})") << false << "" << 0;
    QTest::newRow("empty") << QByteArray("{}") << false << "" << 0;
}

void TestOrxbell::reports()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QFETCH(int, state);
    QString readName;
    // Starts at 0 so that an untouched output matches the invalid rows' 0.
    SystemTray::State readState = SystemTray::State(0);
    QCOMPARE(OrxbellPrivate::readReport(QJsonDocument::fromJson(report).object().toVariantMap(), &readName,
                                        &readState),
             valid);
    QCOMPARE(readName, name);
    QCOMPARE(int(readState), state);
}

// The token goes into the query as it is: '+', '/' and '=' stay unencoded, and an empty token
// leaves "refresh_token=" with nothing after it.
void TestOrxbell::loginMessageRoundTrip_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("plus, slash and equals")
        << "R+/x9+a/b==" << base + "/cloud/login?refresh_token=R+/x9+a/b==";
    QTest::newRow("dots and dashes") << "eyJh.b-c_d.e" << base + "/cloud/login?refresh_token=eyJh.b-c_d.e";
    QTest::newRow("no token") << "" << base + "/cloud/login?refresh_token=";
}

void TestOrxbell::loginMessageRoundTrip()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, message);
    QCOMPARE(OrxbellPrivate::loginMessage(token), message);
    // The fake connector must read back the same request kind and the exact token, so the
    // unencoded characters survive parsing.
    const FakeConnector::Request request = FakeConnector::read(message);
    QCOMPARE(request.kind, QStringLiteral("login"));
    QCOMPARE(request.refreshToken, token);
}

// The rows fix the fold. Red beats yellow and green, green beats gray, and unknown words never
// count. An update's word is read without regard to case, and an empty word is ignored. A signal
// is sent only when the folded status changes, so clearing while already "none" sends nothing.
void TestOrxbell::thingEvents_data()
{
    // Steps, separated by ';': "list <id>=<word>,..." (an answered thing list), "failed" (a list
    // answered 500), "update <id>=<word>", "clear". Emitted: the statuses signalled, in order.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QString>("status");

    QTest::newRow("gray and green") << "list a=gray,b=green" << QStringList{"green"} << "green";
    QTest::newRow("red and yellow") << "list a=red,b=yellow" << QStringList{"red"} << "red";
    QTest::newRow("only unknown words") << "list a=purple,b=" << QStringList() << "none";
    QTest::newRow("unknown word never decides") << "list a=purple,b=gray" << QStringList{"gray"} << "gray";
    QTest::newRow("empty id skipped") << "list =red,b=green" << QStringList{"green"} << "green";
    QTest::newRow("update in capitals")
        << "list a=green;update b=RED" << QStringList{"green", "red"} << "red";
    QTest::newRow("update equal to the stored word")
        << "list a=red;update a=red" << QStringList{"red"} << "red";
    QTest::newRow("fold unchanged") << "list a=red,b=green;update b=yellow" << QStringList{"red"} << "red";
    QTest::newRow("update without state") << "list a=green;update a=" << QStringList{"green"} << "green";
    QTest::newRow("failed list") << "failed" << QStringList() << "none";
    QTest::newRow("clear after red") << "list a=red;clear" << QStringList{"red", "none"} << "none";
    QTest::newRow("clear while none") << "clear" << QStringList() << "none";
}

void TestOrxbell::thingEvents()
{
    QFETCH(QString, steps);
    QFETCH(QStringList, emitted);
    QFETCH(QString, status);

    // No storage is passed; the handlers are driven directly through the private object below.
    NotifierCloudManager manager(nullptr, QStringLiteral("Orxbell:test"), nullptr, 540000);
    // The private part is a child QObject of the manager; the QVERIFY stops the row before d is
    // used if it is missing.
    auto* d = manager.findChild<NotifierCloudManagerPrivate*>();
    QVERIFY(d);
    QSignalSpy spy(&manager, &NotifierCloudManager::statusChanged);
    // Builds one thing from "id=word": "a=red" gives id "a" and state "red", "b=" an empty state
    // and "=red" an empty id. section('=', 1) keeps everything after the first '='.
    const auto thingOf = [](const QString& pair) {
        return QVariantMap{{"id", pair.section('=', 0, 0)}, {"state", pair.section('=', 1)}};
    };
    for (const QString& step : steps.split(';')) {
        const QString verb = step.section(' ', 0, 0);
        const QString rest = step.section(' ', 1);
        if (verb == "list") {
            QVariantList things;
            for (const QString& pair : rest.split(','))
                things << thingOf(pair);
            // Status 200 with the things under data.getRootOrg.things, the shape a successful list
            // reply takes here.
            d->handleRootOrgReply(200,
                                  {{"data", QVariantMap{{"getRootOrg", QVariantMap{{"things", things}}}}}});
        } else if (verb == "failed") {
            // Status 500 with an errors list stands for a failed list and must leave the status at
            // "none".
            d->handleRootOrgReply(500, {{"errors", QVariantList{}}});
        } else if (verb == "update") {
            d->handleThingUpdate({{"data", QVariantMap{{"onUpdateThing", thingOf(rest)}}}});
        } else if (verb == "clear") {
            d->clearThings();
        }
    }
    QStringList got;
    // The first argument is the new status; every signal in these rows must carry an empty second
    // argument.
    for (const QList<QVariant>& signal : qAsConst(spy)) {
        got << signal.at(0).toString();
        QCOMPARE(signal.at(1).toString(), QString());
    }
    QCOMPARE(got, emitted);
    QCOMPARE(manager.status(), status);
}

void TestOrxbell::pingTimerStartedOnce()
{
    NotifierCloudManager manager(nullptr, QStringLiteral("Orxbell:test"), nullptr, 60000);
    auto* d = manager.findChild<NotifierCloudManagerPrivate*>();
    QVERIFY(d);
    manager.connected();
    QVERIFY(d->pingTimer.isActive());
    // Waits until remainingTime drops below 59950 ms. If the second connected() restarted the
    // timer, the check after it would see the value back at or above that mark.
    QVERIFY(QTest::qWaitFor([d] { return d->pingTimer.remainingTime() < 59950; }, 10000));
    // A second connect keeps the running timer's phase.
    manager.connected();
    QVERIFY(d->pingTimer.isActive());
    QVERIFY(d->pingTimer.remainingTime() < 59950);
    manager.disconnected();
    QVERIFY(!d->pingTimer.isActive());
}

// The scan is made before debug logging is switched on, so the check at the end can look for any
// secret form that reached the log.
void TestOrxbell::statusAgainstStandIn()
{
    SecretLogScan scan;
    // Debug output is switched on for this test only and switched off again at its end.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    SignedInCloud cloud;
    QVERIFY(cloud.start());
    CloudStandIn* standIn = cloud.standIn();
    // Two things sit in the signed-in organisation and one in "org-2". The words "gray" and
    // "GREEN" should fold to "green", giving the first balloon.
    const QString gray = standIn->addThing(SignedInCloud::org(), "SN1", "M1");
    const QString green = standIn->addThing(SignedInCloud::org(), "SN2", "M1");
    const QString elsewhere = standIn->addThing(QStringLiteral("org-2"), "SN3", "M1");
    standIn->setThingState(gray, "gray");
    standIn->setThingState(green, "GREEN");
    standIn->setThingState(elsewhere, "red");

    NotifierCloudManager manager(nullptr, QStringLiteral("Orxbell:22.6.0.310"), cloud.storage(), 540000);
    SystemTray tray;
    connect(&manager, &NotifierCloudManager::statusChanged, &tray, &SystemTray::updateDisplayedInfo);
    auto* icon = tray.findChild<NotifierSystemTrayIcon*>();
    QSignalSpy balloons(icon, &NotifierSystemTrayIcon::balloonShown);
    QSignalSpy statuses(&manager, &NotifierCloudManager::statusChanged);

    QVERIFY(SignedInCloud::startAndConnect(&manager, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), QStringLiteral("green"), 30000);
    QCOMPARE(balloons.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(cloud.subscriptions("subscription updateThing").size(), 1, 30000);
    // The updateThing subscription must name the signed-in organisation, so updates for "org-2"
    // reach no subscriber.
    QCOMPARE(cloud.subscriptions("subscription updateThing").at(0).variables.value("xlcorg").toString(),
             SignedInCloud::org());

    // A pushed red; a red of another organisation reaches nobody here.
    QCOMPARE(standIn->pushThingUpdate(elsewhere, "red"), 0);
    // pushThingUpdate returns how many subscribers received the push: 0 for the other
    // organisation, 1 here.
    QCOMPARE(standIn->pushThingUpdate(gray, "red"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), QStringLiteral("red"), 30000);
    QCOMPARE(balloons.count(), 2);

    // The websocket drops: "none" without a balloon; back with the same colour: no new balloon.
    // The drop and the reconnection may come within one pass of events: their signals tell.
    const int queries = cloud.operations("query OrgThingsQuery").size();
    // Cleared so that first() is the first status after the drop.
    statuses.clear();
    QSignalSpy connection(&manager, &CloudManager::connectionChanged);
    standIn->closeRealtime(1000);
    QTRY_VERIFY_WITH_TIMEOUT(connection.count() >= 2, 30000);
    QCOMPARE(connection.at(0).at(0).toBool(), false);
    QCOMPARE(connection.at(1).at(0).toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), QStringLiteral("red"), 30000);
    QCOMPARE(cloud.operations("query OrgThingsQuery").size(), queries + 1);
    QVERIFY(!statuses.isEmpty());
    QCOMPARE(statuses.first().at(0).toString(), QStringLiteral("none"));
    QCOMPARE(balloons.count(), 2);
    // Both images are converted to one format so the comparison looks at pixels, not at storage
    // format.
    QCOMPARE(icon->icon().pixmap(36, 34).toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(":/NotifierIconError").convertToFormat(QImage::Format_ARGB32));

    // A different word still shows its balloon, once the new connection subscribed again.
    QTRY_COMPARE_WITH_TIMEOUT(cloud.subscriptions("subscription updateThing").size(), 2, 30000);
    // The stored "red" turns back to gray, so the fold goes to green from the other thing. A
    // changed word shows a balloon even after the reconnection.
    QCOMPARE(standIn->pushThingUpdate(gray, "gray"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(manager.status(), QStringLiteral("green"), 30000);
    QCOMPARE(balloons.count(), 3);

    QVERIFY2(standIn->operationMismatches().isEmpty(), qPrintable(standIn->operationMismatches().join('\n')));
    QVERIFY2(scan.leaked(standIn->secrets()).isEmpty(),
             qPrintable(scan.leaked(standIn->secrets()).join('\n')));
    QLoggingCategory::setFilterRules(QString());
}

QTEST_MAIN(TestOrxbell)
#include "tst_orxbell.moc"
