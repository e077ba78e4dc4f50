/*
 * Drives CloudStandIn through the client's own GraphQLApi and OAuth2Authentication over a
 * QNetworkAccessManager, and checks both the answers the client gets and what CloudStandIn
 * records. init builds a fresh server and client and signs in to org-1 before each test, and
 * cleanup deletes them, so no thing or record carries over between tests. send blocks until the
 * query callback fires, and registerThing wraps the register mutation to return the thing's id.
 * Most tests end by asserting that operationMismatches is empty, the list in which CloudStandIn
 * reports a text or variable that differs from the known operations. The mismatches test checks
 * those reports themselves.
 */
#include <QtTest>

#include <QNetworkAccessManager>

#include "eventwait.h"
#include "cloud/graphqlapi.h"
#include "cloud/oauth2authentication.h"
#include "cloudoperations.h"
#include "cloudstandin.h"

// The stand-in's side of the device sync, as a GraphQL client sees it.
class TestCloudSyncStandIn : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void registerGivesOneThingPerOrganisation();
    void registerTimes_data();
    void registerTimes();
    void configurationAnswers_data();
    void configurationAnswers();
    void newThingConfiguration();
    void segmentWrites();
    void transactionReports();
    void mismatches_data();
    void mismatches();
    void pushesReachTheNamedSubscriptions();

private:
    void signIn(const QString& rorg);
    // Sends the operation and waits for its answer.
    QPair<int, QVariantMap> send(const QString& text, const QVariantMap& variables);
    QString registerThing(const QString& sn, const QString& model);

    // These four objects are created in init and deleted in cleanup in reverse order: api, then
    // auth, then manager, then standIn.
    CloudStandIn* standIn = nullptr;
    QNetworkAccessManager* manager = nullptr;
    OAuth2Authentication* auth = nullptr;
    GraphQLApi* api = nullptr;
};

void TestCloudSyncStandIn::init()
{
    standIn = new CloudStandIn;
    // If start fails, QVERIFY returns from init and the test function does not run.
    QVERIFY(standIn->start());
    manager = new QNetworkAccessManager;
    // The manager frees each reply once it has finished, so nothing here or in the client has to
    // delete replies.
    manager->setAutoDeleteReplies(true);
    auth = new OAuth2Authentication(standIn->tokenUrl(), QStringLiteral("Orxlink:1"), manager);
    // The realtime URL is passed with %1 and %2 placeholders for the header and payload query
    // items, which are left unfilled here.
    api = new GraphQLApi(standIn->graphqlUrl(),
                         standIn->realtimeUrl() + QStringLiteral("/?header=%1&payload=%2"), manager, auth);
    // Every test starts signed in to org-1, and tests that switch organisation call signIn again.
    signIn(QStringLiteral("org-1"));
}

void TestCloudSyncStandIn::cleanup()
{
    delete api;
    delete auth;
    delete manager;
    delete standIn;
}

// The organisation is set first so that the tokens issued next belong to it. The pair is then
// handed to auth, so every later request acts as that organisation.
void TestCloudSyncStandIn::signIn(const QString& rorg)
{
    standIn->setRorg(rorg);
    const auto tokens = standIn->issueTokens();
    auth->setTokens({{"access_token", tokens.first}, {"refresh_token", tokens.second}});
}

QPair<int, QVariantMap> TestCloudSyncStandIn::send(const QString& text, const QVariantMap& variables)
{
    // A status of 0 means no answer yet. The wait below ends on any non-zero status.
    QPair<int, QVariantMap> answer{0, {}};
    api->query({text, variables}, [&answer](int status, const QVariantMap& reply) {
        answer = {status, reply};
    });
    // On a timeout only a warning is logged and {0, empty map} is returned. The callers' status
    // checks then fail instead of the test hanging.
    if (!QTest::qWaitFor([&answer]() { return answer.first != 0; }, eventTimeoutMs))
        qWarning("no answer");
    return answer;
}

