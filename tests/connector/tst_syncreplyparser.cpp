/*
 * Table-driven tests of SyncReplyParser, the functions that read the cloud's replies and pushed
 * messages for the device sync. Each _data slot lists rows of a message written as single-quoted
 * JSON text with the result expected, and the paired slot fetches a row, turns the text into a
 * QVariantMap with treeFromJson, calls one parser function and compares. Each row builds its own
 * input, so the rows share no state and can run in any order. The rows cover registration replies,
 * write results, configuration text, the interval lookup, deleted-thing pushes, and
 * configuration-change pushes turned into a pending transaction tree, including names too deep to
 * be placed.
 */
#include <QtTest>

#include "device/devicedatamodset.h"
#include "device/mappinghelper.h"
#include "syncreplyparser.h"
#include "treefixtures.h"

// What the device sync reads from the cloud's replies and pushed messages.
class tst_SyncReplyParser : public QObject
{
    Q_OBJECT
private slots:
    void registration_data();
    void registration();
    void writeResult_data();
    void writeResult();
    void configuration_data();
    void configuration();
    void intervals();
    void deletedThing_data();
    void deletedThing();
    void configurationChange_data();
    void configurationChange();
    void deepNames_data();
    void deepNames();
};

namespace {

// A dotted name of the given number of segments.
QString nameOf(int segments)
{
    // Builds a name for the depth tests: nameOf(3) gives "p0.p1.p2", so the first segment is
    // always "p0".
    QStringList parts;
    for (int i = 0; i < segments; ++i)
        parts.append(QStringLiteral("p%1").arg(i));
    return parts.join('.');
}

} // namespace

void tst_SyncReplyParser::registration_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("id");
    QTest::addColumn<quint64>("info");
    QTest::addColumn<quint64>("settings");
    // The marker every row expects for a time that is absent or comes from a rejected reply.
    const quint64 none = DeviceDataModSet::NoTime;
    // The info time is given as text and the settings time as a number, and both come out as
    // quint64, so either form is accepted.
    QTest::newRow("id and times")
        << 200
        << "{'data': {'registerThing': {'id': 't1', 'ts_info_mod': '1700000000123', "
           "'ts_settings_mod': 5}}}"
        << "t1" << quint64(1700000000123) << quint64(5);
    QTest::newRow("no times") << 200 << "{'data': {'registerThing': {'id': 't1'}}}"
                              << "t1" << none << none;
    QTest::newRow("empty id") << 200 << "{'data': {'registerThing': {'id': ''}}}"
                              << "" << none << none;
    QTest::newRow("no result") << 200 << "{'data': {'registerThing': null}}"
                               << "" << none << none;
    QTest::newRow("result not an object") << 200 << "{'data': {'registerThing': [1]}}"
                                          << "" << none << none;
    // A well-formed body under status 500 still gives no id and no times, so the status decides
    // before the body is read.
    QTest::newRow("500 with an id") << 500 << "{'data': {'registerThing': {'id': 't1'}}}"
                                    << "" << none << none;
}

void tst_SyncReplyParser::registration()
{
    QFETCH(int, status);
    QFETCH(QString, reply);
    QFETCH(QString, id);
    QFETCH(quint64, info);
    QFETCH(quint64, settings);
    const auto result = SyncReplyParser::registration(status, treeFromJson(reply.toUtf8().constData()));
    QCOMPARE(result.id, id);
    QCOMPARE(result.times.info(), info);
    QCOMPARE(result.times.settings(), settings);
    // A registration reply never carries a dashboard time in these rows, so it stays NoTime every
    // time.
    QCOMPARE(result.times.dashboard(), DeviceDataModSet::NoTime);
}

