/*
 * Drives CloudManager against a CloudStandIn on loopback, whose token, REST, GraphQL and realtime
 * URLs reach the manager through environment variables, using a fresh UnqliteStorage for each
 * test. init starts both and sets `now`, the value the manager's clock returns; newManager builds
 * a RecordingManager with a short back-off table, a 100 ms probe delay and that clock, and it logs
 * hooks and signals in the order they come. Tests read and write the store through its callbacks,
 * count token POSTs as grants and time requests from standIn's log. cleanup collects every secret
 * standIn handed out, and cleanupTestCase checks all of them against the whole log once.
 */
#include <QtTest>

#include <sys/stat.h>

#include <QFile>

#include "cloud/cloudconfig.h"
#include "cloud/cloudmanager.h"
#include "cloud/cloudmanager_p.h"
#include "cloud/websocketmanager.h"
#include "cloudstandin.h"
#include "eventwait.h"
#include "helpers/systemhelper.h"
#include "secretlogscan.h"
#include "storage/unqlitestorage.h"

namespace {
// Reconnection delays in ms set on every manager; tests read entries such as backoff.at(1) as the
// expected interval, and the last entry repeats once the table runs out, as the row expecting 400
// twice shows.
const QVector<int> backoff{100, 200, 300, 400};
// Bound of a wait for the store or a connection: it ends with the event, so it is long enough
// for a stalled machine.
constexpr int answerTimeout = 60000;

// Records the hooks and the signals in the order they come.
class RecordingManager : public CloudManager
{
public:
    using CloudManager::CloudManager;
    QStringList events;
    // Exposes the private part so tests can read probeDelay and connectedOrg and call query
    // directly.
    CloudManagerPrivate* priv() const { return d_ptr; }
    void connected() override { events.append(QStringLiteral("hook connected")); }
    void disconnected() override { events.append(QStringLiteral("hook disconnected")); }
};
} // namespace

// The cloud manager against the cloud stand-in on loopback, with a real key-value store.
class TestCloudManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void probesUntilTheCloudAnswers();
    void failedLookupIsRetried_data();
    void failedLookupIsRetried();
    void storedTokenConnects();
    void organisationOnConnection_data();
    void organisationOnConnection();
    void secondLossSchedulesNoSecondAttempt();
    void backoffFollowsTable_data();
    void backoffFollowsTable();
    void expiringTokenIsRenewedAndRotated();
    void queryWhileDisconnectedNeverCallsBack();
    void signOutClearsStoredToken();
    void grantBeforeLookupConnectsAtOnce();
    void codeExchangeReportsInContext_data();
    void codeExchangeReportsInContext();
    void refusedAccessTokenRefreshesOnce_data();
    void refusedAccessTokenRefreshesOnce();
    void expiryCheckedBeforeQuery();
    void signOutBeforeTheCloudIsReached_data();
    void signOutBeforeTheCloudIsReached();

private:
    // Returns an unparented manager; tests keep it in `manager` so cleanup deletes it.
    RecordingManager* newManager();
    QVariant readStored(const QString& key);
    void writeStored(const QString& key, const QVariant& value);
    // Stores a refresh token issued by standIn, so start has a token to send to the token
    // endpoint.
    void storeRefreshToken() { writeStored("refresh_token", standIn->issueTokens().second.toUtf8()); }
    // Waits for the realtime connection.
    bool waitConnected(RecordingManager* m);
    // When the refresh and code grants so far came.
    QList<qint64> grantTimes() const;
    int grants() const { return grantTimes().size(); }

    std::unique_ptr<SecretLogScan> log;
    // Every secret standIn issued across all tests, checked against the log at the end.
    QStringList secrets;
    CloudStandIn* standIn = nullptr;
    UnqliteStorage* storage = nullptr;
    RecordingManager* manager = nullptr;
    // Tests advance this to make the manager see time pass, such as a machine that slept, without
    // waiting.
    qint64 now = 0;
    // Gives each test its own store: cloud1, cloud2 and so on.
    int storeNumber = 0;
};

void TestCloudManager::initTestCase()
{
    SystemHelper::initConfigurationPath();
    log = std::make_unique<SecretLogScan>();
}

