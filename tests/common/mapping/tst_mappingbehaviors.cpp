/*
 * Exercises the per-parameter mapping behaviors. Each behavior takes a ParameterMapping, built
 * from a cloud path and a configuration entry among others, plus one device tree, and returns the
 * changed tree. treeWith places property nodes under deviceData.children.properties.children next
 * to other branches, and metaTree gives each property a meta descriptor and a value, typed like
 * the meta trees. parameterNode turns a dotted cloud path into the nested children path, so checks
 * can read the node a behavior created. Several tests also read mapping.overrides() afterwards,
 * because a behavior may record a selected property on the mapping, and later calls rely on it.
 */
#include <QtTest>

#include "mapping/defaulttransactionbehavior.h"
#include "mapping/defaulttransactionreadbehavior.h"
#include "mapping/defaulttransactionresultbehavior.h"
#include "mapping/defaultvaluemappingbehavior.h"
#include "mapping/grouptoggleparametermetamappingbehavior.h"
#include "mapping/numberparametermetamappingbehavior.h"
#include "mapping/optionparametermetamappingbehavior.h"
#include "mapping/serialnumbervaluemappingbehavior.h"
#include "treefixtures.h"

namespace {

// {"deviceData": {"children": {"properties": {"children": nodes}}}} plus further branches.
QVariantMap treeWith(const QVariantMap& nodes, const QVariantMap& branches = {})
{
    // The branches are copied first and properties is inserted afterwards, so a "properties" entry
    // in branches would be replaced.
    QVariantMap children = branches;
    children.insert("properties", QVariantMap{{"children", nodes}});
    return {{"deviceData", QVariantMap{{"children", children}}}};
}

// A meta-value tree: each property node carries {"meta": descriptor, "value": value}.
QVariantMap metaTree(const QList<QPair<QString, QVariantList>>& properties)
{
    // Each QVariantList holds [descriptor, value]. value(0) and value(1) give invalid variants for
    // a shorter list.
    QVariantMap nodes;
    for (const auto& property : properties) {
        nodes.insert(property.first,
                     QVariantMap{{"type", "PropertyDeviceData"},
                                 {"properties", QVariantMap{{"meta", property.second.value(0)},
                                                            {"value", property.second.value(1)}}}});
    }
    // Typed like the property reader's meta-value trees.
    return {{"deviceData",
             QVariantMap{{"type", "DeviceData"},
                         {"children", QVariantMap{{"properties", QVariantMap{{"type", "PropertyDeviceData"},
                                                                             {"children", nodes}}}}}}}};
}

QVariantMap nodeAt(const QVariantMap& tree, const QStringList& path)
{
    // A missing key yields an empty map at that step and at every step after it, so an absent node
    // reads as empty.
    QVariantMap current = tree;
    for (const QString& key : path)
        current = current.value(key).toMap();
    return current;
}

QVariantMap parameterNode(const QVariantMap& tree, const QString& cloudPath)
{
    // For example, deviceData.settings.pwrbutton becomes deviceData, children, settings, children,
    // pwrbutton.
    QStringList path;
    for (const QString& level : cloudPath.split('.')) {
        if (!path.isEmpty())
            path << "children";
        path << level;
    }
    return nodeAt(tree, path);
}

QVariantMap propertyNode(const QVariantMap& tree, const QString& name)
{
    return nodeAt(tree, {"deviceData", "children", "properties", "children", name});
}

ParameterMapping pwrbuttonMapping()
{
    // The listed property is pwrbutton_state, but the write override targets pwrbutton with the
    // fixed value 1. This lets tests tell the written property apart from the selected one that is
    // read back.
    return ParameterMapping("deviceData.settings.pwrbutton",
                            treeFromJson("{'properties': ['pwrbutton_state'], 'type': 'Option', 'override': "
                                         "{'widget': {'value': 'OnOffStandby'}, "
                                         "'write': {'property': 'pwrbutton', 'value': 1}}}"),
                            {});
}

ParameterMapping comprPressureMapping(const char* overrides = "{}")
{
    QVariantMap entry{{"properties", QStringList{"comprpressure"}}};
    entry.insert("override", treeFromJson(overrides));
    return ParameterMapping("deviceData.dashboard.comprpressure", entry, {});
}

// The transaction tree of settings.pwrbutton with the given parameter and property transactions.
QVariantMap pwrbuttonTransactions(const QVariant& parameter, const QVariant& written,
                                  const QVariant& selected)
{
    // An invalid argument leaves a node out entirely. An empty selected map keeps a
    // PwrButton_State node that has no transaction. Rows use this to tell "no property" apart from
    // "property without a transaction".
    QVariantMap nodes;
    if (written.isValid())
        nodes.insert("pwrbutton", QVariantMap{{"transaction", written}});
    if (selected.isValid())
        nodes.insert("PwrButton_State",
                     selected.toMap().isEmpty() ? QVariantMap{} : QVariantMap{{"transaction", selected}});
    QVariantMap pwrbutton;
    if (parameter.isValid())
        pwrbutton.insert("transaction", parameter);
    return treeWith(nodes, {{"settings", QVariantMap{{"children", QVariantMap{{"pwrbutton", pwrbutton}}}}}});
}

} // namespace