QString TestCloudSyncStandIn::registerThing(const QString& sn, const QString& model)
{
    const auto answer =
        send(CloudOperations::text("register"), {{"serialnum", sn}, {"ref", model}, {"ref_name", "Hollex"}});
    // Comes back empty when any step of data.registerThing.id is missing, for example when the
    // answer holds errors instead of data.
    return answer.second.value("data").toMap().value("registerThing").toMap().value("id").toString();
}

void TestCloudSyncStandIn::registerGivesOneThingPerOrganisation()
{
    const QString first = registerThing("SN1", "2110300060");
    QVERIFY(!first.isEmpty());
    // The same serial number and model in the same organisation give the same id. A different
    // model, or the same pair under org-2, gives a new thing.
    QCOMPARE(registerThing("SN1", "2110300060"), first);
    const QString otherModel = registerThing("SN1", "21123642");
    QVERIFY(!otherModel.isEmpty() && otherModel != first);
    signIn(QStringLiteral("org-2"));
    const QString otherOrg = registerThing("SN1", "2110300060");
    QVERIFY(!otherOrg.isEmpty() && otherOrg != first);

    const CloudStandIn::Thing thing = standIn->thing(first);
    QCOMPARE(thing.org, QStringLiteral("org-1"));
    QCOMPARE(thing.serialnum, QStringLiteral("SN1"));
    QCOMPARE(thing.model, QStringLiteral("2110300060"));
    QCOMPARE(thing.name, QStringLiteral("Hollex"));
    // Three things exist, because the repeated registration added none. They are expected in
    // registration order.
    QCOMPARE(standIn->thingIds(), (QStringList{first, otherModel, otherOrg}));
    // addThing with an existing organisation, serial number and model returns the existing id and
    // adds no thing.
    QCOMPARE(standIn->addThing("org-2", "SN1", "2110300060"), otherOrg);
    QVERIFY(standIn->operationMismatches().isEmpty());
}

void TestCloudSyncStandIn::registerTimes_data()
{
    QTest::addColumn<QVariantMap>("times");
    // Values are answered exactly as given, as the "not a number" row shows with a text that is
    // not a number.
    QTest::newRow("two of six") << QVariantMap{{"ts_info_mod", "17"}, {"ts_settings_mod", "1700000000000"}};
    QTest::newRow("none") << QVariantMap();
    QTest::newRow("not a number") << QVariantMap{{"ts_dashboard_mod", "soon"}};
}

void TestCloudSyncStandIn::registerTimes()
{
    QFETCH(QVariantMap, times);
    const QString id = standIn->addThing("org-1", "SN7", "21123642");
    // A new thing answers all six times.
    QCOMPARE(standIn->thing(id).times.size(), 6);
    // Replaces all six times with the row's map, so register answers only the keys given. The
    // "none" row expects no ts_*_mod field at all.
    standIn->setThingTimes(id, times);
    const auto answer = send(CloudOperations::text("register"),
                             {{"serialnum", "SN7"}, {"ref", "21123642"}, {"ref_name", "x"}});
    QCOMPARE(answer.first, 200);
    const QVariantMap result = answer.second.value("data").toMap().value("registerThing").toMap();
    QCOMPARE(result.value("id").toString(), id);
    QVariantMap answered;
    // Only fields named ts_…_mod are collected, which keeps id and any other field out of the
    // comparison.
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        if (it.key().startsWith("ts_") && it.key().endsWith("_mod"))
            answered.insert(it.key(), it.value());
    }
    QCOMPARE(answered, times);
}

void TestCloudSyncStandIn::configurationAnswers_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("config");
    // The other rows feed text that is not JSON and a JSON list. Whatever bytes are set must come
    // back unchanged.
    const QByteArray object = R"({"deviceData":{"children":{}}})";
    QTest::newRow("meta, an object") << "meta"
                                     << "meta" << object;
    QTest::newRow("meta, not JSON") << "meta"
                                    << "meta" << QByteArray("not { json");
    QTest::newRow("getConfig, an object") << "getConfig"
                                          << "getConfig" << object;
    QTest::newRow("getConfig, a list") << "getConfig"
                                       << "getConfig" << QByteArray("[1]");
}

