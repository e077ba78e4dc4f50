/*
 * Exercises AlarmMapper on hand-built device trees. valueTree wraps flat property values into the
 * deviceData/properties shape the mapper reads, and at walks a key path to pull one branch back
 * out for comparison. The value tests drive one mapper through a sequence of mapValue calls,
 * because each result depends on what earlier calls saw. A complete alarm record is written to the
 * messages branch only when the same record arrives again after it was first remembered. The other
 * tests cover the static messageRecord conversion, how the meta tree is extended, and how
 * transactions move between the messages branch and the Alarm_Action property.
 */
#include <QtTest>

#include "mapping/alarmmapper.h"
#include "treefixtures.h"

namespace {

// Builds deviceData.children.properties.children.<name>.value for each entry. An invalid QVariant
// gives an empty node, so a row can model a property that exists but has no value.
QVariantMap valueTree(const QVariantMap& values)
{
    QVariantMap nodes;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        nodes.insert(it.key(), it.value().isValid() ? QVariantMap{{"value", it.value()}} : QVariantMap{});
    return {{"deviceData",
             QVariantMap{{"children", QVariantMap{{"properties", QVariantMap{{"children", nodes}}}}}}}};
}

// The default signature 4660 is 0x1234 in hex, the code the expected records show. In those
// records importance 3 becomes level Error and Alarm_Action 1 becomes confirmable true.
QVariantMap alarmValues(const QVariant& signature = 4660, const QVariant& importance = 3)
{
    return {{"Alarm", importance},
            {"Alarm_Signature", signature},
            {"Alarm_Action", 1},
            {"Alarm_Msg", "Filter full"}};
}

// Once a key is missing or a step is not a map, the result stays an invalid QVariant. An absent
// branch therefore never equals a present one, and isValid() can test for presence.
QVariant at(const QVariantMap& map, const QStringList& path)
{
    QVariant current = map;
    for (const QString& key : path)
        current = current.toMap().value(key);
    return current;
}

const QStringList messages{"deviceData", "children", "messages"};
const QStringList messagesTransaction{"deviceData", "children", "messages", "transaction"};
const QStringList actionTransaction{"deviceData", "children",     "properties",
                                    "children",   "Alarm_Action", "transaction"};

} // namespace

class TestAlarmMapper : public QObject
{
    Q_OBJECT

private slots:
    void secondIdenticalUpdateWritesTheRecord();
    void incompleteUpdateIsIgnored();
    void changedRecordIsOnlyRemembered();
    void record_data();
    void record();
    void metaNode();
    void confirmationBecomesActionWrite_data();
    void confirmationBecomesActionWrite();
    void actionStateReachesMessages();
};

void TestAlarmMapper::secondIdenticalUpdateWritesTheRecord()
{
    AlarmMapper mapper;
    const QVariantMap update = valueTree(alarmValues());
    // The first sight of a record only remembers it, so the tree comes back unchanged.
    COMPARE_TREE(mapper.mapValue(update), update);
    const QVariantMap mapped = mapper.mapValue(update);
    // The second identical update adds the messages branch with the converted record.
    COMPARE_TREE(at(mapped, messages), treeFromJson("{'value': {'code': '0x1234', 'level': 'Error', "
                                                    "'confirmable': 'true', 'msg': 'Filter full'}}"));
    // The property nodes themselves pass through untouched.
    COMPARE_TREE(at(mapped, {"deviceData", "children", "properties"}),
                 at(update, {"deviceData", "children", "properties"}));
    // Every further identical update writes it again.
    COMPARE_TREE(mapper.mapValue(update), mapped);
}

void TestAlarmMapper::incompleteUpdateIsIgnored()
{
    AlarmMapper mapper;
    QVariantMap values = alarmValues();
    // Without Alarm_Action the record is incomplete. Sending it twice shows that repetition alone
    // does not cause a write.
    values.remove("Alarm_Action");
    const QVariantMap incomplete = valueTree(values);
    COMPARE_TREE(mapper.mapValue(incomplete), incomplete);
    COMPARE_TREE(mapper.mapValue(incomplete), incomplete);

    // Names compare exactly; an incomplete update neither writes nor forgets the remembered record.
    const QVariantMap complete = valueTree(alarmValues());
    mapper.mapValue(complete);
    QVariantMap otherCase = alarmValues();
    // Moving the message under the name alarm_msg leaves the update without an exact Alarm_Msg, so
    // it counts as incomplete rather than as a different record.
    otherCase.insert("alarm_msg", otherCase.take("Alarm_Msg"));
    COMPARE_TREE(mapper.mapValue(valueTree(otherCase)), valueTree(otherCase));
    // The complete record was remembered before the incomplete update, so this repeat writes it.
    QVERIFY(at(mapper.mapValue(complete), messages).isValid());
}