class TestMappingBehaviors : public QObject
{
    Q_OBJECT

private slots:
    void valueCopiesTheSelectedProperty();
    void serialNumber_data();
    void serialNumber();
    void deviceNamesStayOneKey();
    void pendingParameterBecomesPropertyTransaction();
    void writeTargetMissingFromDevice();
    void readBackGoesToSelectedProperty();
    void transactionResult_data();
    void transactionResult();
    void numberNode();
    void numberKeys_data();
    void numberKeys();
    void companionProperty();
    void options_data();
    void options();
    void groupToggle_data();
    void groupToggle();
    void nodeNeedsItsProperty();
};

void TestMappingBehaviors::valueCopiesTheSelectedProperty()
{
    ParameterMapping mapping("deviceData.settings.comprpressure.setl",
                             treeFromJson("{'properties': ['comprpressure_setl']}"), {});
    DefaultValueMappingBehavior behavior;
    const QVariantMap tree = treeWith(treeFromJson("{'ComprPressure_SetL': {'value': 6.0}}"),
                                      treeFromJson("{'settings': {'children': {'comprpressure': {'children': "
                                                   "{'setl': {'value': 1, 'properties': {}}}}}}}"));
    // The tree's ComprPressure_SetL matches the listed comprpressure_setl, so the names match
    // regardless of letter case.
    const QVariantMap mapped = behavior.map(mapping, tree);
    // The parameter node is replaced by the copied value, dropping its old value 1 and its empty
    // properties.
    COMPARE_TREE(parameterNode(mapped, "deviceData.settings.comprpressure.setl"),
                 treeFromJson("{'value': 6.0}"));
    // The selection is recorded in the mapping's spelling under the "property" override.
    COMPARE_TREE(mapping.overrides().value("property"), treeFromJson("{'property': 'comprpressure_setl'}"));

    // Without the property the tree passes unchanged; the selection made before stays.
    COMPARE_TREE(behavior.map(mapping, treeWith({})), treeWith({}));
    COMPARE_TREE(mapping.overrides().value("property"), treeFromJson("{'property': 'comprpressure_setl'}"));
}

void TestMappingBehaviors::serialNumber_data()
{
    QTest::addColumn<QVariant>("devSn");
    QTest::addColumn<QVariant>("pcbSn");
    QTest::addColumn<QVariant>("expected");

    // The marker in any letter case, and with surrounding whitespace, counts as no device number,
    // so PCB_SN is used.
    QTest::newRow("marker") << QVariant("SN_not_set") << QVariant("P-42") << QVariant("P-42");
    QTest::newRow("marker with blanks") << QVariant(" sn_not_set ") << QVariant("P-42") << QVariant("P-42");
    QTest::newRow("marker after a tab") << QVariant("\tSN_NOT_SET") << QVariant("P-42") << QVariant("P-42");
    // A real device number wins over the board number.
    QTest::newRow("device number first") << QVariant("D-7") << QVariant("P-42") << QVariant("D-7");
    QTest::newRow("blank") << QVariant("  ") << QVariant("P-42") << QVariant("P-42");
    // A numeric serial is turned into text.
    QTest::newRow("number value") << QVariant(1234) << QVariant("P-42") << QVariant("1234");
    // When neither number is usable, the tree is left unchanged.
    QTest::newRow("nothing valid") << QVariant("SN_not_set") << QVariant(" ") << QVariant();
    QTest::newRow("absent") << QVariant() << QVariant() << QVariant();
}