void TestCloudManager::init()
{
    standIn = new CloudStandIn;
    QVERIFY(standIn->start());
    // Points the manager at standIn's endpoints; the reset setting is unset so that only
    // backoffFollowsTable sets it.
    qputenv("ORXAUTH", standIn->tokenUrl().toUtf8());
    qputenv("ORXREST", standIn->restUrl().toUtf8());
    qputenv("ORXGRAPHQL", standIn->lookupUrl().toUtf8());
    qunsetenv("ORXRECONNECTIONINTERVALRESETTIMER");
    storage = new UnqliteStorage(QStringLiteral("cloud%1").arg(++storeNumber));
    // The spy is made before start so the signal cannot be missed.
    QSignalSpy started(storage, &StorageProvider::initialized);
    storage->start();
    QVERIFY(started.wait(answerTimeout));
    now = QDateTime::currentMSecsSinceEpoch();
}

void TestCloudManager::cleanup()
{
    // The manager goes first since it uses the store and standIn; standIn's secrets are taken
    // before it is deleted.
    delete manager;
    manager = nullptr;
    secrets += standIn->secrets();
    delete storage;
    delete standIn;
}

void TestCloudManager::cleanupTestCase()
{
    const QStringList leaked = log->leaked(secrets);
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(' ')));
    log.reset();
}

RecordingManager* TestCloudManager::newManager()
{
    auto* m = new RecordingManager(nullptr, QStringLiteral("Orxlink:1"), storage);
    m->setBackoffTable(backoff);
    m->setProbeDelay(100);
    m->setClock([this]() { return now; });
    // The manager is the context, so these lambdas go with it.
    connect(m, &CloudManager::connectionChanged, m,
            [m](bool state) { m->events.append(QStringLiteral("connectionChanged %1").arg(state)); });
    connect(m, &CloudManager::establishedConnection, m,
            [m](bool changed) { m->events.append(QStringLiteral("establishedConnection %1").arg(changed)); });
    return m;
}

QVariant TestCloudManager::readStored(const QString& key)
{
    QObject context; // an answer after the wait goes with it
    QVariant result;
    bool done = false;
    storage->read(
        key, &context,
        [&](const QVariant& value) {
            result = value;
            done = true;
        },
        [&](const int&) { done = true; });
    if (!QTest::qWaitFor([&]() { return done; }, answerTimeout))
        return QStringLiteral("no answer");
    return result;
}

void TestCloudManager::writeStored(const QString& key, const QVariant& value)
{
    // Only a failed write calls back; the read behind it sees the value.
    QObject context;
    int failure = 0;
    storage->write(key, value, &context, [&](const int& code) { failure = code; });
    QCOMPARE(readStored(key).toByteArray(), value.toByteArray());
    QCOMPARE(failure, 0);
}

bool TestCloudManager::waitConnected(RecordingManager* m)
{
    return QTest::qWaitFor([m]() { return m->isConnected(); }, answerTimeout);
}

QList<qint64> TestCloudManager::grantTimes() const
{
    QList<qint64> times;
    // Only POSTs count as grants; other methods on the token endpoint are ignored.
    for (const auto& request : standIn->requests(CloudStandIn::Token)) {
        if (request.method == "POST")
            times.append(request.time);
    }
    return times;
}

void TestCloudManager::probesUntilTheCloudAnswers()
{
    // Every token probe is refused until the fault is lifted below.
    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Refuse);
    // A throwaway manager without storage, built only to read the default probe delay.
    const int defaultDelay = RecordingManager(nullptr, QString(), nullptr).priv()->probeDelay;
    manager = newManager();
    QSignalSpy errors(manager, &CloudManager::authorizationError);
    QSignalSpy initialized(manager, &CloudManager::initalized);
    QSignalSpy authorizing(manager, &CloudManager::authorizing);
    QElapsedTimer started;
    started.start();
    manager->start();
    // Three refused probes with two 100 ms delays between them.
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 3, answerTimeout);
    // Two probe delays of 100 ms, well within half the default one.
    QVERIFY2(started.elapsed() < defaultDelay / 2,
             qPrintable(QStringLiteral("three probes took %1 ms").arg(started.elapsed())));
    QCOMPARE(initialized.count(), 0);
    QCOMPARE(authorizing.count(), 0);
    // No REST lookup is made while the token endpoint refuses.
    QCOMPARE(standIn->requestCount(CloudStandIn::Rest), 0);
    QVERIFY(!manager->isAuth());

    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::None);
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout);
    const int errorsBefore = errors.count();
    QTest::qWait(300);
    QCOMPARE(initialized.count(), 1);
    // A probe already sent before the fault was lifted may still report one more error.
    QVERIFY(errors.count() <= errorsBefore + 1); // at most a probe that was already on its way
    const auto lookups = standIn->requests(CloudStandIn::Rest);
    QCOMPARE(lookups.size(), 1);
    QCOMPARE(lookups.first().method, QByteArray("GET"));
    QCOMPARE(lookups.first().path, CloudStandIn::lookupPath().toUtf8());
    QCOMPARE(lookups.first().header("x-api-key"), standIn->apiKey().toUtf8());
    // The store holds no refresh token, so no grant is asked for.
    QCOMPARE(grants(), 0); // nothing stored
}

