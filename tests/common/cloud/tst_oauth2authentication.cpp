/*
 * Runs OAuth2Authentication against a CloudStandIn on loopback, with a new CloudStandIn, network
 * manager and authentication for each test function. init builds these three and cleanup deletes
 * them after collecting the CloudStandIn's secrets; cleanupTestCase then checks that none of those
 * secrets appeared in the scanned log. Each test starts a refresh-token or authorization-code
 * grant, then checks what the CloudStandIn recorded, the signals caught by QSignalSpy and the
 * tokens held. wireLikeCloudManager turns each expiry into a refresh and copies the refresh token
 * into stored on sign-in, so tests that call it exercise the renewal loop.
 */
#include <QtTest>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "eventwait.h"
#include "cloud/cloudconfig.h"
#include "cloud/oauth2authentication.h"
#include "cloudstandin.h"
#include "secretlogscan.h"

// These enums are used as QTest data columns, and QFETCH needs them registered with the meta-type
// system.
Q_DECLARE_METATYPE(CloudStandIn::Fault)
Q_DECLARE_METATYPE(CloudStandIn::TokenReply)
Q_DECLARE_METATYPE(CloudStandIn::Rotation)

namespace {
// The lines the leak check must have seen to mean anything, each with a function that always
// writes it.
const QList<ScannedLine> scannedLines{{"grantSendsExactForm", "send to cloud"},
                                      {"grantSendsExactForm", "receive from cloud"},
                                      {"refusedRefreshBacksOff", "Auth Error:"}};
} // namespace

// Token grants against the cloud stand-in on loopback.
class TestOAuth2Authentication : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void grantSendsExactForm_data();
    void grantSendsExactForm();
    void nothingSentWithoutClientIdOrToken_data();
    void nothingSentWithoutClientIdOrToken();
    void renewsOncePerLifetime();
    void hugeLifetimeIsClamped();
    void failedGrantIsRetried_data();
    void failedGrantIsRetried();
    void refusedRefreshBacksOff();
    void codeGrantIsNotRetried();
    void signOutBeforeReplyStaysSignedOut_data();
    void signOutBeforeReplyStaysSignedOut();
    void newerGrantWins_data();
    void newerGrantWins();
    void plainUrlIsRefused();
    void codeExchangeReportsItsOwnOutcome_data();
    void codeExchangeReportsItsOwnOutcome();

private:
    // Sign-out is setting both tokens to empty strings; tests rely on this leaving the
    // authentication signed out and stopping renewals and backoff retries.
    void signOut() { auth->setTokens({{"access_token", QString()}, {"refresh_token", QString()}}); }
    // Wires the authentication as the cloud manager does: renews on expiry, stores on sign-in.
    void wireLikeCloudManager();

    // The colon must go out as %3A in the form body, which grantSendsExactForm checks byte for
    // byte.
    const QString clientId = QStringLiteral("Orxlink:1.2.3");
    std::unique_ptr<SecretLogScan> log;
    QStringList secrets;
    CloudStandIn* standIn = nullptr;
    QNetworkAccessManager* manager = nullptr;
    OAuth2Authentication* auth = nullptr;
    // Written only when authenticationStateChanged reports true, so a sign-out does not clear it.
    QString stored; // the refresh token as the cloud manager would store it
};

void TestOAuth2Authentication::initTestCase()
{
    // QSignalSpy can only record signal arguments of registered types, and
    // QNetworkAccessManager::finished carries a QNetworkReply*.
    qRegisterMetaType<QNetworkReply*>();
    log = std::make_unique<SecretLogScan>(scannedLines);
    // If scannedLines named a function this object does not have, its line could never be seen and
    // the leak check would prove nothing, so the run stops here.
    const QStringList unknown = log->unknownFunctions(*this);
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(' ')));
}

void TestOAuth2Authentication::init()
{
    standIn = new CloudStandIn;
    QVERIFY(standIn->start());
    standIn->setClientId(clientId);
    manager = new QNetworkAccessManager;
    // Replies are deleted once finished, so no reply outlives its test function.
    manager->setAutoDeleteReplies(true);
    auth = new OAuth2Authentication(standIn->tokenUrl(), clientId, manager);
    // A short table keeps the backoff steps small enough that refusedRefreshBacksOff sees four of
    // them within its time-outs.
    auth->setBackoffTable({100, 200, 400, 800, 1600});
    stored.clear();
    // Marks where this function's part of the log begins, for log->missed() in cleanup.
    log->startFunction();
}