void TestAlarmMapper::changedRecordIsOnlyRemembered()
{
    AlarmMapper mapper;
    const QVariantMap first = valueTree(alarmValues(4660));
    const QVariantMap second = valueTree(alarmValues(4661));
    mapper.mapValue(first);
    // Signature 4661 makes a different record, which replaces the remembered one without a write.
    COMPARE_TREE(mapper.mapValue(second), second);
    // The first record now differs from the remembered one again, so it is only remembered.
    COMPARE_TREE(mapper.mapValue(first), first);
    // The third consecutive sight of signature 4660 is written, with code 0x1234.
    QCOMPARE(at(mapper.mapValue(first), messages + QStringList{"value", "code"}), QVariant("0x1234"));
}

void TestAlarmMapper::record_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("expected");

    QTest::newRow("error")
        << alarmValues()
        << "{'code': '0x1234', 'level': 'Error', 'confirmable': 'true', 'msg': 'Filter full'}";
    QTest::newRow("no alarm") << QVariantMap{{"Alarm", 0},
                                             {"Alarm_Signature", 0},
                                             {"Alarm_Action", 0},
                                             {"Alarm_Msg", ""}}
                              << "{'code': '0x0', 'level': 'NoAlarm', 'confirmable': 'false', 'msg': ''}";
    // Text importance "4" and text action "1" convert like numbers. The double 255.0 becomes 0xff,
    // and the number 12 becomes the message text '12'.
    QTest::newRow("texts and doubles")
        << QVariantMap{{"Alarm", "4"}, {"Alarm_Signature", 255.0}, {"Alarm_Action", "1"}, {"Alarm_Msg", 12}}
        << "{'code': '0xff', 'level': 'Warning', 'confirmable': 'true', 'msg': '12'}";
    // A negative signature keeps its sign after the 0x prefix. Importance 1 has no level name, and
    // action 2 is not confirmable; in these rows only 1 is.
    QTest::newRow("negative code, unknown importance")
        << QVariantMap{{"Alarm", 1}, {"Alarm_Signature", -5}, {"Alarm_Action", 2}, {"Alarm_Msg", "x"}}
        << "{'code': '0x-5', 'level': 'UnknownImportance', 'confirmable': 'false', 'msg': 'x'}";
    // With every value invalid, code falls back to 0x0, confirmable to false, level to
    // UnknownImportance and the message to a fixed error text.
    QTest::newRow("values missing")
        << QVariantMap{{"Alarm", QVariant()},
                       {"Alarm_Signature", QVariant()},
                       {"Alarm_Action", QVariant()},
                       {"Alarm_Msg", QVariant()}}
        << "{'code': '0x0', 'level': 'UnknownImportance', 'confirmable': 'false', "
           "'msg': 'Internal Mapping Error - unable to read message!'}";
    // Signature 16 is 0x10, and importance 5 is Notice.
    QTest::newRow("notice and info")
        << QVariantMap{{"Alarm", 5}, {"Alarm_Signature", 16}, {"Alarm_Action", 1}, {"Alarm_Msg", "n"}}
        << "{'code': '0x10', 'level': 'Notice', 'confirmable': 'true', 'msg': 'n'}";
    QTest::newRow("info") << QVariantMap{{"Alarm", 6},
                                         {"Alarm_Signature", 1},
                                         {"Alarm_Action", 1},
                                         {"Alarm_Msg", "i"}}
                          << "{'code': '0x1', 'level': 'Info', 'confirmable': 'true', 'msg': 'i'}";
}

void TestAlarmMapper::record()
{
    QFETCH(QVariantMap, values);
    QFETCH(QString, expected);
    // messageRecord is static, so each row checks a single conversion without the two-update
    // sequence.
    COMPARE_TREE(AlarmMapper::messageRecord(valueTree(values)), treeFromJson(expected.toUtf8().constData()));
}