void TestCloudManager::failedLookupIsRetried_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("server error") << "500";
    QTest::newRow("without realtime") << "no realtime";
    QTest::newRow("plain url to another host") << "plain";
}

void TestCloudManager::failedLookupIsRetried()
{
    QFETCH(QString, failure);
    storeRefreshToken();
    if (failure == "500")
        standIn->setLookup(CloudStandIn::Lookup::ServerError);
    else if (failure == "no realtime")
        standIn->setLookup(CloudStandIn::Lookup::WithoutRealtime);
    else
        standIn->setLookupUrls("http://cloud.example.invalid/graphql", "ws://cloud.example.invalid/realtime");
    manager = newManager();
    QSignalSpy errors(manager, &CloudManager::authorizationError);
    QSignalSpy initialized(manager, &CloudManager::initalized);
    // After the second error standIn answers normally, so the third lookup succeeds: three REST
    // requests, two errors, two initialized signals.
    connect(manager, &CloudManager::authorizationError, this, [this, &errors]() {
        if (errors.count() == 2) {
            standIn->setLookup(CloudStandIn::Lookup::Normal);
            standIn->setLookupUrls(QString(), QString());
        }
    });
    manager->start();
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout); // the first attempt, failed
    QVERIFY(!manager->isConnected());
    QVERIFY(waitConnected(manager));
    QCOMPARE(standIn->requestCount(CloudStandIn::Rest), 3);
    // Retried along the table set (100, 200 ms), well before the default's first step.
    const auto lookups = standIn->requests(CloudStandIn::Rest);
    for (int i = 1; i < lookups.size(); ++i) {
        const qint64 gap = lookups.at(i).time - lookups.at(i - 1).time;
        // Each retry must come well within half the default table's first step, showing the set
        // table is in use.
        QVERIFY2(gap < CloudConfig::backoffTable().first() / 2,
                 qPrintable(QStringLiteral("lookup %1 came %2 ms after the one before").arg(i).arg(gap)));
    }
    QCOMPARE(errors.count(), 2);
    QCOMPARE(initialized.count(), 2); // and the one that succeeded
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);
}

void TestCloudManager::storedTokenConnects()
{
    storeRefreshToken();
    manager = newManager();
    QSignalSpy authorizing(manager, &CloudManager::authorizing);
    manager->start();
    QVERIFY(waitConnected(manager));
    // The connection signal comes before establishedConnection, and the hook comes last.
    QCOMPARE(manager->events,
             QStringList({"connectionChanged 1", "establishedConnection 0", "hook connected"}));
    QCOMPARE(authorizing.count(), 1);
    QCOMPARE(grants(), 1);
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);
    QVERIFY(manager->isAuth());
    // The stored token is the one the manager holds after the grant.
    QCOMPARE(readStored("refresh_token").toByteArray(), manager->refreshToken().text().toUtf8());

    const QString file = SystemHelper::configurationPath() + "/" + storage->name() + ".db";
    QVERIFY2(QFile::exists(file), qPrintable(file));
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
    // Masking with 07777 drops the file-type bits; 0600 leaves read and write to the owner only.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
}

void TestCloudManager::organisationOnConnection_data()
{
    QTest::addColumn<QString>("stored"); // null: nothing stored
    QTest::addColumn<QString>("rorg");   // empty: a token without an organisation
    QTest::addColumn<bool>("orgChanged");
    // The org counts as changed only when a non-empty stored org differs from the token's, which
    // includes a token without one; nothing stored or an empty stored value counts as unchanged.
    QTest::newRow("nothing stored") << QString() << "org-a" << false;
    QTest::newRow("stored empty") << ""
                                  << "org-a" << false;
    QTest::newRow("equal") << "org-a"
                           << "org-a" << false;
    QTest::newRow("different") << "org-a"
                               << "org-b" << true;
    QTest::newRow("token without rorg") << "org-a"
                                        << "" << true;
}