void TestOAuth2Authentication::cleanup()
{
    // The secrets come from the CloudStandIn, so they must be taken before it is deleted.
    secrets += standIn->secrets();
    // The authentication was built with a pointer to the manager, so it goes first; deleting the
    // manager first would leave it holding a dangling pointer.
    delete auth;
    delete manager;
    delete standIn;
    const QStringList missed = log->missed();
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(", ")));
}

void TestOAuth2Authentication::cleanupTestCase()
{
    // One check over the secrets from every test function, so a token logged in any test fails the
    // run.
    const QStringList leaked = log->leaked(secrets);
    QVERIFY2(leaked.isEmpty(), qPrintable(leaked.join(' ')));
    log.reset();
}

void TestOAuth2Authentication::wireLikeCloudManager()
{
    // The context object is auth, so the connection dies with it; the refresh uses whatever
    // refresh token is held at expiry, which under rotation is the newest.
    connect(auth, &OAuth2Authentication::accessTokenExpired, auth,
            [this]() { auth->requestToken(auth->refreshToken().text()); });
    connect(auth, &OAuth2Authentication::authenticationStateChanged, auth, [this](bool authenticated) {
        // Ignoring false keeps stored untouched by sign-out, which lets
        // signOutBeforeReplyStaysSignedOut prove that no true state ever came.
        if (authenticated)
            stored = auth->refreshToken().text();
    });
}

void TestOAuth2Authentication::grantSendsExactForm_data()
{
    QTest::addColumn<bool>("withCode");
    QTest::newRow("refresh token") << false;
    QTest::newRow("authorization code") << true;
}

void TestOAuth2Authentication::grantSendsExactForm()
{
    QFETCH(bool, withCode);
    // The issued access token then carries this rorg claim, checked at the end through
    // accessToken().claim.
    standIn->setRorg(QStringLiteral("org-7"));
    QSignalSpy states(auth, &OAuth2Authentication::authenticationStateChanged);
    // qOverload<> picks the parameterless requestToken signal; a count of 1 right after the call
    // shows it is emitted synchronously.
    QSignalSpy requested(auth, qOverload<>(&OAuth2Authentication::requestToken));
    QString secret;
    QByteArray expected;
    const QByteArray client = "&client_id=Orxlink%3A1.2.3";
    if (withCode) {
        secret = standIn->issueCode();
        auth->exchangeAuthorizationCode(secret);
        expected = "grant_type=authorization_code&code=" + QUrl::toPercentEncoding(secret) + client;
    } else {
        secret = standIn->issueTokens().second;
        auth->requestToken(secret);
        expected = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(secret) + client;
    }
    // The secret must hold '+', '/' and '=' for the form check to mean anything: an unencoded '+'
    // would be read as a space by a form decoder.
    QVERIFY(secret.contains('+') && secret.contains('/') && secret.contains('='));
    QCOMPARE(requested.count(), 1);
    // Exactly one state change so far, false, sent inside the call before any reply.
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.at(0).at(0).toBool(), false);
    // The second change comes only with the reply.
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, eventTimeoutMs);
    QCOMPARE(states.at(1).at(0).toBool(), true);

    const auto requests = standIn->requests(CloudStandIn::Token);
    QCOMPARE(requests.size(), 1);
    const CloudStandIn::Request& request = requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/login/authorize"));
    QCOMPARE(request.body, expected);
    // Every '+' went out as %2B; none remains raw in the body.
    QVERIFY(request.body.contains("%2B") && !request.body.contains('+'));
    QCOMPARE(request.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.header("x-api-key"), standIn->apiKey().toUtf8());
    // The grant carries only the API key, never an authorization header.
    QVERIFY(!request.hasHeader("authorization"));

    QVERIFY(auth->isAuthenticated());
    QVERIFY(standIn->isAccessTokenValid(auth->accessToken().text()));
    QVERIFY(standIn->isRefreshTokenValid(auth->refreshToken().text()));
    QCOMPARE(auth->accessToken().claim("rorg").toString(), QStringLiteral("org-7"));
    // expiresIn reports the lifetime from the reply, in seconds.
    QCOMPARE(auth->expiresIn(), 3600);
}

