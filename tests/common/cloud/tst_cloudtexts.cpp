/*
 * Checks the cloud code's pure functions with table-driven Qt tests: how JsonWebToken reads a
 * claim from a token's payload and compares with text, how LogRedaction masks secret fields in
 * form bodies, JSON bodies and maps, and how CloudConfig::retryDelay doubles and caps a delay.
 * Each *_data slot builds rows, and the matching slot fetches one row per run and compares a
 * single call's result with the expected value. No state is shared between slots.
 */
#include <QtTest>

#include "cloud/cloudconfig.h"
#include "cloud/jsonwebtoken.h"
#include "helpers/logredaction.h"

// Pure texts and values of the cloud connection: token claims, the log forms of bodies, retry
// delays.
class TestCloudTexts : public QObject
{
    Q_OBJECT
private slots:
    void claims_data();
    void claims();
    void tokenComparison();
    void formBody_data();
    void formBody();
    void jsonBody_data();
    void jsonBody();
    void jsonMap();
    void retryDelay_data();
    void retryDelay();
};

namespace {
// {"rorg":"~~>>??","n":0}: its base64url form holds "-" and "_" and needs one "=" of padding.
const QString payloadWithDashAndUnderscore = QStringLiteral("eyJyb3JnIjoifn4-Pj8_IiwibiI6MH0");
// The first part of every token built below; only the payload and what surrounds it vary between
// rows.
const QString header = QStringLiteral("eyJhbGciOiJSUzI1NiJ9");
} // namespace

void TestCloudTexts::claims_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QVariant>("rorg");
    const QString payload = payloadWithDashAndUnderscore;
    // The signature part holds '+', '/' and '=' from the standard alphabet, yet the claim is still
    // read: only the payload is held to base64url.
    QTest::newRow("base64url without padding") << header + '.' + payload + ".c2ln+/=" << QVariant("~~>>??");
    // The one '=' of padding the payload needs may be present as well as absent.
    QTest::newRow("with padding") << header + '.' + payload + "=.sig" << QVariant("~~>>??");
    QTest::newRow("empty signature") << header + '.' + payload + '.' << QVariant("~~>>??");
    // A token needs exactly three parts: two or four give no claim, and for these the payload
    // itself is expected to be empty.
    QTest::newRow("two parts") << header + '.' + payload << QVariant();
    QTest::newRow("four parts") << header + '.' + payload + ".sig.more" << QVariant();
    // The same payload bytes in the standard alphabet, with '+' and '/', give no claim, so the
    // payload is decoded as base64url only.
    QTest::newRow("standard alphabet")
        << header + '.' + QString(payload).replace('-', '+').replace('_', '/') + ".s" << QVariant();
    QTest::newRow("not base64") << header + ".e30*.sig" << QVariant();
    // A JSON array that decodes cleanly still gives no claim: the payload must be an object.
    QTest::newRow("payload an array") << header + '.' + QByteArray("[1,2]").toBase64() + ".sig" << QVariant();
    QTest::newRow("payload not JSON") << header + ".bm90IGpzb24.sig" << QVariant();
    QTest::newRow("no claim rorg") << header + ".e30.sig" << QVariant();
    // An empty token gives an invalid QVariant rather than failing.
    QTest::newRow("empty") << QString() << QVariant();
}

void TestCloudTexts::claims()
{
    QFETCH(QString, token);
    QFETCH(QVariant, rorg);
    const JsonWebToken jwt(token);
    // The first compare also checks the variant's type and validity; the second pins down the
    // text, which is empty for every row without the claim.
    QCOMPARE(jwt.claim("rorg"), rorg);
    QCOMPARE(jwt.claim("rorg").toString(), rorg.toString());
    // Only tokens without exactly three parts must have an empty payload; three-part rows with an
    // unusable payload are not checked on this point.
    if (!rorg.isValid() && token.count('.') != 2)
        QVERIFY(jwt.payload().isEmpty());
}

void TestCloudTexts::tokenComparison()
{
    // Comparison is on the exact text: the same token without its '=' is unequal.
    const JsonWebToken token(QStringLiteral("a+b/c="));
    QVERIFY(token == QStringLiteral("a+b/c="));
    QVERIFY(token != QStringLiteral("a+b/c"));
    QVERIFY(token == JsonWebToken(QStringLiteral("a+b/c=")));
    QVERIFY(JsonWebToken().isEmpty());
}

void TestCloudTexts::formBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    // Only values of secret fields become '***'; names, other fields, their order and their
    // percent-encoding stay as sent.
    QTest::newRow("refresh grant")
        << QByteArray("grant_type=refresh_token&refresh_token=R%2B%2Fx%3D&client_id=Orxlink%3A1")
        << "grant_type=refresh_token&refresh_token=***&client_id=Orxlink%3A1";
    QTest::newRow("code grant") << QByteArray("grant_type=authorization_code&code=C%2B%2F&client_id=c")
                                << "grant_type=authorization_code&code=***&client_id=c";
    QTest::newRow("tokens and id token") << QByteArray("access_token=a.b.c&id_token=x&expires_in=3600")
                                         << "access_token=***&id_token=***&expires_in=3600";
    // Names match regardless of case, and 'authorization' is one of the secret names.
    QTest::newRow("name in any case") << QByteArray("Refresh_Token=x&AUTHORIZATION=y&Code=z")
                                      << "Refresh_Token=***&AUTHORIZATION=***&Code=***";
    // The name is percent-decoded before it is matched, so an encoded underscore still counts as
    // 'refresh_token'.
    QTest::newRow("encoded name") << QByteArray("refresh%5Ftoken=secret") << "refresh%5Ftoken=***";
    // Any name that contains 'password', in any case, is masked, not only an exact match.
    QTest::newRow("password names") << QByteArray("wifiPassword=p1&PASSWORD=p2&user=me")
                                    << "wifiPassword=***&PASSWORD=***&user=me";
    // Other names must match whole: 'codes' and 'token_type' are near misses that stay.
    QTest::newRow("similar names kept")
        << QByteArray("codes=1&token_type=Bearer") << "codes=1&token_type=Bearer";
    // A field without '=' has no value to mask and is kept as is, even under a secret name.
    QTest::newRow("field without value") << QByteArray("code&x=1") << "code&x=1";
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestCloudTexts::formBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(LogRedaction::formBody(body), expected);
}