void TestCloudManager::organisationOnConnection()
{
    QFETCH(QString, stored);
    QFETCH(QString, rorg);
    QFETCH(bool, orgChanged);
    if (!stored.isNull())
        writeStored("connected_org", stored);
    standIn->setRorg(rorg);
    storeRefreshToken();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    // value(1) is the second event, the establishedConnection line; it yields an empty string when
    // fewer events came.
    QCOMPARE(manager->events.value(1), QStringLiteral("establishedConnection %1").arg(orgChanged));
    QCOMPARE(manager->priv()->connectedOrg, rorg);
    // The store catches up with the token's org, even when that org is empty.
    QTRY_COMPARE_WITH_TIMEOUT(readStored("connected_org").toString(), rorg, answerTimeout);
}

void TestCloudManager::secondLossSchedulesNoSecondAttempt()
{
    storeRefreshToken();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    const int grantsBefore = grants();
    // The realtime socket manager is found as a child of the manager.
    auto* sockets = manager->findChild<WebSocketManager*>();
    QVERIFY(sockets);

    // Two hours forward on the manager's clock puts the token past its expiry without any wait.
    now += 2 * 3600 * 1000; // the machine slept past the token's expiry
    standIn->closeRealtime(1000);
    QTRY_VERIFY_WITH_TIMEOUT(!manager->isConnected(), answerTimeout);
    // A second loss signal on top of the real one must not advance the back-off again: 200, not
    // 300.
    emit sockets->disconnected();
    QCOMPARE(manager->reconnectInterval(), backoff.at(1)); // counted once

    QVERIFY(waitConnected(manager));
    // Waits past the next two steps, long enough for any second reconnection attempt to appear.
    QTest::qWait(backoff.at(1) + backoff.at(2));
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 2);
    QCOMPARE(grants(), grantsBefore + 1);
    // The refresh grant came before the new socket.
    const auto requests = standIn->requests();
    int lastGrant = -1;
    int lastSocket = -1;
    for (int i = 0; i < requests.size(); ++i) {
        if (requests.at(i).endpoint == CloudStandIn::Token && requests.at(i).method == "POST")
            lastGrant = i;
        if (requests.at(i).endpoint == CloudStandIn::Realtime)
            lastSocket = i;
    }
    // The last refresh grant must come before the last realtime socket, so the socket used a fresh
    // token.
    QVERIFY(lastGrant >= 0 && lastGrant < lastSocket);
}

void TestCloudManager::backoffFollowsTable_data()
{
    QTest::addColumn<QByteArray>("resetSetting");
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<QVector<int>>("delays");
    // With a 100000 ms reset and no hold the delays climb through the table and stay at 400; a 200
    // ms reset with a 400 ms hold sends each loss back to 100; a non-number reset also gives 100
    // each time.
    QTest::newRow("losses in a row") << QByteArray("100000") << 0 << QVector<int>{100, 200, 300, 400, 400};
    QTest::newRow("connection lasted the reset interval")
        << QByteArray("200") << 400 << QVector<int>{100, 100, 100};
    QTest::newRow("non-number reset interval") << QByteArray("soon") << 0 << QVector<int>{100, 100, 100};
}