void TestOAuth2Authentication::nothingSentWithoutClientIdOrToken_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("withCode");
    // There is no row for a code grant with an empty token.
    QTest::newRow("refresh without client id") << QString() << "R+/=" << false;
    QTest::newRow("refresh with empty token") << clientId << QString() << false;
    QTest::newRow("code without client id") << QString() << "C+/=" << true;
}

void TestOAuth2Authentication::nothingSentWithoutClientIdOrToken()
{
    QFETCH(QString, client);
    QFETCH(QString, token);
    QFETCH(bool, withCode);
    OAuth2Authentication other(standIn->tokenUrl(), client, manager);
    QSignalSpy states(&other, &OAuth2Authentication::authenticationStateChanged);
    QSignalSpy requested(&other, qOverload<>(&OAuth2Authentication::requestToken));
    if (withCode)
        other.exchangeAuthorizationCode(token);
    else
        other.requestToken(token);
    // Gives any queued send time to happen; zero counts afterwards show that nothing was sent and
    // not even a state change was emitted.
    QTest::qWait(100);
    QCOMPARE(states.count(), 0);
    QCOMPARE(requested.count(), 0);
    QCOMPARE(standIn->requestCount(CloudStandIn::Token), 0);
}

void TestOAuth2Authentication::renewsOncePerLifetime()
{
    // A one-second lifetime makes expiry come about every second, and wireLikeCloudManager turns
    // each expiry into a refresh.
    standIn->setTokenLifetime(1);
    // Each grant hands out a new refresh token and refuses the old one, so renewing with a stale
    // token would fail.
    standIn->setRotation(CloudStandIn::Rotation::NewRefuseOld);
    wireLikeCloudManager();
    QSignalSpy expired(auth, &OAuth2Authentication::accessTokenExpired);
    auth->requestToken(standIn->issueTokens().second);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
    // Three token requests: the first grant and two renewals, about two seconds in.
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Token), 3, eventTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);

    // One renewal per lifetime: never two close together, and none late.
    const auto requests = standIn->requests(CloudStandIn::Token);
    for (int i = 1; i < requests.size(); ++i) {
        const qint64 gap = requests.at(i).time - requests.at(i - 1).time;
        // The 900 ms floor rejects renewals bunched together and the ceiling rejects late ones;
        // timerLateMs allows for timer slack on a loaded machine.
        QVERIFY2(gap >= 900 && gap <= 1000 + timerLateMs,
                 qPrintable(QStringLiteral("renewal %1 came %2 ms after the grant before").arg(i).arg(gap)));
    }
    // One expiry signal per renewal: with three requests, two expiries.
    QCOMPARE(expired.count(), requests.size() - 1);
    // With rotation the newest refresh token is held (the older ones are refused by now).
    QVERIFY(standIn->isRefreshTokenValid(auth->refreshToken().text()));
    QCOMPARE(stored, auth->refreshToken().text());

    // After sign-out, a wait of one and a half lifetimes brings no new grant, so the expiry timer
    // was stopped.
    signOut();
    const int count = standIn->requestCount(CloudStandIn::Token);
    QTest::qWait(1500);
    QCOMPARE(standIn->requestCount(CloudStandIn::Token), count);
    QVERIFY(!auth->isAuthenticated());
}

void TestOAuth2Authentication::hugeLifetimeIsClamped()
{
    standIn->setTokenLifetime(3000000); // 3e9 ms does not fit a timer
    QSignalSpy expired(auth, &OAuth2Authentication::accessTokenExpired);
    auth->requestToken(standIn->issueTokens().second);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
    // 2147483 seconds is the largest whole-second lifetime whose milliseconds, 2147483000, still
    // fit a signed 32-bit int (max 2147483647); the requested 3000000 was cut down to it.
    QCOMPARE(auth->expiresIn(), 2147483);
    // An interval that overflowed could make the timer fire early; none fires within 200 ms.
    QTest::qWait(200);
    QCOMPARE(expired.count(), 0);
    QVERIFY(auth->isAuthenticated());
}