void TestMappingBehaviors::serialNumber()
{
    QFETCH(QVariant, devSn);
    QFETCH(QVariant, pcbSn);
    QFETCH(QVariant, expected);

    QVariantMap nodes{{"VERSION", QVariantMap{{"value", "1.2"}}}};
    if (devSn.isValid())
        nodes.insert("DEV_SN", QVariantMap{{"value", devSn}});
    if (pcbSn.isValid())
        nodes.insert("PCB_SN", QVariantMap{{"value", pcbSn}});
    ParameterMapping mapping("deviceData.info.sn", treeFromJson("{'properties': ['dev_sn', 'pcb_sn']}"),
                             {"SerialNumber"});
    SerialNumberValueMappingBehavior behavior;
    const QVariantMap mapped = behavior.map(mapping, treeWith(nodes));
    if (expected.isValid())
        QCOMPARE(parameterNode(mapped, "deviceData.info.sn").value("value").toString(), expected.toString());
    else
        COMPARE_TREE(mapped, treeWith(nodes));
    // The choice follows every update's values: nothing is recorded.
    QVERIFY(!mapping.overrides().contains("property"));
}

void TestMappingBehaviors::deviceNamesStayOneKey()
{
    // A property name with a dot is one key, never the path to another node.
    ParameterMapping mapping("deviceData.settings.level", treeFromJson("{'properties': ['tank.level']}"), {});
    // The tree holds both a node literally named tank.level and a tank node with a nested level.
    // The value 1 proves the dotted key is used as a single key.
    const QVariantMap values =
        treeWith(treeFromJson("{'tank.level': {'value': 1}, 'tank': {'level': {'value': 2}}}"));
    COMPARE_TREE(
        parameterNode(DefaultValueMappingBehavior().map(mapping, values), "deviceData.settings.level"),
        treeFromJson("{'value': 1}"));

    const QVariantMap pending = treeWith(
        treeFromJson("{'tank.level': {}, 'tank': {}}"),
        treeFromJson("{'settings': {'children': {'level': {'transaction': {'id': 't', 'state': 'Pending', "
                     "'value': 3}}}}}"));
    const QVariantMap written = DefaultTransactionBehavior().map(mapping, pending);
    COMPARE_TREE(propertyNode(written, "tank.level"),
                 treeFromJson("{'transaction': {'id': 't', 'state': 'Pending', 'value': 3}}"));
    // The transaction goes only to the tank.level node; tank stays empty.
    COMPARE_TREE(propertyNode(written, "tank"), QVariantMap());

    ParameterMapping number("deviceData.dashboard.level", treeFromJson("{'properties': ['tank.level']}"), {});
    const QVariantMap meta =
        metaTree({{"tank.level", {"frrrr3.1", 5.0}}, {"tank.level_SetL", {"f", 2}}, {"tank", {"f", 0}}});
    const QVariantMap node =
        parameterNode(NumberParameterMetaMappingBehavior().map(number, meta), "deviceData.dashboard.level");
    // The low set point comes from tank.level_SetL. With no high set point the range runs up to
    // 100.
    COMPARE_TREE(node.value("properties").toMap().value("ranges"),
                 treeFromJson("{'r': [{'start': 2, 'end': 100, 'type': 'green'}]}").value("r"));
}