void TestCloudSyncStandIn::configurationAnswers()
{
    QFETCH(QString, operation);
    QFETCH(QString, field);
    QFETCH(QByteArray, config);
    const QString id = registerThing("SN2", "21123642");
    standIn->setThingConfig(id, config);
    QVariantMap variables{{"cloudid", id}};
    // Only meta sends a meta variable, and only meta should store it on the thing, as the check
    // after the answer expects.
    if (operation == "meta")
        variables.insert("meta", R"({"info":{"sn":"SN2"}})");
    const auto answer = send(CloudOperations::text(operation), variables);
    QCOMPARE(answer.first, 200);
    // The config is answered as a text field and compared byte for byte after UTF-8 encoding.
    QCOMPARE(answer.second.value("data").toMap().value(field).toString().toUtf8(), config);
    QCOMPARE(standIn->thing(id).meta,
             operation == "meta" ? QByteArray(R"({"info":{"sn":"SN2"}})") : QByteArray());

    // A thing of another organisation is not found.
    signIn(QStringLiteral("org-2"));
    // The same cloudid under org-2 still gets HTTP 200, with the refusal in the errors member of
    // the body. It is not counted as a mismatch.
    const auto refused = send(CloudOperations::text(operation), variables);
    QCOMPARE(refused.first, 200);
    QVERIFY(refused.second.contains("errors"));
    QVERIFY(standIn->operationMismatches().isEmpty());
}

void TestCloudSyncStandIn::newThingConfiguration()
{
    const QByteArray config = R"({"deviceData":{"config":{"interval":500}}})";
    // Set before registering. The getConfig answer for the new thing must then echo this config
    // unchanged.
    standIn->setNewThingConfig(config);
    const QString id = registerThing("SN9", "21123642");
    const auto answer = send(CloudOperations::text("getConfig"), {{"cloudid", id}});
    QCOMPARE(answer.first, 200);
    QCOMPARE(answer.second.value("data").toMap().value("getConfig").toString().toUtf8(), config);
    standIn->setNewThingConfig("{}");
}