void TestCloudManager::backoffFollowsTable()
{
    QFETCH(QByteArray, resetSetting);
    QFETCH(int, holdMs);
    QFETCH(QVector<int>, delays);
    qputenv("ORXRECONNECTIONINTERVALRESETTIMER", resetSetting);
    storeRefreshToken();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    qint64 lost = 0;
    QObject context; // goes before lost does
    // Notes when the manager reports the loss, the point the delay is measured from.
    connect(manager, &CloudManager::connectionChanged, &context, [&lost](bool connected) {
        if (!connected)
            lost = QDateTime::currentMSecsSinceEpoch();
    });
    for (int i = 0; i < delays.size(); ++i) {
        QTest::qWait(holdMs);
        // The interval for the next loss must be set before the socket is closed.
        QTRY_COMPARE_WITH_TIMEOUT(manager->reconnectInterval(), delays.at(i), answerTimeout);
        const int sockets = standIn->requestCount(CloudStandIn::Realtime);
        const qint64 closed = QDateTime::currentMSecsSinceEpoch();
        standIn->closeRealtime(1000);
        QTRY_VERIFY_WITH_TIMEOUT(!manager->isConnected(), answerTimeout);
        QVERIFY(waitConnected(manager));
        QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), sockets + 1);
        // The new socket opens the delay after the loss, not sooner and not much later.
        const qint64 opened = standIn->requests(CloudStandIn::Realtime).last().time;
        // The lower bound allows 10% early against the close, so 200 means at least 180 ms; the
        // upper bound is the delay plus timerLateMs after the reported loss.
        QVERIFY2(opened - closed >= delays.at(i) * 9 / 10 && opened - lost <= delays.at(i) + timerLateMs,
                 qPrintable(QStringLiteral("opened %1 ms after the close, %2 ms after the loss")
                                .arg(opened - closed)
                                .arg(opened - lost)));
    }
}

void TestCloudManager::expiringTokenIsRenewedAndRotated()
{
    // One-second tokens, and each renewal issues a new refresh token and refuses the old one.
    standIn->setTokenLifetime(1);
    standIn->setRotation(CloudStandIn::Rotation::NewRefuseOld);
    storeRefreshToken();
    const QByteArray first = readStored("refresh_token").toByteArray();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    // At least two realtime sockets, with the manager connected again afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Realtime) >= 2 && manager->isConnected(),
                             answerTimeout);
    QVERIFY(grants() >= 2);
    // Let the renewals settle: with rotation only the newest refresh token is valid.
    standIn->setTokenLifetime(3600);
    const int renewals = grants();
    // A renewal after the longer lifetime was set, holding the only valid refresh token.
    QTRY_VERIFY_WITH_TIMEOUT(grants() > renewals && manager->isConnected() &&
                                 standIn->isRefreshTokenValid(manager->refreshToken().text()),
                             answerTimeout);
    // Each 1 s token was renewed when it ran out, not much later.
    const QList<qint64> times = grantTimes();
    for (int i = 1; i < times.size(); ++i) {
        const qint64 gap = times.at(i) - times.at(i - 1);
        // Each renewal must come within 1000 ms plus timerLateMs of the grant before it.
        QVERIFY2(gap <= 1000 + timerLateMs,
                 qPrintable(QStringLiteral("renewal %1 came %2 ms after the grant before").arg(i).arg(gap)));
    }
    const QByteArray newest = manager->refreshToken().text().toUtf8();
    QVERIFY(newest != first);
    QTRY_COMPARE_WITH_TIMEOUT(readStored("refresh_token").toByteArray(), newest, answerTimeout);

    delete manager;
    // A new manager starts from the newest stored token: one grant, and the token it holds is
    // valid.
    manager = newManager();
    const int grantsBefore = grants();
    manager->start();
    QVERIFY(waitConnected(manager));
    QCOMPARE(grants(), grantsBefore + 1);
    QVERIFY(standIn->isRefreshTokenValid(manager->refreshToken().text()));
}

void TestCloudManager::queryWhileDisconnectedNeverCallsBack()
{
    standIn->setGraphqlAnswer("query", 200, R"({"data":{"x":1}})");
    int calls = 0;
    auto callback = [&calls](int, const QVariantMap&) {
        ++calls;
    };
    manager = newManager();
    QSignalSpy initialized(manager, &CloudManager::initalized);
    // A query before start, and another after initialization but without tokens; neither may be
    // sent or called back.
    manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}}, callback);
    manager->start();
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout);
    manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}}, callback);
    QTest::qWait(300);
    QCOMPARE(calls, 0);
    QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), 0);

    const auto tokens = standIn->issueTokens();
    // Handing over tokens directly, as a login does, is enough to connect.
    manager->setTokens(
        {{"access_token", tokens.first}, {"refresh_token", tokens.second}, {"expires_in", 3600}});
    QVERIFY(waitConnected(manager));
    manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}}, callback);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, answerTimeout);
}