void tst_SyncReplyParser::writeResult_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<qint64>("time");
    QTest::addColumn<qint64>("bodySize");
    using O = SyncReplyParser::WriteOutcome;
    QTest::newRow("time as text") << 200 << "{'data': {'addProperties': {'ts_mod_latest': '1700000000999'}}}"
                                  << int(O::Written) << qint64(1700000000999) << qint64(100);
    QTest::newRow("time as number") << 200 << "{'data': {'addProperties': {'ts_mod_latest': 42}}}"
                                    << int(O::Written) << qint64(42) << qint64(100);
    // A ts_mod_latest that does not read as a number still counts as Written, with the time left
    // at 0.
    QTest::newRow("time not a number") << 200 << "{'data': {'addProperties': {'ts_mod_latest': 'soon'}}}"
                                       << int(O::Written) << qint64(0) << qint64(100);
    // A missing ts_mod_latest is its own outcome, NoTime, apart from the Invalid of a malformed
    // result.
    QTest::newRow("no time") << 200 << "{'data': {'addProperties': {'other': 1}}}" << int(O::NoTime)
                             << qint64(0) << qint64(100);
    QTest::newRow("empty data") << 200 << "{'data': {}}" << int(O::Invalid) << qint64(0) << qint64(100);
    // The result sits under addInfo while the call asks for addProperties, so it is Invalid.
    QTest::newRow("another mutation's result") << 200 << "{'data': {'addInfo': {'ts_mod_latest': '1'}}}"
                                               << int(O::Invalid) << qint64(0) << qint64(100);
    QTest::newRow("result a text") << 200 << "{'data': {'addProperties': '1'}}" << int(O::Invalid)
                                   << qint64(0) << qint64(100);
    QTest::newRow("500") << 500 << "{'data': {'addProperties': {'ts_mod_latest': '1'}}}" << int(O::Invalid)
                         << qint64(0) << qint64(100);
    // Only a 413 for a body over 10000000 bytes is TooLarge; the rows at 10000000 and at 300 bytes
    // give Invalid, so the limit is strictly greater than 10000000.
    QTest::newRow("413 over 10 MB") << 413 << "{}" << int(O::TooLarge) << qint64(0) << qint64(10000001);
    // A gateway's 413 for a body within the limit: the values are sent again.
    QTest::newRow("413 at 10 MB") << 413 << "{}" << int(O::Invalid) << qint64(0) << qint64(10000000);
    QTest::newRow("413 for a small body") << 413 << "{}" << int(O::Invalid) << qint64(0) << qint64(300);
}

void tst_SyncReplyParser::writeResult()
{
    QFETCH(int, status);
    QFETCH(QString, reply);
    QFETCH(int, outcome);
    QFETCH(qint64, time);
    QFETCH(qint64, bodySize);
    // The mutation name is fixed for every row; bodySize is the size of the request that drew the
    // reply and matters only for the 413 rows.
    const auto result = SyncReplyParser::writeResult(status, treeFromJson(reply.toUtf8().constData()),
                                                     "addProperties", bodySize);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.time, time);
}

void tst_SyncReplyParser::configuration_data()
{
    QTest::addColumn<QVariant>("field"); // invalid: the field is missing
    QTest::addColumn<QString>("expected");
    // The field holds JSON text that is parsed; only text that parses to an object gives a tree,
    // and every other row expects an empty map.
    QTest::newRow("object text") << QVariant("{\"deviceData\":{\"children\":{}}}")
                                 << "{'deviceData': {'children': {}}}";
    QTest::newRow("missing") << QVariant() << "{}";
    QTest::newRow("null") << QVariant::fromValue(nullptr) << "{}";
    QTest::newRow("not JSON") << QVariant("interval=60") << "{}";
    QTest::newRow("array text") << QVariant("[1,2]") << "{}";
    QTest::newRow("number text") << QVariant("12") << "{}";
    QTest::newRow("truncated") << QVariant("{\"a\":") << "{}";
    // A map is refused even though it is already an object: only text is read.
    QTest::newRow("not a text") << QVariant(QVariantMap{{"a", 1}}) << "{}";
}

void tst_SyncReplyParser::configuration()
{
    QFETCH(QVariant, field);
    QFETCH(QString, expected);
    QVariantMap data;
    // An invalid QVariant leaves the key out, so the "missing" row differs from the "null" row,
    // where the key is present with a null value.
    if (field.isValid())
        data.insert("getConfig", field);
    COMPARE_TREE(SyncReplyParser::configuration({{"data", data}}, "getConfig"),
                 treeFromJson(expected.toUtf8().constData()));
}

void tst_SyncReplyParser::intervals()
{
    // The interval sits at deviceData.children.Properties.children.<name>.config.interval; the 60
    // is asked for as "PCB_SN" against the key "pcb_sn".
    const QVariantMap config = treeFromJson("{'deviceData': {'children': {'Properties': {'children': {"
                                            "'pcb_sn': {'config': {'interval': 60}},"
                                            "'DEV_SN': {'config': {'Interval': 120}}}}}}}");
    // Path keys match in any case, the key "interval" only exactly.
    QCOMPARE(SyncReplyParser::interval(config, "PCB_SN"), QVariant(60.0));
    // DEV_SN holds only "Interval", which fails the exact match, so the lookup gives an invalid
    // QVariant rather than 120.
    QVERIFY(!SyncReplyParser::interval(config, "DEV_SN").isValid());
    // An empty configuration also gives an invalid QVariant.
    QVERIFY(!SyncReplyParser::interval({}, "PCB_SN").isValid());
}