void TestMappingBehaviors::pendingParameterBecomesPropertyTransaction()
{
    ParameterMapping mapping = pwrbuttonMapping();
    // The parameter's pending transaction carries the value 0.
    const QVariantMap tree = pwrbuttonTransactions(
        treeFromJson("{'id': 'tx-7', 'state': 'Pending', 'value': 0}"), QVariant(), QVariantMap{});
    const QVariantMap mapped = DefaultTransactionBehavior().map(mapping, tree);
    // It is forwarded to the write target with the override's value 1, keeping its id and state.
    // The selected property gets nothing.
    COMPARE_TREE(propertyNode(mapped, "pwrbutton"),
                 treeFromJson("{'transaction': {'id': 'tx-7', 'state': 'Pending', 'value': 1}}"));
    COMPARE_TREE(propertyNode(mapped, "PwrButton_State"), QVariantMap());

    // A finished parameter transaction is not forwarded.
    const QVariantMap done = pwrbuttonTransactions(
        treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 0}"), QVariant(), QVariantMap{});
    COMPARE_TREE(DefaultTransactionBehavior().map(mapping, done), done);
}

void TestMappingBehaviors::writeTargetMissingFromDevice()
{
    // Neither property in the tree: the selection recorded earlier and the "write" target hold.
    ParameterMapping mapping = pwrbuttonMapping();
    const QVariantMap tree =
        treeWith({}, treeFromJson("{'settings': {'children': {'pwrbutton': {'transaction': "
                                  "{'id': 'a', 'state': 'Pending', 'value': 2}}}}}"));
    // The write target is used even though its node did not exist, so the node is created with the
    // transaction.
    COMPARE_TREE(propertyNode(DefaultTransactionBehavior().map(mapping, tree), "pwrbutton"),
                 treeFromJson("{'transaction': {'id': 'a', 'state': 'Pending', 'value': 1}}"));

    // Without a write override and without any selection nothing can be written.
    ParameterMapping plain("deviceData.settings.pwrbutton",
                           treeFromJson("{'properties': ['pwrbutton_state']}"), {});
    COMPARE_TREE(DefaultTransactionBehavior().map(plain, tree), tree);
    // After an explicit selection the transaction carries the parameter's own value 2. The node is
    // created under the mapping's spelling because no matching node existed.
    plain.setSelectedProperty("pwrbutton_state");
    COMPARE_TREE(propertyNode(DefaultTransactionBehavior().map(plain, tree), "pwrbutton_state"),
                 treeFromJson("{'transaction': {'id': 'a', 'state': 'Pending', 'value': 2}}"));
}

void TestMappingBehaviors::readBackGoesToSelectedProperty()
{
    ParameterMapping mapping = pwrbuttonMapping();
    const QVariantMap tree = pwrbuttonTransactions(
        treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"), QVariant(), QVariantMap{});
    const QVariantMap mapped = DefaultTransactionReadBehavior().map(mapping, tree);
    // A finished parameter transaction is copied to the selected property, matched to
    // pwrbutton_state regardless of case, and not to the write target.
    COMPARE_TREE(propertyNode(mapped, "PwrButton_State"),
                 treeFromJson("{'transaction': {'id': 'tx-7', 'state': 'Success', 'value': 1}}"));
    QVERIFY(propertyNode(mapped, "pwrbutton").isEmpty());

    const QVariantMap pending = pwrbuttonTransactions(
        treeFromJson("{'id': 'tx-7', 'state': 'Pending', 'value': 1}"), QVariant(), QVariantMap{});
    // A pending transaction is not read back.
    COMPARE_TREE(DefaultTransactionReadBehavior().map(mapping, pending), pending);
}

void TestMappingBehaviors::transactionResult_data()
{
    QTest::addColumn<QVariant>("parameter");
    QTest::addColumn<QVariant>("written");  // pwrbutton, the "write" target
    QTest::addColumn<QVariant>("selected"); // PwrButton_State; an empty map: the node without transaction
    QTest::addColumn<QVariant>("expected"); // the parameter's transaction afterwards

    const QVariant pending = treeFromJson("{'id': 'tx-7', 'state': 'Pending', 'value': 0}");
    const QVariant none;
    // The written property's Success, including its value, replaces the pending parameter
    // transaction.
    QTest::newRow("written property's success reaches the pending parameter")
        << pending << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"))
        << QVariant(QVariantMap{})
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"));
    QTest::newRow("written property's failure")
        << pending << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Failed'}")) << QVariant(QVariantMap{})
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Failed'}"));
    QTest::newRow("still pending") << pending
                                   << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Pending', 'value': 1}"))
                                   << QVariant(QVariantMap{}) << pending;
    // A transaction without a state never replaces a pending one.
    QTest::newRow("no state never replaces a pending one")
        << pending << QVariant(treeFromJson("{'id': 'tx-7', 'value': 1}")) << QVariant(QVariantMap{})
        << pending;
    // While the parameter is pending and the write target has no transaction, the selected
    // property's outcome is ignored.
    QTest::newRow("selected property's outcome waits for the write")
        << pending << none << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success'}")) << pending;
    // Once the parameter has finished, the selected property's later state, here Confirmed, takes
    // over.
    QTest::newRow("read-back result comes from the selected property")
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"))
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"))
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Confirmed', 'value': 1}"))
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Confirmed', 'value': 1}"));
    // A selected node without a transaction leaves the finished outcome in place.
    QTest::newRow("an empty transaction keeps a finished outcome")
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}")) << none
        << QVariant(QVariantMap{})
        << QVariant(treeFromJson("{'id': 'tx-7', 'state': 'Success', 'value': 1}"));
    QTest::newRow("parameter without transaction takes the property's")
        << none << none << QVariant(treeFromJson("{'id': 'x', 'state': 'Failed'}"))
        << QVariant(treeFromJson("{'id': 'x', 'state': 'Failed'}"));
    QTest::newRow("parameter without transaction, property node without one")
        << none << none << QVariant(QVariantMap{}) << QVariant(QVariantMap{});
}