void TestCloudManager::signOutClearsStoredToken()
{
    storeRefreshToken();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    QSignalSpy state(manager, &CloudManager::authenticationStateChanged);
    manager->signOut();
    // The state change is signalled within signOut itself, so the count is 1 right after the call.
    QCOMPARE(state.count(), 1);
    QCOMPARE(state.first().first().toBool(), false);
    QVERIFY(!manager->isAuth());
    QTRY_VERIFY_WITH_TIMEOUT(!manager->isConnected(), answerTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(readStored("refresh_token").toByteArray(), QByteArray(), answerTimeout);
    // No reconnection without tokens.
    QTest::qWait(backoff.at(0) + backoff.at(1) + 200);
    QCOMPARE(standIn->requestCount(CloudStandIn::Realtime), 1);

    delete manager;
    manager = newManager();
    QSignalSpy initialized(manager, &CloudManager::initalized);
    const int grantsBefore = grants();
    manager->start();
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout);
    QTest::qWait(300);
    // After sign-out a new manager finds no token and asks for no grant.
    QCOMPARE(grants(), grantsBefore);
    QVERIFY(!manager->isAuth());
}

void TestCloudManager::grantBeforeLookupConnectsAtOnce()
{
    // The lookup is held until the grant is in.
    standIn->setFault(CloudStandIn::Rest, CloudStandIn::Fault::BlackHole, 1);
    storeRefreshToken();
    manager = newManager();
    QSignalSpy state(manager, &CloudManager::authenticationStateChanged);
    QSignalSpy initialized(manager, &CloudManager::initalized);
    manager->start();
    // The grant completes while the single lookup is held and unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(manager->isAuth() && standIn->requestCount(CloudStandIn::Rest) == 1,
                             answerTimeout);
    QCOMPARE(initialized.count(), 0);
    // Releasing the one held lookup must lead straight to a connection, with no second grant.
    QCOMPARE(standIn->releaseHeld(), 1);
    QVERIFY(waitConnected(manager));
    QCOMPARE(grants(), 1);
}

void TestCloudManager::codeExchangeReportsInContext_data()
{
    QTest::addColumn<bool>("cloudAnswers");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed in") << true << true;
    QTest::newRow("token endpoint not reached yet") << false << false;
}

void TestCloudManager::codeExchangeReportsInContext()
{
    QFETCH(bool, cloudAnswers);
    QFETCH(bool, signedIn);
    // With the token endpoint refused, the exchange must not be sent, even after the fault is
    // lifted below.
    if (!cloudAnswers)
        standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Refuse);
    manager = newManager();
    QSignalSpy initialized(manager, &CloudManager::initalized);
    manager->start();
    if (cloudAnswers)
        QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout);
    const int grantsBefore = grants();
    // The endpoint answers again: an exchange sent anyway would be granted and counted.
    if (!cloudAnswers)
        standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::None);
    QObject context;
    QList<bool> outcomes;
    manager->exchangeAuthorizationCode(standIn->issueCode(), &context,
                                       [&outcomes](bool ok) { outcomes.append(ok); });
    // The outcome is never reported from within the call itself.
    QCOMPARE(outcomes.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(outcomes, QList<bool>{signedIn}, answerTimeout);
    QCOMPARE(manager->isAuth(), signedIn);
    // A grant is counted only when the cloud had answered before the exchange.
    QCOMPARE(grants(), grantsBefore + (cloudAnswers ? 1 : 0));
}

void TestCloudManager::refusedAccessTokenRefreshesOnce_data()
{
    QTest::addColumn<bool>("refuseRefresh");
    QTest::newRow("refresh granted") << false;
    QTest::newRow("refresh refused") << true;
}