void TestOAuth2Authentication::failedGrantIsRetried_data()
{
    QTest::addColumn<CloudStandIn::Fault>("fault");
    QTest::addColumn<CloudStandIn::TokenReply>("reply");
    using F = CloudStandIn::Fault;
    using R = CloudStandIn::TokenReply;
    // Two rows fail in the network (reset, no answer at all) and two fail with a 200 reply that
    // has no usable access token.
    QTest::newRow("connection reset") << F::Reset << R::Normal;
    QTest::newRow("black hole past the time-out") << F::BlackHole << R::Normal;
    QTest::newRow("200 without tokens") << F::None << R::WithoutAccessToken;
    QTest::newRow("200 with an empty body") << F::None << R::EmptyBody;
}

void TestOAuth2Authentication::failedGrantIsRetried()
{
    QFETCH(CloudStandIn::Fault, fault);
    QFETCH(CloudStandIn::TokenReply, reply);
    // The network layer itself may send a request again when the connection was reset before any
    // answer: reset it twice.
    const bool reset = fault == CloudStandIn::Fault::Reset;
    const bool blackHole = fault == CloudStandIn::Fault::BlackHole;
    standIn->setFault(CloudStandIn::Token, fault, reset ? 2 : 1);
    // The odd reply applies to one answer only, so the automatic retry gets a normal one.
    standIn->setTokenReply(reply, 1);
    // Far beyond what an answered grant takes on a loaded machine: only the black hole runs it out,
    // and that fails the grant well before the default time-out could.
    const int failedWithinMs = CloudConfig::transferTimeoutMs / 2;
    // One tenth of failedWithinMs, so even the black hole fails by time-out with a tenfold margin
    // inside the wait below.
    auth->setTransferTimeout(failedWithinMs / 10);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    const QString refresh = standIn->issueTokens().second;
    QElapsedTimer sent;
    sent.start();
    auth->requestToken(refresh);
    // runEventsUntil runs the event loop until the error arrives or the limit passes; only the
    // black hole needs the long limit.
    QVERIFY2(
        runEventsUntil([&errors] { return !errors.isEmpty(); }, blackHole ? failedWithinMs : eventTimeoutMs),
        qPrintable(QStringLiteral("the grant did not fail within %1 ms").arg(sent.elapsed())));
    QCOMPARE(errors.count(), 1);
    QVERIFY(!auth->isAuthenticated());
    // A failed grant keeps the refresh token, which the retry needs.
    QCOMPARE(auth->refreshToken().text(), refresh);
    // The authentication retries by itself: the test never calls requestToken again.
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
    // With two resets a retry can fail once more, so the error count is pinned only for the other
    // rows.
    if (!reset)
        QCOMPARE(errors.count(), 1);
}

void TestOAuth2Authentication::refusedRefreshBacksOff()
{
    const QString refresh = standIn->issueTokens().second;
    // Revoked, so every grant with it is refused and the backoff runs through its table.
    standIn->revokeRefreshToken(refresh);
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    auth->requestToken(refresh);
    // Five requests: the first grant and four retries.
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Token), 5, eventTimeoutMs);
    // Each error answer waits for the next step of the table: 100, 200, 400, 800 ms.
    const auto requests = standIn->requests(CloudStandIn::Token);
    const int steps[] = {100, 200, 400, 800};
    for (int i = 1; i < requests.size(); ++i) {
        const qint64 gap = requests.at(i).time - requests.at(i - 1).time;
        // For example the second gap must lie between 180 and 200 + timerLateMs ms; 20 ms below is
        // allowed for clock granularity.
        QVERIFY2(gap >= steps[i - 1] - 20 && gap <= steps[i - 1] + timerLateMs,
                 qPrintable(QStringLiteral("gap %1: %2 ms").arg(i).arg(gap)));
    }
    // At least four errors; the fifth reply may still be on its way.
    QVERIFY(errors.count() >= 4);
    QVERIFY(!auth->isAuthenticated());

    signOut();
    const int count = standIn->requestCount(CloudStandIn::Token);
    // 1900 ms is past the next step of 1600 ms; no further request shows that sign-out cancelled
    // the pending retry.
    QTest::qWait(1900);
    QCOMPARE(standIn->requestCount(CloudStandIn::Token), count);
}