void tst_SyncReplyParser::deletedThing_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("id");
    QTest::newRow("id") << "{'data': {'onDeleteThing': {'id': 't9'}}}"
                        << "t9";
    QTest::newRow("no id") << "{'data': {'onDeleteThing': {}}}"
                           << "";
    QTest::newRow("no data") << "{}"
                             << "";
    // An id that is not text is read as empty, the same as a missing id.
    QTest::newRow("id not a text") << "{'data': {'onDeleteThing': {'id': {'a': 1}}}}"
                                   << "";
}

void tst_SyncReplyParser::deletedThing()
{
    QFETCH(QString, message);
    QFETCH(QString, id);
    QCOMPARE(SyncReplyParser::deletedThing(treeFromJson(message.toUtf8().constData())), id);
}

void tst_SyncReplyParser::configurationChange_data()
{
    QTest::addColumn<QString>("request"); // onConfigurationChange
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("children"); // of the transaction tree
    // The names rejected for an empty segment, in the order they came.
    QTest::addColumn<QStringList>("badNames");
    using O = SyncReplyParser::ChangeOutcome;
    // Each segment of a dotted name becomes a level under "children", and the leaf holds the value
    // with the state Pending.
    QTest::newRow("a.b.c") << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
                              "{'name': 'a.b.c', 'value': 3}]}"
                           << int(O::Transaction)
                           << "{'a': {'children': {'b': {'children': {'c': {'transaction': {'value': 3, "
                              "'state': 'Pending'}}}}}}}"
                           << QStringList();
    // messages.confirm is turned into a message list: the value 17 becomes the id "17" as text,
    // and tConf is the time passed to configurationChange, 1700000000000, as text.
    QTest::newRow("messages.confirm")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'messages.confirm', 'value': 17}]}"
        << int(O::Transaction)
        << "{'messages': {'transaction': {'value': [{'message': {'id': '17', 'tConf': '1700000000000'}}], "
           "'state': 'Pending'}}}"
        << QStringList();
    QTest::newRow("two names, one branch")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'settings.a', 'value': 'x'}, {'name': 'settings.b', 'value': true}]}"
        << int(O::Transaction)
        << "{'settings': {'children': {'a': {'transaction': {'value': 'x', 'state': 'Pending'}},"
           "'b': {'transaction': {'value': true, 'state': 'Pending'}}}}}"
        << QStringList();
    // With two entries for one name, the value 2 of the later one replaces 1.
    QTest::newRow("duplicate names: the later wins")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'limit', 'value': 1}, {'name': 'limit', 'value': 2}]}"
        << int(O::Transaction) << "{'limit': {'transaction': {'value': 2, 'state': 'Pending'}}}"
        << QStringList();
    // An empty text is kept as a value, unlike the missing or null value of the row "no value,
    // null value".
    QTest::newRow("empty text is a value")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'label', 'value': ''}]}"
        << int(O::Transaction) << "{'label': {'transaction': {'value': '', 'state': 'Pending'}}}"
        << QStringList();
    // A name with an empty segment at the start, middle or end is left out and listed in badNames,
    // while the valid "ok" still forms the transaction.
    QTest::newRow("empty segments skipped")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'a..b', 'value': 1}, {'name': '.a', 'value': 1}, {'name': 'a.', 'value': 1},"
           "{'name': 'ok', 'value': 1}]}"
        << int(O::Transaction) << "{'ok': {'transaction': {'value': 1, 'state': 'Pending'}}}"
        << QStringList{"a..b", ".a", "a."};
    // When every name is rejected the outcome is NoValidValues and the tree is empty, but badNames
    // still lists ".".
    QTest::newRow("only empty segments")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': '.', 'value': 1}]}"
        << int(O::NoValidValues) << "" << QStringList{"."};
    // A missing or empty name and an entry that is not an object are dropped without going into
    // badNames.
    QTest::newRow("no names")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'value': 1}, {'name': '', 'value': 2}, 5]}"
        << int(O::NoValidValues) << "" << QStringList();
    QTest::newRow("no value, null value")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': ["
           "{'name': 'a'}, {'name': 'b', 'value': null}]}"
        << int(O::NoValidValues) << "" << QStringList();
    // Only the status NEW_REQUEST leads to a transaction; any other status gives Ignored, whatever
    // the values.
    QTest::newRow("another status") << "{'request_status': 'SEND_TO_DEVICE_OK', 'transaction_id': 'tx1', "
                                       "'request_values': [{'name': 'a', 'value': 1}]}"
                                    << int(O::Ignored) << "" << QStringList();
    // The status must match NEW_REQUEST case for case.
    QTest::newRow("status in another case")
        << "{'request_status': 'new_request', 'transaction_id': 'tx1', 'request_values': [{'name': 'a', "
           "'value': 1}]}"
        << int(O::Ignored) << "" << QStringList();
    // An empty list and a value that is not a list both give NoValues.
    QTest::newRow("no values")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': []}"
        << int(O::NoValues) << "" << QStringList();
    QTest::newRow("values not a list")
        << "{'request_status': 'NEW_REQUEST', 'transaction_id': 'tx1', 'request_values': {'name': 'a'}}"
        << int(O::NoValues) << "" << QStringList();
    // The values are valid here, so the missing transaction_id alone gives NoTransaction.
    QTest::newRow("no transaction id")
        << "{'request_status': 'NEW_REQUEST', 'request_values': [{'name': 'a', 'value': 1}]}"
        << int(O::NoTransaction) << "" << QStringList();
}