void TestMappingBehaviors::transactionResult()
{
    QFETCH(QVariant, parameter);
    QFETCH(QVariant, written);
    QFETCH(QVariant, selected);
    QFETCH(QVariant, expected);

    ParameterMapping mapping = pwrbuttonMapping();
    const QVariantMap tree = pwrbuttonTransactions(parameter, written, selected);
    const QVariantMap mapped = DefaultTransactionResultBehavior().map(mapping, tree);
    const QVariantMap pwrbutton = parameterNode(mapped, "deviceData.settings.pwrbutton");
    // An invalid expected value would require that the parameter has no transaction key at all.
    if (expected.isValid())
        COMPARE_TREE(pwrbutton.value("transaction"), expected);
    else
        QVERIFY(!pwrbutton.contains("transaction"));
}

void TestMappingBehaviors::numberNode()
{
    ParameterMapping mapping = comprPressureMapping();
    const QVariantMap meta = metaTree({{"DEV_TYPE", {"urrrr", "21123642"}},
                                       {"ComprPressure", {"frrrr3.1", 5.0}},
                                       {"ComprPressure_Max", {"frrrr3.1", 10.0}},
                                       {"ComprPressure_SetL", {"frrrr3.1", 6.0}},
                                       {"ComprPressure_SetH", {"frrrr3.1", 8.0}},
                                       {"ComprPressure_Unit", {"s", "bar"}}});
    const QVariantMap mapped = NumberParameterMetaMappingBehavior().map(mapping, meta);
    // max comes from ComprPressure_Max, min stays null without a _Min companion, and the green
    // range spans SetL 6 to SetH 8. The unit comes from ComprPressure_Unit. Keys with no source
    // keep defaults such as step 0 and widget Unknown.
    COMPARE_TREE(
        parameterNode(mapped, "deviceData.dashboard.comprpressure"),
        treeFromJson("{'type': 'NumberDeviceData', 'properties': {'max': 10.0, 'min': null, "
                     "'precision': 1, 'unit': 'bar', 'ranges': [{'start': 6, 'end': 8, 'type': 'green'}], "
                     "'step': 0, 'type': 'ParameterNumber', 'enabled': true, 'readScope': 'User', "
                     "'widget': 'Unknown', 'writeScope': 'Unknown'}}"));
    // The level created on the way is a group; the existing root keeps its type.
    COMPARE_TREE(nodeAt(mapped, {"deviceData", "children", "dashboard"}).value("type"),
                 QVariant("GroupDeviceData"));
    COMPARE_TREE(nodeAt(mapped, {"deviceData"}).value("type"), QVariant("DeviceData"));
}