void TestCloudSyncStandIn::segmentWrites()
{
    const QString id = registerThing("SN3", "21123642");
    // One item with a text value and one with a list value. These are the two value kinds a
    // segment write accepts, since the mismatches test shows a number being rejected.
    const QVariantList items{
        QVariantMap{{"name", "settings.network.ip"}, {"value", "10.0.0.2"}, {"tsmodvalue", "5"}},
        QVariantMap{{"name", "settings.list"}, {"value", QVariantList{"a", "b"}}, {"tsmodvalue", "6"}}};
    const QString text = CloudOperations::segment("addSettings", "ValueInput", "parameters");
    // Without setWriteAnswerTime, the answer echoes the ts_mod_latest that was sent, here
    // 1700000000123.
    auto answer = send(text, {{"thingid", id}, {"parameters", items}, {"ts_mod_latest", "1700000000123"}});
    QCOMPARE(answer.first, 200);
    QCOMPARE(
        answer.second.value("data").toMap().value("addSettings").toMap().value("ts_mod_latest").toString(),
        QStringLiteral("1700000000123"));
    const QVariantMap message{{"id", "7"},     {"level", "3"},     {"msg", "hot"}, {"code", "42"},
                              {"ts_add", "1"}, {"ts_conf", ""},    {"ts_rem", ""}, {"confirmable", true},
                              {"ts_mod", "2"}, {"ts_created", "3"}};
    // Fixes the answered time, so the next write answers 99 instead of the sent 1700000000124.
    standIn->setWriteAnswerTime("99");
    answer = send(CloudOperations::segment("addMessages", "ThingMessageInput", "messages"),
                  {{"thingid", id}, {"messages", QVariantList{message}}, {"ts_mod_latest", "1700000000124"}});
    QCOMPARE(
        answer.second.value("data").toMap().value("addMessages").toMap().value("ts_mod_latest").toString(),
        QStringLiteral("99"));

    const CloudStandIn::Thing thing = standIn->thing(id);
    // Each segment is named after its mutation: settings for addSettings and messages for
    // addMessages.
    QCOMPARE(thing.segments.keys(), (QStringList{"messages", "settings"}));
    // Settings items are stored under their name and messages under their id. The list value is
    // kept as a JSON array and confirmable as a boolean.
    QCOMPARE(thing.segments.value("settings").value("settings.list").value("value").toArray(),
             (QJsonArray{"a", "b"}));
    QCOMPARE(thing.segments.value("messages").value("7").value("confirmable").toBool(), true);
    // Each write is recorded in order, with its segment, mutation, ts_mod_latest, items and
    // status.
    const auto writes = standIn->segmentWrites();
    QCOMPARE(writes.size(), 2);
    QCOMPARE(writes.at(0).segment, QStringLiteral("settings"));
    QCOMPARE(writes.at(0).mutation, QStringLiteral("addSettings"));
    QCOMPARE(writes.at(0).tsModLatest, QStringLiteral("1700000000123"));
    QCOMPARE(writes.at(0).items.size(), 2);
    QCOMPARE(writes.at(1).segment, QStringLiteral("messages"));

    // 413 on demand: nothing stored.
    standIn->setPayloadLimit(10);
    answer = send(CloudOperations::segment("addInfo", "ValueInput", "parameters"),
                  {{"thingid", id}, {"parameters", items}, {"ts_mod_latest", "1"}});
    QCOMPARE(answer.first, 413);
    // The refused write is still recorded, with status 413, but no info segment is created.
    QCOMPARE(standIn->segmentWrites().last().status, 413);
    QVERIFY(!standIn->thing(id).segments.contains("info"));
    QVERIFY(standIn->operationMismatches().isEmpty());
}

void TestCloudSyncStandIn::transactionReports()
{
    const QString id = registerThing("SN4", "21123642");
    // Empty texts are accepted for name, value and tsmodvalue.
    const QVariantList values{QVariantMap{{"name", ""}, {"value", ""}, {"tsmodvalue", ""}}};
    const auto answer = send(CloudOperations::text("transactionUpdate"), {{"tsmod", "1700000000000"},
                                                                          {"cloudid", id},
                                                                          {"transactionid", "tx-1"},
                                                                          {"state", "CONFIRM_SUCCESS"},
                                                                          {"request_values", values}});
    QCOMPARE(answer.first, 200);
    // The answer field is configurationChange even though the operation sent is transactionUpdate.
    QCOMPARE(answer.second.value("data")
                 .toMap()
                 .value("configurationChange")
                 .toMap()
                 .value("transaction_id")
                 .toString(),
             QStringLiteral("tx-1"));
    // One report per transactionUpdate. It keeps the variables as sent, with request_values
    // converted to a JSON array.
    const auto reports = standIn->transactionReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).thingId, id);
    QCOMPARE(reports.at(0).transactionId, QStringLiteral("tx-1"));
    QCOMPARE(reports.at(0).state, QStringLiteral("CONFIRM_SUCCESS"));
    QCOMPARE(reports.at(0).tsmod, QStringLiteral("1700000000000"));
    QCOMPARE(reports.at(0).requestValues,
             (QJsonArray{QJsonObject{{"name", ""}, {"value", ""}, {"tsmodvalue", ""}}}));
    QVERIFY(standIn->operationMismatches().isEmpty());
}