void tst_SyncReplyParser::configurationChange()
{
    QFETCH(QString, request);
    QFETCH(int, outcome);
    QFETCH(QString, children);
    QFETCH(QStringList, badNames);
    const QVariantMap message{
        {"data", QVariantMap{{"onConfigurationChange", treeFromJson(request.toUtf8().constData())}}}};
    const auto change = SyncReplyParser::configurationChange(message, 1700000000000);
    QCOMPARE(int(change.outcome), outcome);
    QCOMPARE(change.badNames, badNames);
    // An empty children column stands for no tree at all, so the tree must be an empty map.
    if (children.isEmpty()) {
        QVERIFY(change.tree.isEmpty());
        return;
    }
    // The expected tree puts the row's children under deviceData beside a transaction holding the
    // id tx1 and the state Pending.
    const QVariantMap expected{
        {"deviceData", QVariantMap{{"children", treeFromJson(children.toUtf8().constData())},
                                   {"transaction", QVariantMap{{"id", "tx1"}, {"state", "Pending"}}}}}};
    COMPARE_TREE(change.tree, expected);
}

void tst_SyncReplyParser::deepNames_data()
{
    QTest::addColumn<int>("segments");
    QTest::addColumn<bool>("skipped");
    // A name of exactly MaxNameSegments segments is placed; one more segment, or 32000, is
    // skipped.
    QTest::newRow("as deep as allowed") << int(SyncReplyParser::MaxNameSegments) << false;
    QTest::newRow("one segment more") << SyncReplyParser::MaxNameSegments + 1 << true;
    QTest::newRow("thousands of segments") << 32000 << true;
}

void tst_SyncReplyParser::deepNames()
{
    QFETCH(int, segments);
    QFETCH(bool, skipped);
    const QString name = nameOf(segments);
    const QVariantMap request{{"request_status", "NEW_REQUEST"},
                              {"transaction_id", "tx1"},
                              {"request_values", QVariantList{QVariantMap{{"name", name}, {"value", 5}},
                                                              QVariantMap{{"name", "ok"}, {"value", 1}}}}};
    // The deep name comes with the valid sibling "ok", so the outcome stays Transaction even when
    // the deep name is skipped.
    const auto change = SyncReplyParser::configurationChange(
        {{"data", QVariantMap{{"onConfigurationChange", request}}}}, 1700000000000);
    QCOMPARE(int(change.outcome), int(SyncReplyParser::ChangeOutcome::Transaction));
    // A skipped deep name is listed in deepNames, never in badNames.
    QCOMPARE(change.deepNames, skipped ? QStringList{name} : QStringList());
    QVERIFY(change.badNames.isEmpty());

    const QVariantMap children = change.tree.value("deviceData").toMap().value("children").toMap();
    QCOMPARE(children.value("ok").toMap().value("transaction").toMap().value("value"), QVariant(1));
    // The tree path is built from the dotted name: "p0.p1" becomes "p0.children.p1", then
    // ".transaction" is added to reach the leaf.
    QString path = name;
    path.replace('.', ".children.");
    const QVariantMap deep = MappingHelper::getMap(children, path + ".transaction");
    QCOMPARE(deep.value("value"), skipped ? QVariant() : QVariant(5));
    // A skipped name leaves no partial branch "p0" behind; the keys of a QVariantMap come sorted,
    // so "ok" comes before "p0".
    QCOMPARE(children.keys(), skipped ? QStringList{"ok"} : (QStringList{"ok", "p0"}));
}

QTEST_GUILESS_MAIN(tst_SyncReplyParser)
#include "tst_syncreplyparser.moc"