void TestMappingBehaviors::numberKeys_data()
{
    QTest::addColumn<QVariantMap>("properties"); // name: [descriptor, value]
    QTest::addColumn<QString>("overrides");
    // Only these keys are compared, so each row states just what it is about.
    QTest::addColumn<QString>("expected"); // the keys of the node's properties to compare

    const auto props = [](const char* json) {
        return treeFromJson(json);
    };
    QTest::newRow("scopes") << props("{'ComprPressure': ['fwwwr3.1', 5]}") << "{}"
                            << "{'readScope': 'User', 'writeScope': 'Administrator'}";
    // The write scope comes from the descriptor of the write target, not of the displayed
    // property.
    QTest::newRow("write scope of the write target")
        << props("{'ComprPressure': ['frrrr3.1', 5], 'Target': ['frwrr', 0]}")
        << "{'write': {'property': 'target'}}"
        << "{'readScope': 'User', 'writeScope': 'Technician'}";
    // A lone high set point gives a range that starts at 0.
    QTest::newRow("only the high set point")
        << props("{'ComprPressure': ['frrrr3.1', 5], 'ComprPressure_SetH': ['f', 8]}") << "{}"
        << "{'ranges': [{'start': 0, 'end': 8, 'type': 'green'}]}";
    // The expected list runs green, yellow, red. Key order would give CritL, SetL, WarnH, so the
    // order comes from the range kind. A lone low bound runs to 100, and a lone high bound starts
    // at 0.
    QTest::newRow("range kinds in order")
        << props("{'ComprPressure': ['frrrr3.1', 5], 'ComprPressure_CritL': ['f', 1], 'ComprPressure_WarnH': "
                 "['f', 9],"
                 " 'ComprPressure_SetL': ['f', 3]}")
        << "{}"
        << "{'ranges': [{'start': 3, 'end': 100, 'type': 'green'}, {'start': 0, 'end': 9, 'type': 'yellow'},"
           " {'start': 1, 'end': 100, 'type': 'red'}]}";
    // A visibility companion of 0 disables the node.
    QTest::newRow("visibility off") << props("{'ComprPressure': ['frrrr', 5], 'ComprPressure_Vis': ['d', 0]}")
                                    << "{}"
                                    << "{'enabled': false}";
    // Override values replace the companion limits 7 and 3.
    QTest::newRow("limit overrides win") << props("{'ComprPressure': ['frrrr', 5], 'ComprPressure_Max': "
                                                  "['d', 7], 'ComprPressure_Min': ['d', 3]}")
                                         << "{'max': {'value': 65535}, 'min': {'value': 0}}"
                                         << "{'max': 65535, 'min': 0}";
    // Without a _Unit property, the unit is derived from the descriptor alone.
    QTest::newRow("unit of the letter") << props("{'ComprPressure': ['Crrrr', 5]}") << "{}"
                                        << "{'unit': '°C'}";
    QTest::newRow("percent") << props("{'ComprPressure': ['prrrr', 5]}") << "{}"
                             << "{'unit': '%'}";
    // A unit override beats the ComprPressure_Unit property.
    QTest::newRow("unit override")
        << props("{'ComprPressure': ['prrrr', 5], 'ComprPressure_Unit': ['s', 'bar']}")
        << "{'unit': {'value': 'h'}}"
        << "{'unit': 'h'}";
    // Without a step companion the step is expected as text, here '0.01' for precision 2.
    QTest::newRow("spin box step, two decimals") << props("{'ComprPressure': ['frrrr2.2 TS', 5]}") << "{}"
                                                 << "{'step': '0.01', 'precision': 2, 'widget': 'Spinbox'}";
    QTest::newRow("spin box step, integer") << props("{'ComprPressure': ['drrrr    TS', 5]}") << "{}"
                                            << "{'step': '1', 'precision': 0}";
    // A step companion supplies the step directly, as a number.
    QTest::newRow("step companion")
        << props("{'ComprPressure': ['drrrr    TS', 5], 'ComprPressure_Step': ['d', 5]}") << "{}"
        << "{'step': 5}";
    QTest::newRow("fixed widget") << props("{'ComprPressure': ['drrrr    DS', 5]}")
                                  << "{'widget': {'value': 'OnOffStandby'}}"
                                  << "{'widget': 'OnOffStandby'}";
}