void TestCloudSyncStandIn::mismatches_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariantMap>("variables");
    QTest::addColumn<QString>("expected");
    const QVariantMap registerVariables{{"serialnum", "S"}, {"ref", "R"}, {"ref_name", "N"}};
    // Dropping the one blank between $ref and the colon is enough for the text to differ.
    QTest::newRow("a blank lost") << CloudOperations::text("register").replace("$ref : ", "$ref: ")
                                  << registerVariables << "mutation register: text differs";
    // trimmed removes only the single trailing blank that transactionUpdate ends with.
    QTest::newRow("trailing blank lost") << CloudOperations::text("transactionUpdate").trimmed()
                                         << QVariantMap{{"tsmod", "1"},
                                                        {"cloudid", "c"},
                                                        {"transactionid", "t"},
                                                        {"state", "CONFIRM_ERROR"},
                                                        {"request_values", QVariantList()}}
                                         << "mutation transactionUpdate: text differs";
    QVariantMap missing = registerVariables;
    missing.remove("ref_name");
    // Leaving out ref_name is reported as that variable lacking a text.
    QTest::newRow("a variable missing") << CloudOperations::text("register") << missing
                                        << "mutation register: variable ref_name: a text expected";
    QVariantMap extra = registerVariables;
    extra.insert("uuid", "u");
    QTest::newRow("a variable too many")
        << CloudOperations::text("register") << extra << "mutation register: variable uuid is not declared";
    QTest::newRow("a number for a text")
        << CloudOperations::segment("addInfo", "ValueInput", "parameters")
        << QVariantMap{{"thingid", "t"},
                       {"parameters",
                        QVariantList{QVariantMap{{"name", "info.x"}, {"value", 3}, {"tsmodvalue", "1"}}}},
                       {"ts_mod_latest", "1"}}
        << "mutation addInfo: variable parameters: item 0: value must be a text or a list";
    QTest::newRow("confirmable as a text")
        << CloudOperations::segment("addMessages", "ThingMessageInput", "messages")
        << QVariantMap{{"thingid", "t"},
                       {"messages", QVariantList{QVariantMap{{"id", "1"},
                                                             {"level", "3"},
                                                             {"msg", ""},
                                                             {"code", ""},
                                                             {"ts_add", ""},
                                                             {"ts_conf", ""},
                                                             {"ts_rem", ""},
                                                             {"confirmable", "true"},
                                                             {"ts_mod", ""},
                                                             {"ts_created", ""}}}},
                       {"ts_mod_latest", "1"}}
        << "mutation addMessages: variable messages: item 0: confirmable of the wrong type";
    QTest::newRow("meta not JSON") << CloudOperations::text("meta")
                                   << QVariantMap{{"cloudid", "c"}, {"meta", "{"}}
                                   << "mutation meta: variable meta: not JSON";
    QTest::newRow("unknown operation") << QStringLiteral("mutation registerThing { x }") << QVariantMap()
                                       << "mutation registerThing: unknown operation";
    // The null transactionid draws no report of its own, since the row expects exactly one
    // mismatch and it names state.
    QTest::newRow("unknown state") << CloudOperations::text("transactionUpdate")
                                   << QVariantMap{{"tsmod", "1"},
                                                  {"cloudid", "c"},
                                                  {"transactionid", QVariant()},
                                                  {"state", "Confirmed"},
                                                  {"request_values", QVariantList()}}
                                   << "mutation transactionUpdate: variable state: not a known state";
}

void TestCloudSyncStandIn::mismatches()
{
    QFETCH(QString, text);
    QFETCH(QVariantMap, variables);
    QFETCH(QString, expected);
    const auto answer = send(text, variables);
    // A mismatch is still answered with HTTP 200, and the errors member holds the refusal.
    QCOMPARE(answer.first, 200);
    QVERIFY(answer.second.contains("errors"));
    const QStringList mismatches = standIn->operationMismatches();
    QCOMPARE(mismatches.size(), 1);
    // Matched by prefix, so a report may carry more detail after the expected text.
    QVERIFY2(mismatches.first().startsWith(expected), qPrintable(mismatches.first()));
    // A mismatched operation creates no thing, not even in the register rows.
    QVERIFY(standIn->thingIds().isEmpty());
}