void TestOAuth2Authentication::codeGrantIsNotRetried()
{
    QSignalSpy errors(auth, &OAuth2Authentication::requestTokenError);
    // A code the CloudStandIn never issued, so the exchange is refused.
    auth->exchangeAuthorizationCode(QStringLiteral("C+/unknown="));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, eventTimeoutMs);
    // 400 ms covers the first backoff steps of 100 and 200 ms, so a retry would have shown up by
    // now.
    QTest::qWait(400);
    QCOMPARE(standIn->requestCount(CloudStandIn::Token), 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY(!auth->isAuthenticated());
}

void TestOAuth2Authentication::signOutBeforeReplyStaysSignedOut_data()
{
    QTest::addColumn<CloudStandIn::Rotation>("rotation");
    QTest::newRow("same token back") << CloudStandIn::Rotation::Same;
    QTest::newRow("new one, old refused") << CloudStandIn::Rotation::NewRefuseOld;
}

void TestOAuth2Authentication::signOutBeforeReplyStaysSignedOut()
{
    QFETCH(CloudStandIn::Rotation, rotation);
    standIn->setRotation(rotation);
    wireLikeCloudManager();
    // Only the first token request is answered, 400 ms late, leaving time to sign out in between.
    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Delay, 1, 400);
    QSignalSpy states(auth, &OAuth2Authentication::authenticationStateChanged);
    QSignalSpy replies(manager, &QNetworkAccessManager::finished);
    auth->requestToken(standIn->issueTokens().second);
    // Sign-out must come after the request reached the CloudStandIn, so that it falls between send
    // and reply.
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Token), 1, eventTimeoutMs);
    signOut();
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 1, eventTimeoutMs); // the late reply has arrived
    QVERIFY(!auth->isAuthenticated());
    QVERIFY(auth->refreshToken().isEmpty());
    QVERIFY(auth->accessToken().isEmpty());
    // Every state change reported false: the late reply never signed the user in.
    for (const auto& state : qAsConst(states))
        QCOMPARE(state.at(0).toBool(), false);
    QVERIFY(stored.isEmpty());

    // Signing in again works.
    auth->exchangeAuthorizationCode(standIn->issueCode());
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
}

void TestOAuth2Authentication::newerGrantWins_data()
{
    QTest::addColumn<CloudStandIn::Rotation>("rotation");
    QTest::newRow("same token back") << CloudStandIn::Rotation::Same;
    QTest::newRow("new one, old kept") << CloudStandIn::Rotation::NewKeepOld;
    QTest::newRow("new one, old refused") << CloudStandIn::Rotation::NewRefuseOld;
}

void TestOAuth2Authentication::newerGrantWins()
{
    QFETCH(CloudStandIn::Rotation, rotation);
    standIn->setRotation(rotation);
    wireLikeCloudManager();
    const QString refresh = standIn->issueTokens().second;
    // Only the first grant is delayed, so the second one is answered before it.
    standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Delay, 1, 400);
    QSignalSpy replies(manager, &QNetworkAccessManager::finished);
    auth->requestToken(refresh);
    QTRY_COMPARE_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Token), 1, eventTimeoutMs);
    auth->requestToken(refresh); // answered at once, before the first
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
    // The tokens from the second grant, which the late first reply must not replace.
    const QString access = auth->accessToken().text();
    const QString held = auth->refreshToken().text();
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 2, eventTimeoutMs); // the first grant's late reply has arrived
    QCOMPARE(auth->accessToken().text(), access);
    QCOMPARE(auth->refreshToken().text(), held);
    QCOMPARE(stored, held);
    // The held tokens are still accepted by the CloudStandIn, whatever the rotation row.
    QVERIFY(standIn->isAccessTokenValid(access));
    QVERIFY(standIn->isRefreshTokenValid(held));

    // The session goes on: the held refresh token still renews.
    auth->requestToken(held);
    QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
}