void TestMappingBehaviors::numberKeys()
{
    QFETCH(QVariantMap, properties);
    QFETCH(QString, overrides);
    QFETCH(QString, expected);

    QList<QPair<QString, QVariantList>> list;
    // A QVariantMap iterates in key order, so the list order is the sorted property names.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        list.append({it.key(), it.value().toList()});
    ParameterMapping mapping = comprPressureMapping(overrides.toUtf8().constData());
    const QVariantMap node = parameterNode(NumberParameterMetaMappingBehavior().map(mapping, metaTree(list)),
                                           "deviceData.dashboard.comprpressure")
                                 .value("properties")
                                 .toMap();
    const QVariantMap wanted = treeFromJson(expected.toUtf8().constData());
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        COMPARE_TREE(node.value(it.key()), it.value());
}

void TestMappingBehaviors::companionProperty()
{
    const QVariantMap meta = metaTree({{"VAC_Max", {"f", 1}}, {"ComprPressure_MAX", {"f", 2}}});
    // When comprpressure_Max-style lookups fail, the part before the underscore is tried:
    // vac_pressure finds VAC_Max. The result uses the parameter's spelling plus the given suffix.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty(meta, "vac_pressure", "Max"),
             QString("vac_Max"));
    // ComprPressure_MAX matches regardless of case and is returned as comprpressure_Max.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty(meta, "comprpressure", "Max"),
             QString("comprpressure_Max"));
    // With no match, an empty string is returned.
    QCOMPARE(NumberParameterMetaMappingBehavior::companionProperty(meta, "temp", "Max"), QString());

    // Overrides the number class does not know leave a value node as it is.
    ParameterMapping mapping = comprPressureMapping("{'max': {'value': 65535}}");
    // The value behavior ignores the max override and writes ValueDeviceData with its defaults.
    const QVariantMap node = parameterNode(
        ValueParameterMetaMappingBehavior().map(mapping, metaTree({{"comprpressure", {"srrrr", "x"}}})),
        "deviceData.dashboard.comprpressure");
    COMPARE_TREE(node, treeFromJson("{'type': 'ValueDeviceData', 'properties': {'type': 'ParameterValue', "
                                    "'enabled': true, 'readScope': 'User', 'widget': 'Unknown', "
                                    "'writeScope': 'Unknown'}}"));
}

void TestMappingBehaviors::options_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QVariantMap>("enums");
    QTest::addColumn<QString>("expected");

    // An enums2 entry continues the list from enums. Each option carries its value as a number,
    // its label and a color.
    QTest::newRow("continued list")
        << "pwrmode" << QVariantMap{{"PwrMode_enums", "0=Off,1=On"}, {"PwrMode_enums2", "2=Standby"}}
        << "[{'value': 0, 'label': 'Off', 'color': 'Green'}, {'value': 1, 'label': 'On', 'color': 'Red'},"
           " {'value': 2, 'label': 'Standby', 'color': 'Purple'}]";
    // Numbering may start at 1, and reading stops at the first gap, so enums4 after the missing
    // enums3 is not read. Options are sorted by value: 0=Off comes first although it was listed
    // second.
    QTest::newRow("numbered from one")
        << "pwrmode"
        << QVariantMap{{"PwrMode_enums1", "1=On"}, {"PwrMode_enums2", "0=Off"}, {"PwrMode_enums4", "9=X"}}
        << "[{'value': 0, 'label': 'Off', 'color': 'Green'}, {'value': 1, 'label': 'On', 'color': 'Red'}]";
    // Parts without '=' and the empty value "=x" or empty parts are skipped, and labels are
    // trimmed. A later duplicate value replaces an earlier one, so 7 becomes Again. Values 7 and
    // 12 get NoColor.
    QTest::newRow("parts without '=' and later duplicates")
        << "pwrmode" << QVariantMap{{"PwrMode_enums", "junk, 7 = Seven ,=x,7=Again,,12=Twelve"}}
        << "[{'value': 7, 'label': 'Again', 'color': 'NoColor'}, {'value': 12, 'label': 'Twelve', 'color': "
           "'NoColor'}]";
    // The _state suffix is dropped from the selected name to find PwrButton_enums.
    QTest::newRow("state suffix dropped")
        << "pwrbutton_state" << QVariantMap{{"PwrButton_enums", "0=Off,1=On,2=Standby"}}
        << "[{'value': 0, 'label': 'Off', 'color': 'Green'}, {'value': 1, 'label': 'On', 'color': 'Red'},"
           " {'value': 2, 'label': 'Standby', 'color': 'Purple'}]";
    // With no enumeration property the options list is empty, not absent.
    QTest::newRow("no enumeration") << "pwrmode" << QVariantMap{} << "[]";
}