void TestCloudSyncStandIn::pushesReachTheNamedSubscriptions()
{
    const QString first = registerThing("SN5", "21123642");
    const QString second = registerThing("SN6", "21123642");
    QList<QVariantMap> firstChanges;
    QList<QVariantMap> secondChanges;
    QList<QVariantMap> deletions;
    // Counts every operation text received. The first argument holds its kind and name, as checked
    // below.
    QSignalSpy operations(standIn, &CloudStandIn::operationReceived);
    api->subscribe({CloudOperations::text("configurationChange"), {{"cloudid", first}}},
                   [&](const QVariantMap& payload) { firstChanges << payload; });
    api->subscribe({CloudOperations::text("configurationChange"), {{"cloudid", second}}},
                   [&](const QVariantMap& payload) { secondChanges << payload; });
    // The deletion subscription is sent with an empty xlcorg.
    api->subscribe({CloudOperations::text("deleteThing"), {{"xlcorg", QString()}}},
                   [&](const QVariantMap& payload) { deletions << payload; });
    QSignalSpy subscribed(api, &GraphQLApi::subscribed);
    // All three subscribe calls are made before connect. The wait below expects one subscribed
    // signal for each.
    api->connect();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 3, eventTimeoutMs);
    QCOMPARE(operations.count(), 3);
    // The first operation received names the first subscription made.
    QCOMPARE(operations.first().at(0).toString(), QStringLiteral("subscription configurationChange"));

    const QJsonArray values{QJsonObject{{"name", "settings.network.ip"}, {"value", "10.0.0.9"}}};
    // pushConfigurationChange returns how many subscriptions it reached: here 1, the one for
    // first.
    QCOMPARE(standIn->pushConfigurationChange(first, "NEW_REQUEST", "tx-9", values), 1);
    QTRY_COMPARE_WITH_TIMEOUT(firstChanges.size(), 1, eventTimeoutMs);
    const QVariantMap change =
        firstChanges.first().value("data").toMap().value("onConfigurationChange").toMap();
    QCOMPARE(change.value("request_status").toString(), QStringLiteral("NEW_REQUEST"));
    QCOMPARE(change.value("transaction_id").toString(), QStringLiteral("tx-9"));
    QCOMPARE(change.value("request_values").toList().size(), 1);
    // Keys can be left out.
    QCOMPARE(standIn->pushConfigurationChange(second, "OTHER", QString(), QJsonValue(QJsonValue::Undefined)),
             1);
    QTRY_COMPARE_WITH_TIMEOUT(secondChanges.size(), 1, eventTimeoutMs);
    // Only request_status remains, because the empty transaction id and the undefined values were
    // both left out.
    QCOMPARE(secondChanges.first().value("data").toMap().value("onConfigurationChange").toMap().keys(),
             QStringList{"request_status"});
    // The push to second did not reach the subscription for first.
    QCOMPARE(firstChanges.size(), 1);

    // The deletion reaches the one deleteThing subscription and removes the thing, leaving only
    // second.
    QCOMPARE(standIn->pushDeletion(first), 1);
    QTRY_COMPARE_WITH_TIMEOUT(deletions.size(), 1, eventTimeoutMs);
    QCOMPARE(deletions.first().value("data").toMap().value("onDeleteThing").toMap().value("id").toString(),
             first);
    QCOMPARE(standIn->thingIds(), QStringList{second});
    // A second deletion of the same id reaches no subscription and returns 0.
    QCOMPARE(standIn->pushDeletion(first), 0);
    // Registered again after the deletion: a new thing.
    const QString again = registerThing("SN5", "21123642");
    QVERIFY(!again.isEmpty() && again != first);
    // On failure, every mismatch is joined into the message, one per line.
    QVERIFY2(standIn->operationMismatches().isEmpty(), qPrintable(standIn->operationMismatches().join('\n')));
}

QTEST_GUILESS_MAIN(TestCloudSyncStandIn)
#include "tst_cloudsyncstandin.moc"