void TestOAuth2Authentication::plainUrlIsRefused()
{
    // A plain http token URL, refused before anything is sent.
    OAuth2Authentication other(QStringLiteral("http://auth.orvex.invalid/login/authorize"), clientId,
                               manager);
    QSignalSpy errors(&other, &OAuth2Authentication::requestTokenError);
    QSignalSpy finished(manager, &QNetworkAccessManager::finished);
    other.requestToken(QStringLiteral("R+/="));
    // The error is emitted inside requestToken itself.
    QCOMPARE(errors.count(), 1);
    QTest::qWait(100);
    // The manager finished no reply, so no request went out.
    QCOMPARE(finished.count(), 0);
    QVERIFY(log->contains("refusing to send a token request to"));
}

void TestOAuth2Authentication::codeExchangeReportsItsOwnOutcome_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("signedIn");
    // Only the accepted code signs in; each other row fails in a different place: at the
    // CloudStandIn, in the reply, by a later sign-out or grant, or before sending.
    QTest::newRow("accepted code") << "accepted" << true;
    QTest::newRow("unknown code") << "unknown" << false;
    QTest::newRow("used code") << "used" << false;
    QTest::newRow("reply without access token") << "no access token" << false;
    QTest::newRow("signed out before the reply") << "sign out" << false;
    QTest::newRow("refresh grant started meanwhile") << "newer grant" << false;
    QTest::newRow("no client id") << "no client id" << false;
    QTest::newRow("token url refused") << "refused url" << false;
}

// The outcome belongs to this exchange alone: a failed probe or an older grant says nothing of it.
void TestOAuth2Authentication::codeExchangeReportsItsOwnOutcome()
{
    QFETCH(QString, what);
    QFETCH(bool, signedIn);
    // Two extra authentications for the rows that must fail before anything is sent; both share
    // the manager.
    OAuth2Authentication noClient(standIn->tokenUrl(), QString(), manager);
    OAuth2Authentication plain(QStringLiteral("http://auth.orvex.invalid/login/authorize"), clientId,
                               manager);
    OAuth2Authentication* target = what == "no client id" ? &noClient : what == "refused url" ? &plain : auth;
    QString code = what == "unknown" ? QStringLiteral("C+/unknown=") : standIn->issueCode();
    // The code is used once first, so the exchange under test repeats an already spent code.
    if (what == "used") {
        auth->exchangeAuthorizationCode(code);
        QTRY_VERIFY_WITH_TIMEOUT(auth->isAuthenticated(), eventTimeoutMs);
    }
    if (what == "no access token")
        standIn->setTokenReply(CloudStandIn::TokenReply::WithoutAccessToken, 1);
    // The code exchange is answered 400 ms late, leaving time to sign out or start a refresh
    // before its reply.
    if (what == "sign out" || what == "newer grant")
        standIn->setFault(CloudStandIn::Token, CloudStandIn::Fault::Delay, 1, 400);

    QList<bool> outcomes;
    QSignalSpy replies(manager, &QNetworkAccessManager::finished);
    // The callback records each outcome, so a second call would show up in outcomes.
    target->exchangeAuthorizationCode(code, [&outcomes](bool ok) { outcomes.append(ok); });
    QCOMPARE(outcomes.size(), 0); // never inside the call
    if (what == "sign out" || what == "newer grant") {
        // Waits until the exchange reached the CloudStandIn before interfering.
        QTRY_VERIFY_WITH_TIMEOUT(standIn->requestCount(CloudStandIn::Token) >= 1, eventTimeoutMs);
        if (what == "sign out")
            signOut();
        else
            auth->requestToken(standIn->issueTokens().second);
    }
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, eventTimeoutMs);
    QCOMPARE(outcomes.first(), signedIn);
    if (what != "newer grant") // that one signs in by itself
        QCOMPARE(target->isAuthenticated(), signedIn);
    // Waits for the late replies (the exchange and, for the newer grant, the refresh) so that a
    // callback from them would be caught; the other rows just wait 100 ms.
    if (what == "sign out" || what == "newer grant")
        QTRY_COMPARE_WITH_TIMEOUT(replies.count(), what == "newer grant" ? 2 : 1,
                                  eventTimeoutMs); // the late reply has arrived
    else
        QTest::qWait(100);
    // The callback ran exactly once, even after every reply arrived.
    QCOMPARE(outcomes.size(), 1);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestOAuth2Authentication)
#include "tst_oauth2authentication.moc"