void TestCloudManager::refusedAccessTokenRefreshesOnce()
{
    QFETCH(bool, refuseRefresh);
    standIn->setGraphqlAnswer("query", 200, R"({"data":{"x":1}})");
    storeRefreshToken();
    manager = newManager();
    // One-second steps, so the retry after a refused refresh is easy to tell from the 300 ms wait
    // below.
    manager->setBackoffTable({1000, 1000});
    manager->start();
    QVERIFY(waitConnected(manager));
    QSignalSpy refused(manager, &CloudManager::refreshRefused);
    const int grantsBefore = grants();

    // Expired at the cloud while the timer still counts: every call in flight gets a 401.
    standIn->expireAccessTokens();
    standIn->setRefuseGrants(refuseRefresh);
    QList<int> statuses;
    // Three queries in flight all get 401, yet only one refresh follows.
    for (int i = 0; i < 3; ++i)
        manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}},
                               [&statuses](int status, const QVariantMap&) { statuses.append(status); });
    QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), 3, answerTimeout);
    QCOMPARE(statuses, QList<int>({401, 401, 401}));
    QTRY_COMPARE_WITH_TIMEOUT(grants(), grantsBefore + 1, answerTimeout);
    if (refuseRefresh) {
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, answerTimeout);
        QVERIFY(!manager->isAuth());
        // No second refresh follows the other two 401s (well within the 1 s back-off).
        QTest::qWait(300);
        QCOMPARE(grants(), grantsBefore + 1);
        QCOMPARE(refused.count(), 1);
        // The refused grant is retried after the table's first step, not much later.
        QTRY_COMPARE_WITH_TIMEOUT(grants(), grantsBefore + 2, answerTimeout);
        const QList<qint64> times = grantTimes();
        const qint64 gap = times.last() - times.at(times.size() - 2);
        // The retry must fall between 900 ms and 1000 ms plus timerLateMs after the refused grant.
        QVERIFY2(gap >= 900 && gap <= 1000 + timerLateMs,
                 qPrintable(QStringLiteral("retried after %1 ms").arg(gap)));
        return;
    }
    QVERIFY(waitConnected(manager));
    QVERIFY(manager->isAuth());
    int status = 0;
    manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}},
                           [&status](int answer, const QVariantMap&) { status = answer; });
    QTRY_COMPARE_WITH_TIMEOUT(status, 200, answerTimeout);
    QCOMPARE(grants(), grantsBefore + 1);
    QCOMPARE(refused.count(), 0);
}

void TestCloudManager::expiryCheckedBeforeQuery()
{
    standIn->setGraphqlAnswer("query", 200, R"({"data":{"x":1}})");
    storeRefreshToken();
    manager = newManager();
    manager->start();
    QVERIFY(waitConnected(manager));
    const int grantsBefore = grants();
    const int queriesBefore = standIn->requestCount(CloudStandIn::GraphQL);

    // The socket stays open, so only the expiry check can trigger the refresh.
    now += 2 * 3600 * 1000; // the machine slept past the token's expiry, the socket stayed up
    int status = 0;
    manager->priv()->query(GraphQLQuery{QStringLiteral("query { x }"), {}},
                           [&status](int answer, const QVariantMap&) { status = answer; });
    QTRY_COMPARE_WITH_TIMEOUT(grants(), grantsBefore + 1, answerTimeout);
    // The query is answered 401 without being sent: the GraphQL count stays the same.
    QTRY_COMPARE_WITH_TIMEOUT(status, 401, answerTimeout); // not sent with the stale token
    QCOMPARE(standIn->requestCount(CloudStandIn::GraphQL), queriesBefore);
    QVERIFY(waitConnected(manager));
}

void TestCloudManager::signOutBeforeTheCloudIsReached_data()
{
    QTest::addColumn<bool>("loginAfter");
    QTest::newRow("sign-out") << false;
    QTest::newRow("sign-out, then login") << true;
}

void TestCloudManager::signOutBeforeTheCloudIsReached()
{
    QFETCH(bool, loginAfter);
    storeRefreshToken();
    // The stored token cannot be granted, so the sign-out comes before any grant.
    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Refuse);
    manager = newManager();
    QSignalSpy errors(manager, &CloudManager::authorizationError);
    QSignalSpy initialized(manager, &CloudManager::initalized);
    manager->start();
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 1, answerTimeout);
    manager->signOut();
    // Sign-out clears the stored token even though the cloud was never reached.
    QTRY_COMPARE_WITH_TIMEOUT(readStored("refresh_token").toByteArray(), QByteArray(), answerTimeout);
    const QString login = standIn->issueTokens().second;
    if (loginAfter)
        manager->requestToken(login);

    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::None);
    QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, answerTimeout);
    if (loginAfter) {
        QVERIFY(waitConnected(manager));
        QCOMPARE(grants(), 1);
        // The second form field of the last token request carries the token passed to
        // requestToken.
        QCOMPARE(standIn->requests(CloudStandIn::Token).last().form().value(1).second, login);
        return;
    }
    QTest::qWait(500);
    // After sign-out the refused token endpoint coming back leads to no grant.
    QCOMPARE(grants(), 0);
    QVERIFY(!manager->isAuth());
}

QTEST_GUILESS_MAIN(TestCloudManager)
#include "tst_cloudmanager.moc"