void TestAlarmMapper::metaNode()
{
    AlarmMapper mapper;
    const QVariantMap meta = treeFromJson(
        "{'deviceData': {'type': 'DeviceData', 'children': {'properties': {'type': 'PropertyDeviceData',"
        " 'children': {'Alarm': {}, 'Alarm_Signature': {}, 'Alarm_Action': {}, 'Alarm_Msg': {}}}}}}");
    // With all four alarm properties present, a messages node with its header list is added beside
    // properties, and the root keeps its own type.
    const QVariantMap mapped = mapper.mapMeta(meta);
    COMPARE_TREE(
        at(mapped, messages),
        treeFromJson("{'type': 'MessageDeviceData', 'properties': {'headers': ['code', 'level', 'msg', "
                     "'confirmable', 'id', 'tAdd', 'tConf', 'tRem']}}"));
    QCOMPARE(at(mapped, {"deviceData", "type"}), QVariant("DeviceData"));

    const QVariantMap withoutMessage =
        treeFromJson("{'deviceData': {'children': {'properties': {'children': {'Alarm': {}, "
                     "'Alarm_Signature': {}, 'Alarm_Action': {}}}}}}");
    // Without Alarm_Msg the meta tree passes unchanged.
    COMPARE_TREE(mapper.mapMeta(withoutMessage), withoutMessage);
}

void TestAlarmMapper::confirmationBecomesActionWrite_data()
{
    QTest::addColumn<QString>("transaction");
    QTest::addColumn<QString>("action"); // empty: the tree stays as it is

    // A pending confirmation becomes a write to Alarm_Action with the same id and state and the
    // value 0. The messages value, here a list of confirmed entries, is not carried over.
    QTest::newRow("pending")
        << "{'id': 'c-1', 'state': 'Pending', 'value': [{'message': {'id': '17', 'tConf': 5}}]}"
        << "{'id': 'c-1', 'state': 'Pending', 'value': 0}";
    // A missing id is forwarded as null rather than dropped.
    QTest::newRow("without id") << "{'state': 'Pending', 'value': []}"
                                << "{'id': null, 'state': 'Pending', 'value': 0}";
    // Only Pending is turned into a write. Success or no state at all leaves the tree as it is.
    QTest::newRow("success") << "{'id': 'c-1', 'state': 'Success', 'value': []}"
                             << "";
    QTest::newRow("no state") << "{'id': 'c-1'}"
                              << "";
}

void TestAlarmMapper::confirmationBecomesActionWrite()
{
    QFETCH(QString, transaction);
    QFETCH(QString, action);

    const QVariantMap tree = treeFromJson(
        QByteArray("{'deviceData': {'children': {'messages': {'transaction': " + transaction.toUtf8() +
                   "}}}}")
            .constData());
    // mapTransaction needs no earlier updates, so a fresh mapper serves each row.
    const QVariantMap mapped = AlarmMapper().mapTransaction(tree);
    if (action.isEmpty()) {
        COMPARE_TREE(mapped, tree);
        return;
    }
    COMPARE_TREE(at(mapped, actionTransaction), treeFromJson(action.toUtf8().constData()));
    // The messages transaction stays in place next to the new action write.
    COMPARE_TREE(at(mapped, messagesTransaction), at(tree, messagesTransaction));
}

void TestAlarmMapper::actionStateReachesMessages()
{
    AlarmMapper mapper;
    const QVariantMap withoutAction = treeFromJson(
        "{'deviceData': {'children': {'messages': {'transaction': {'id': 'c-1', 'state': 'Pending'}}}}}");
    // Without an Alarm_Action transaction there is no state to copy back.
    COMPARE_TREE(mapper.mapTransactionState(withoutAction), withoutAction);

    const QVariantMap failed = treeFromJson("{'deviceData': {'children': {'messages': {'transaction': {'id': "
                                            "'c-1', 'state': 'Pending', 'value': [1]}},"
                                            " 'properties': {'children': {'Alarm_Action': {'transaction': "
                                            "{'id': 'c-1', 'state': 'Failed', 'value': 0}}}}}}}");
    // The action's Failed state replaces the messages transaction's state, while the messages
    // value [1] stays.
    COMPARE_TREE(at(mapper.mapTransactionState(failed), messagesTransaction),
                 treeFromJson("{'id': 'c-1', 'state': 'Failed', 'value': [1]}"));
}

QTEST_GUILESS_MAIN(TestAlarmMapper)
#include "tst_alarmmapper.moc"
