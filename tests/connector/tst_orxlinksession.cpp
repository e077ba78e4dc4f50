#include <QtTest>

#include "cloud/jsonwebtoken.h"
#include "cloudstandin.h"
#include "fakenotifier.h"
#include "helpers/systemhelper.h"
#include "legacycloudmanager.h"
#include "localsocket/localserver.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "signedincloud.h"
#include "treefixtures.h"

namespace {
// Bound of the waits on chains through the cloud stand-in, the store and the local sockets: they
// end with the event, so it is long enough for a stalled machine.
constexpr int eventTimeout = 60000;

// The state the notifier got last; empty before the first.
QString lastState(const QSignalSpy& states)
{
    return states.isEmpty() ? QString() : states.last().first().toString();
}
} // namespace

// The main object's cloud session as the notifier sees it: logins, state reports and token
// requests over the local sockets, against the cloud stand-in.
class TestOrxlinkSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginWithTheHeldToken_data();
    void loginWithTheHeldToken();
    void refusedRefreshAsksTheNotifierOnce();

private:
    int grants() const;

    std::unique_ptr<SignedInCloud> cloud;
    std::unique_ptr<LocalServer> server;
    OrxlinkPrivate* d = nullptr;
};

void TestOrxlinkSession::initTestCase()
{
    SystemHelper::initConfigurationPath();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void TestOrxlinkSession::init()
{
    cloud = std::make_unique<SignedInCloud>();
    QVERIFY(cloud->start());
    d = new OrxlinkPrivate(nullptr);
    d->cloudManager =
        new LegacyCloudManager(d, QStringLiteral("Orxlink:0.0.0.2320"), cloud->storage(), 600000);
    d->connectNotifierEvents();
    server = std::make_unique<LocalServer>(QStringLiteral("Orxlink"));
    connect(server.get(), &LocalServer::received, d,
            [this](const QByteArray& data, uint uid) { d->handleLocalSocketData(data, uid); });
    server->start();
    QVERIFY(!server->isHeldElsewhere(eventTimeout));
}

void TestOrxlinkSession::cleanup()
{
    server.reset();
    delete d;
    d = nullptr;
    cloud.reset();
}

int TestOrxlinkSession::grants() const
{
    int count = 0;
    for (const auto& request : cloud->standIn()->requests(CloudStandIn::Token))
        count += request.method == "POST";
    return count;
}

void TestOrxlinkSession::loginWithTheHeldToken_data()
{
    QTest::addColumn<bool>("sameToken");
    QTest::newRow("the held token") << true;
    QTest::newRow("another token") << false;
}

void TestOrxlinkSession::loginWithTheHeldToken()
{
    QFETCH(bool, sameToken);
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    // Connected: the grant and the socket of the start are in the stand-in's record.
    const int grantsBefore = grants();
    const int socketsBefore = cloud->standIn()->requestCount(CloudStandIn::Realtime);

    const QString token =
        sameToken ? d->cloudManager->refreshToken().text() : cloud->standIn()->issueTokens().second;
    LogCapture log("orxlink");
    QVERIFY(LocalServer::write(QStringLiteral("Orxlink"), FakeNotifier::loginMessage(token), eventTimeout));
    if (!sameToken) {
        QTRY_COMPARE_WITH_TIMEOUT(grants(), grantsBefore + 1, eventTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(cloud->standIn()->requestCount(CloudStandIn::Realtime), socketsBefore + 1,
                                  eventTimeout);
        QVERIFY(SignedInCloud::waitConnected(d->cloudManager, true, eventTimeout));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        log.messages().contains(QStringLiteral("login with the refresh token already held, nothing to do")),
        eventTimeout);
    // Nothing later either.
    QTest::qWait(1000);
    QCOMPARE(grants(), grantsBefore);
    QCOMPARE(cloud->standIn()->requestCount(CloudStandIn::Realtime), socketsBefore);
    QVERIFY(d->cloudManager->isConnected());
}

void TestOrxlinkSession::refusedRefreshAsksTheNotifierOnce()
{
    FakeNotifier notifier(cloud->standIn());
    QVERIFY(notifier.start());
    QSignalSpy tokens(&notifier, &FakeNotifier::tokenSent);
    QSignalSpy states(&notifier, &FakeNotifier::stateReported);
    QVERIFY(SignedInCloud::startAndConnect(d->cloudManager, eventTimeout));
    // The token asked for at start signs in again with the notifier's token.
    QTRY_COMPARE_WITH_TIMEOUT(tokens.count(), 1, eventTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(d->cloudManager->isConnected() && cloud->standIn()->isRefreshTokenValid(
                                                                   d->cloudManager->refreshToken().text()),
                             eventTimeout);
    QTest::qWait(300);

    // Expired at the cloud, and no refresh is granted any more.
    cloud->standIn()->expireAccessTokens();
    cloud->standIn()->setRefuseGrants(true);
    const int grantsBefore = grants();
    d->cloudManager->getConfig(QStringLiteral("thing-1"));
    QTRY_COMPARE_WITH_TIMEOUT(tokens.count(), 2, eventTimeout);
    QVERIFY(tokens.last().first().toBool());
    // Every later refusal (the retries, the notifier's token) asks no more.
    QTRY_VERIFY_WITH_TIMEOUT(grants() >= grantsBefore + 4, eventTimeout);
    QCOMPARE(tokens.count(), 2);
    QVERIFY(!d->cloudManager->isAuth());
    // The report crosses the notifier's socket thread.
    QTRY_COMPARE_WITH_TIMEOUT(lastState(states),
                              QStringLiteral(R"({"Orxlink":{"isAuth":false,"isConnected":false}})"),
                              eventTimeout);

    // Granted again: connected, and a later loss asks again.
    cloud->standIn()->setRefuseGrants(false);
    QVERIFY(SignedInCloud::waitConnected(d->cloudManager, true, eventTimeout));
    QTRY_COMPARE_WITH_TIMEOUT(
        lastState(states), QStringLiteral(R"({"Orxlink":{"isAuth":true,"isConnected":true}})"), eventTimeout);
    cloud->standIn()->expireAccessTokens();
    cloud->standIn()->setRefuseGrants(true);
    d->cloudManager->getConfig(QStringLiteral("thing-1"));
    QTRY_COMPARE_WITH_TIMEOUT(tokens.count(), 3, eventTimeout);
}

QTEST_GUILESS_MAIN(TestOrxlinkSession)
#include "tst_orxlinksession.moc"