void TestMappingBehaviors::options()
{
    QFETCH(QString, selected);
    QFETCH(QVariantMap, enums);
    QFETCH(QString, expected);

    // The selected property carries a descriptor and the value 1; the enumeration texts are string
    // properties.
    QList<QPair<QString, QVariantList>> list{{selected, {"urrrw", 1}}};
    for (auto it = enums.cbegin(); it != enums.cend(); ++it)
        list.append({it.key(), {"s", it.value()}});
    ParameterMapping mapping("deviceData.settings.mode",
                             QVariantMap{{"properties", QStringList{selected}}, {"type", "Option"}}, {});
    const QVariantMap node = parameterNode(OptionParameterMetaMappingBehavior().map(mapping, metaTree(list)),
                                           "deviceData.settings.mode");
    QCOMPARE(node.value("type").toString(), QString("OptionDeviceData"));
    const QVariantMap properties = node.value("properties").toMap();
    COMPARE_TREE(properties.value("options"),
                 treeFromJson(QByteArray("{'o': " + expected.toUtf8() + "}").constData()).value("o"));
    QCOMPARE(properties.value("writeScope").toString(), QString("User"));
    QCOMPARE(properties.value("type").toString(), QString("ParameterOption"));
}

void TestMappingBehaviors::groupToggle_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<bool>("created");

    // The depends name ip_ntp matches IP_Ntp regardless of letter case, so the node is created.
    QTest::newRow("any letter case") << "IP_Ntp" << true;
    // A name that only starts like the depended-on one does not match, and the tree stays
    // unchanged.
    QTest::newRow("absent") << "IP_NTPADDR" << false;
}

void TestMappingBehaviors::groupToggle()
{
    QFETCH(QString, property);
    QFETCH(bool, created);

    ParameterMapping mapping(
        "deviceData.settings.time",
        treeFromJson("{'behavior': ['DontMapValue', 'DontMapTransactions'], 'type': 'GroupToggle',"
                     " 'depends': 'ip_ntp', 'override': {'readScope': {'value': 'User'},"
                     " 'toggleElementId': {'value': 'ntp'}, 'writeScope': {'value': 'Technician'}}}"),
        {});
    const QVariantMap meta = metaTree({{property, {"brrrr", 1}}});
    const QVariantMap mapped = GroupToggleParameterMetaMappingBehavior().map(mapping, meta);
    if (!created) {
        COMPARE_TREE(mapped, meta);
        return;
    }
    // The toggleElementId override is applied, but both scopes stay Unknown despite their
    // overrides.
    COMPARE_TREE(parameterNode(mapped, "deviceData.settings.time"),
                 treeFromJson("{'type': 'GroupToggleDeviceData', 'properties': {'toggleElementId': 'ntp', "
                              "'type': 'GroupToggle', 'enabled': true, 'readScope': 'Unknown', "
                              "'writeScope': 'Unknown'}}"));
}

void TestMappingBehaviors::nodeNeedsItsProperty()
{
    ParameterMapping mapping = comprPressureMapping();
    const QVariantMap meta = metaTree({{"Other", {"frrrr", 1}}});
    // When the mapping's property is not in the tree, each of the three behaviors returns the tree
    // unchanged.
    COMPARE_TREE(NumberParameterMetaMappingBehavior().map(mapping, meta), meta);
    COMPARE_TREE(OptionParameterMetaMappingBehavior().map(mapping, meta), meta);
    COMPARE_TREE(DefaultTransactionResultBehavior().map(mapping, meta), meta);
}

QTEST_GUILESS_MAIN(TestMappingBehaviors)
#include "tst_mappingbehaviors.moc"