void TestCloudTexts::jsonBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");
    // The output is JSON written out again, compactly: keys come out sorted (see the item row) and
    // kept numbers stay numbers.
    QTest::newRow("token reply")
        << QByteArray(
               R"({"access_token":"a.b.c","expires_in":3600,"refresh_token":"R+/=","token_type":"Bearer"})")
        << R"({"access_token":"***","expires_in":3600,"refresh_token":"***","token_type":"Bearer"})";
    // A secret key whose value is an object is replaced whole by '***' at any depth, whatever the
    // case of the key.
    QTest::newRow("nested and any case")
        << QByteArray(R"({"payload":{"extensions":{"authorization":{"Authorization":"tok","host":"h"}}}})")
        << R"({"payload":{"extensions":{"authorization":"***"}}})";
    // Arrays are walked too. Unlike in form bodies, 'code' is kept in JSON, while 'id_token' is
    // masked.
    QTest::newRow("array of objects") << QByteArray(R"([{"code":"c1"},{"id_token":"i","n":1}])")
                                      << R"([{"code":"c1"},{"id_token":"***","n":1}])";
    // A 'code' inside nested messages is kept like any other JSON 'code'.
    QTest::newRow("alarm codes kept")
        << QByteArray(R"({"variables":{"messages":[{"code":"0x1234","level":"Error","msg":"hot"}]}})")
        << R"({"variables":{"messages":[{"code":"0x1234","level":"Error","msg":"hot"}]}})";
    QTest::newRow("password key") << QByteArray(R"({"wifi":{"WifiPassword":"p","ssid":"s"}})")
                                  << R"({"wifi":{"WifiPassword":"***","ssid":"s"}})";
    // In an object whose 'name' contains 'password', every other member is masked, the 'meta'
    // object included; objects with other names are left alone.
    QTest::newRow("item named password")
        << QByteArray(
               R"({"items":[{"name":"network.wifiPassword","value":"p","meta":{"x":"y"}},{"name":"ssid","value":"s"}]})")
        << R"({"items":[{"meta":"***","name":"network.wifiPassword","value":"***"},{"name":"ssid","value":"s"}]})";
    // An 'error' value is kept.
    QTest::newRow("error object kept")
        << QByteArray(R"({"error":"invalid_grant"})") << R"({"error":"invalid_grant"})";
    // A body not printed as JSON, such as one with a repeated key, is logged only as its size: 20
    // bytes here, and 16 for the form body below.
    QTest::newRow("repeated key") << QByteArray(R"({"e":{"d":0},"e":""})") << "(20 bytes)";
    QTest::newRow("not JSON") << QByteArray("access_token=abc") << "(16 bytes)";
    QTest::newRow("empty") << QByteArray() << "(0 bytes)";
}

void TestCloudTexts::jsonBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(LogRedaction::jsonBody(body), expected);
}

void TestCloudTexts::jsonMap()
{
    // A QVariantMap is masked like a parsed body: the nested 'Authorization' is replaced with its
    // parent object, keys come out sorted, and the 'data' string stays a string.
    const QVariantMap map{
        {"type", "start"},
        {"payload",
         QVariantMap{{"data", "{}"},
                     {"extensions", QVariantMap{{"authorization", QVariantMap{{"Authorization", "tok"}}}}}}}};
    const QString text = LogRedaction::jsonMap(map);
    QVERIFY(!text.contains("tok"));
    QCOMPARE(text, R"({"payload":{"data":"{}","extensions":{"authorization":"***"}},"type":"start"})");
}

void TestCloudTexts::retryDelay_data()
{
    QTest::addColumn<int>("firstMs");
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<QVector<int>>("delays"); // after 0, 1, 2, ... failures
    // The expected first delay of 5000 ms doubles after each failure; 5000 × 2^6 = 320000 passes
    // the 300000 cap, so from six failures on the cap is returned.
    QTest::newRow("5 s doubling to 5 min")
        << CloudConfig::retryFirstMs << CloudConfig::retryMaxMs
        << QVector<int>{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
    QTest::newRow("short, for tests") << 50 << 400 << QVector<int>{50, 100, 200, 400, 400};
    // A zero first delay stays zero however often it doubles.
    QTest::newRow("no delay") << 0 << 400 << QVector<int>{0, 0, 0};
}

void TestCloudTexts::retryDelay()
{
    QFETCH(int, firstMs);
    QFETCH(int, maxMs);
    QFETCH(QVector<int>, delays);
    for (int failures = 0; failures < delays.size(); ++failures)
        QCOMPARE(CloudConfig::retryDelay(failures, firstMs, maxMs), delays.at(failures));
    // Even INT_MAX failures must not overflow the doubling: the result is the row's last entry,
    // the cap or zero.
    QCOMPARE(CloudConfig::retryDelay(INT_MAX, firstMs, maxMs), delays.last());
}

QTEST_GUILESS_MAIN(TestCloudTexts)
#include "tst_cloudtexts.moc"
