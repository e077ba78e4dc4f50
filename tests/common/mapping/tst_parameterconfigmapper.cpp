/*
 * Tests ParameterConfigMapper and MappingRecipeCreator by building small device trees as nested
 * QVariantMaps and checking the mapped trees. The helpers in the anonymous namespace build three
 * kinds of input: meta trees of PropertyDeviceData nodes from name -> [descriptor, value] pairs,
 * value or transaction trees under deviceData.children.properties, and helpers that walk paths
 * through them. A mapper must be given mapMeta first, because that call builds the recipes that
 * mapValue, mapTransaction, mapTransactionState and mapTransactionRead use. Before that call those
 * four return their input unchanged. The cases cover how a mapping's meta type is chosen, which
 * behaviour classes a recipe holds, the nodes of a worked example, repeated mapMeta calls, the
 * serial number fallback and a pwrbutton transaction round trip.
 */
#include <QtTest>

#include "mapping/mappingrecipe.h"
#include "mapping/mappingrecipecreator.h"
#include "mapping/parameterconfigmapper.h"
#include "mapping/parametermappingbehavior.h"
#include "treefixtures.h"

namespace {

// A meta-value tree as the property reader delivers it: name -> [descriptor, value].
QVariantMap metaTree(const QVariantMap& properties)
{
    // Each property becomes a PropertyDeviceData node with the descriptor as meta and the value as
    // value, while number and type stay empty; QList::value gives an invalid QVariant for a
    // missing pair element instead of failing.
    QVariantMap nodes;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QVariantList pair = it.value().toList();
        nodes.insert(it.key(), QVariantMap{{"type", "PropertyDeviceData"},
                                           {"properties", QVariantMap{{"meta", pair.value(0)},
                                                                      {"number", ""},
                                                                      {"type", ""},
                                                                      {"value", pair.value(1)}}}});
    }
    // The nodes end up at deviceData.children.properties.children, the same path that tree() uses
    // for value and transaction nodes.
    return {{"deviceData",
             QVariantMap{{"type", "DeviceData"},
                         {"children", QVariantMap{{"properties", QVariantMap{{"type", "PropertyDeviceData"},
                                                                             {"children", nodes}}}}}}}};
}

// A value or transaction tree: name -> node.
QVariantMap tree(const QVariantMap& nodes, const QVariantMap& branches = {})
{
    // The branches are copied first, so a "properties" key among them is overwritten by the node
    // map, while other branches such as settings stay beside it.
    QVariantMap children = branches;
    children.insert("properties", QVariantMap{{"children", nodes}});
    return {{"deviceData", QVariantMap{{"children", children}}}};
}

// Follows each key through nested maps; a missing key or a step that is not a map turns into an
// empty map and then an invalid QVariant, so tests can check that a node is absent with isValid().
QVariant at(const QVariantMap& map, const QStringList& path)
{
    QVariant current = map;
    for (const QString& key : path)
        current = current.toMap().value(key);
    return current;
}

// The device of the worked number example: type 0x0142523a, whose table maps "comprpressure".
QVariantMap comprPressureDevice()
{
    // DEV_SN carries the marker text, so the serial number case falls back to PCB_SN 'P-42'. The
    // ComprPressure entries feed the expected number node: max 10.0, the range 6 to 8 from SetL
    // and SetH, and the unit 'bar'. IP_DHCP feeds the dhcp toggle of the network group.
    return metaTree(
        treeFromJson("{'DEV_TYPE': ['urrrr', '21123642'], 'DEV_SN': ['srrrr', 'SN_not_set'],"
                     " 'PCB_SN': ['srrrr', 'P-42'], 'ComprPressure': ['frrrr3.1', 5.0],"
                     " 'ComprPressure_Max': ['frrrr3.1', 10.0], 'ComprPressure_SetL': ['frrrr3.1', 6.0],"
                     " 'ComprPressure_SetH': ['frrrr3.1', 8.0], 'ComprPressure_Unit': ['s', 'bar'],"
                     " 'IP_DHCP': ['brrrr', 1]}"));
}

// A device of type 0x0140321a, whose settings.pwrbutton writes "pwrbutton".
QVariantMap pwrbuttonDevice(bool withState)
{
    // PwrButton is the property that gets written; PwrButton_State is added only when withState is
    // set, so the tests cover the device both with and without the property that is read back.
    QVariantMap properties = treeFromJson("{'DEV_TYPE': ['urrrr', '20984346'], 'PwrButton': ['uwwww', 0]}");
    if (withState)
        properties.insert("PwrButton_State", treeFromJson("{'v': ['urrrr', 1]}").value("v"));
    return metaTree(properties);
}

// Puts the parameter-side transaction at settings.children.pwrbutton.transaction next to the
// property nodes, so one tree carries both sides of the transaction.
QVariantMap pwrbuttonTree(const char* parameter, const QVariantMap& properties)
{
    return tree(
        properties,
        {{"settings",
          QVariantMap{{"children",
                       QVariantMap{{"pwrbutton", QVariantMap{{"transaction", treeFromJson(parameter)}}}}}}}});
}

// Null gives an empty string, so a behaviour the recipe lacks compares equal to "" in the expected
// class lists.
QString className(QObject* object)
{
    return object ? QString(object->metaObject()->className()) : QString();
}

} // namespace

// Each slot runs as a QtTest case, and each _data slot supplies the rows for the slot with the
// same name without the suffix.
class TestParameterConfigMapper : public QObject
{
    Q_OBJECT

private slots:
    void metaType_data();
    void metaType();
    void recipeShapes_data();
    void recipeShapes();
    void slotsPassBeforeMapMeta();
    void numberNodeOfTheWorkedExample();
    void mapMetaAgainReplacesRecipes();
    void serialNumberFromPcb_data();
    void serialNumberFromPcb();
    void pwrbuttonTransaction_data();
    void pwrbuttonTransaction();
    void pwrbuttonOutcome();
};

void TestParameterConfigMapper::metaType_data()
{
    // entry is the mapping entry as relaxed JSON, behaviors holds the behaviour names, meta is the
    // property descriptor and kind is the expected result of metaTypeOf.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("behaviors");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("kind");

    QTest::newRow("numeric descriptor") << "{}" << QStringList{} << "frrrr3.1"
                                        << "Number";
    QTest::newRow("text descriptor") << "{}" << QStringList{} << "srrrr"
                                     << "Value";
    QTest::newRow("no descriptor") << "{}" << QStringList{} << ""
                                   << "Value";
    // These rows fix the order of precedence: a 'type' in the entry wins, then a WriteOption
    // behaviour gives Option, and otherwise the descriptor decides. 'frrrr3.1' gives Number, while
    // 'srrrr' and an empty descriptor give Value.
    QTest::newRow("write option beats numeric") << "{}" << QStringList{"WriteOption"} << "drrrr"
                                                << "Option";
    QTest::newRow("type beats write option") << "{'type': 'Number'}" << QStringList{"WriteOption"} << "srrrr"
                                             << "Number";
    QTest::newRow("own type text") << "{'type': 'Fancy'}" << QStringList{} << "drrrr"
                                   << "Fancy";
    // Behaviour names are matched with case: "writeoption" is ignored, so 'srrrr' falls back to
    // Value.
    QTest::newRow("behaviours compare exactly") << "{}" << QStringList{"writeoption"} << "srrrr"
                                                << "Value";
}

void TestParameterConfigMapper::metaType()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, behaviors);
    QFETCH(QString, meta);
    QFETCH(QString, kind);
    const ParameterMapping mapping("deviceData.x", treeFromJson(entry.toUtf8().constData()), behaviors);
    QCOMPARE(MappingRecipeCreator::metaTypeOf(mapping, meta), kind);
}

void TestParameterConfigMapper::recipeShapes_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("behaviors");
    QTest::addColumn<QString>("meta");
    // Classes of the meta, value, transaction, transaction result and transaction read behaviours.
    QTest::addColumn<QStringList>("classes");

    // Shared expected class name for the transaction behaviour column.
    const QString all = "DefaultTransactionBehavior";
    QTest::newRow("option") << "{'type': 'Option'}" << QStringList{} << "urrrr"
                            << QStringList{
                                   "OptionParameterMetaMappingBehavior", "DefaultValueMappingBehavior", all,
                                   "DefaultTransactionResultBehavior", "DefaultTransactionReadBehavior"};
    // DontMapValue together with DontMapTransactions leaves the value, transaction and result
    // behaviours null, yet a read behaviour is still created.
    QTest::newRow("group toggle") << "{'type': 'GroupToggle'}"
                                  << QStringList{"DontMapValue", "DontMapTransactions"} << ""
                                  << QStringList{"GroupToggleParameterMetaMappingBehavior", "", "", "",
                                                 "DefaultTransactionReadBehavior"};
    // DontMapTransactions alone drops the transaction and result behaviours but keeps the value
    // behaviour; every row still expects a read behaviour.
    QTest::newRow("no transactions") << "{}" << QStringList{"DontMapTransactions"} << "frrrr3.1"
                                     << QStringList{"NumberParameterMetaMappingBehavior",
                                                    "DefaultValueMappingBehavior", "", "",
                                                    "DefaultTransactionReadBehavior"};
    QTest::newRow("serial number") << "{}" << QStringList{"SerialNumber"} << "srrrr"
                                   << QStringList{"ValueParameterMetaMappingBehavior",
                                                  "SerialNumberValueMappingBehavior", all,
                                                  "DefaultTransactionResultBehavior",
                                                  "DefaultTransactionReadBehavior"};
    // DontMapValue wins over SerialNumber: the value column is empty even though the serial number
    // behaviour was asked for.
    QTest::newRow("serial number without value")
        << "{}" << QStringList{"DontMapValue", "SerialNumber"} << "srrrr"
        << QStringList{"ValueParameterMetaMappingBehavior", "", all, "DefaultTransactionResultBehavior",
                       "DefaultTransactionReadBehavior"};
    // An explicit 'Value' type wins over the numeric-looking descriptor 'frrrr'.
    QTest::newRow("own type text") << "{'type': 'Value'}" << QStringList{} << "frrrr"
                                   << QStringList{"ValueParameterMetaMappingBehavior",
                                                  "DefaultValueMappingBehavior", all,
                                                  "DefaultTransactionResultBehavior",
                                                  "DefaultTransactionReadBehavior"};
}

void TestParameterConfigMapper::recipeShapes()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, behaviors);
    QFETCH(QString, meta);
    QFETCH(QStringList, classes);

    const ParameterMapping mapping("deviceData.x", treeFromJson(entry.toUtf8().constData()), behaviors);
    // create hands back a recipe without a parent, as the next line checks, so the QScopedPointer
    // is what deletes it.
    QScopedPointer<MappingRecipe> recipe(MappingRecipeCreator().create(mapping, meta));
    QVERIFY(!recipe->parent());
    QCOMPARE(
        (QStringList{className(recipe->metaBehavior()), className(recipe->valueBehavior()),
                     className(recipe->transactionBehavior()), className(recipe->transactionResultBehavior()),
                     className(recipe->transactionReadBehavior())}),
        classes);
    // Every child must be parented to the recipe, so deleting the recipe also deletes its
    // behaviours.
    for (QObject* behavior : recipe->children())
        QCOMPARE(behavior->parent(), recipe.data());
}

void TestParameterConfigMapper::slotsPassBeforeMapMeta()
{
    // mapMeta is never called, so the mapper holds no recipes and every mapping slot must return
    // its input.
    ParameterConfigMapper mapper;
    const QVariantMap values = tree(treeFromJson("{'DEV_SN': {'value': 'A1'}}"));
    COMPARE_TREE(mapper.mapValue(values), values);
    COMPARE_TREE(mapper.mapTransaction(values), values);
    COMPARE_TREE(mapper.mapTransactionState(values), values);
    COMPARE_TREE(mapper.mapTransactionRead(values), values);
}

void TestParameterConfigMapper::numberNodeOfTheWorkedExample()
{
    ParameterConfigMapper mapper;
    // The dashboard and settings nodes checked below are not in the input; mapMeta adds them for
    // this device.
    const QVariantMap mapped = mapper.mapMeta(comprPressureDevice());
    COMPARE_TREE(
        at(mapped, {"deviceData", "children", "dashboard", "children", "comprpressure"}),
        treeFromJson("{'type': 'NumberDeviceData', 'properties': {'max': 10.0, 'min': null, "
                     "'precision': 1, 'unit': 'bar', 'ranges': [{'start': 6, 'end': 8, 'type': 'green'}], "
                     "'step': 0, 'type': 'ParameterNumber', 'enabled': true, 'readScope': 'User', "
                     "'widget': 'Unknown', 'writeScope': 'Unknown'}}"));
    // The group is created before its children, which keep it.
    COMPARE_TREE(at(mapped, {"deviceData", "children", "settings", "children", "network", "properties"}),
                 treeFromJson("{'toggleElementId': 'dhcp', 'type': 'GroupToggle', 'enabled': true, "
                              "'readScope': 'Unknown', 'writeScope': 'Unknown'}"));
    // dhcp is a child of the network group and is mapped as a plain value node.
    QCOMPARE(
        at(mapped, {"deviceData", "children", "settings", "children", "network", "children", "dhcp", "type"}),
        QVariant("ValueDeviceData"));
    // Entries without a property on the device add nothing.
    QVERIFY(!at(mapped, {"deviceData", "children", "dashboard", "children", "connector"}).isValid());
    // The time group is absent as well, since the device has no property that would fill it.
    QVERIFY(!at(mapped, {"deviceData", "children", "settings", "children", "time"}).isValid());
    // A single mapMeta call must leave exactly 26 + 28 recipes.
    QCOMPARE(mapper.recipes().size(), 26 + 28);
}

void TestParameterConfigMapper::mapMetaAgainReplacesRecipes()
{
    // One mapper maps the meta once and another maps it twice; the two must give the same trees
    // and recipe counts.
    const QVariantMap meta = comprPressureDevice();
    const QVariantMap values =
        tree(treeFromJson("{'DEV_SN': {'value': 'D-1'}, 'ComprPressure': {'value': 5.5},"
                          " 'ComprPressure_SetL': {'value': 6.0}}"));

    ParameterConfigMapper once;
    const QVariantMap first = once.mapMeta(meta);
    const QVariantMap valuesOnce = once.mapValue(values);

    ParameterConfigMapper twice;
    twice.mapMeta(meta);
    // The QPointer follows a recipe from the first run. It turns null once the second mapMeta
    // deletes that recipe, which shows old recipes are destroyed rather than kept.
    QPointer<MappingRecipe> earlier = twice.recipes().first();
    COMPARE_TREE(twice.mapMeta(meta), first);
    QVERIFY(earlier.isNull());
    // Equal counts show that a second mapMeta does not add recipes on top of the first set.
    QCOMPARE(twice.recipes().size(), once.recipes().size());
    COMPARE_TREE(twice.mapValue(values), valuesOnce);
    // The SetL value of 6.0 lands at settings.comprpressure.setl as a plain value map.
    QCOMPARE(at(valuesOnce,
                {"deviceData", "children", "settings", "children", "comprpressure", "children", "setl"}),
             QVariant(QVariantMap{{"value", 6.0}}));
}

void TestParameterConfigMapper::serialNumberFromPcb_data()
{
    QTest::addColumn<QString>("devSn");
    QTest::addColumn<QString>("expected");

    // The marker is recognised after trimming and regardless of case, so " sn_not_set" is replaced
    // by the PCB_SN 'P-42'; any other text, such as 'D-1', is kept.
    QTest::newRow("marker") << "SN_not_set"
                            << "P-42";
    QTest::newRow("marker with blanks") << "  SN_not_set "
                                        << "P-42";
    QTest::newRow("marker in small letters after a blank") << " sn_not_set"
                                                           << "P-42";
    QTest::newRow("real number") << "D-1"
                                 << "D-1";
}

void TestParameterConfigMapper::serialNumberFromPcb()
{
    QFETCH(QString, devSn);
    QFETCH(QString, expected);

    ParameterConfigMapper mapper;
    mapper.mapMeta(comprPressureDevice());
    const QVariantMap values =
        tree({{"DEV_SN", QVariantMap{{"value", devSn}}}, {"PCB_SN", QVariantMap{{"value", "P-42"}}}});
    // The serial number is expected at info.children.sn.
    QCOMPARE(at(mapper.mapValue(values), {"deviceData", "children", "info", "children", "sn"}),
             QVariant(QVariantMap{{"value", expected}}));
}

void TestParameterConfigMapper::pwrbuttonTransaction_data()
{
    QTest::addColumn<bool>("withState");
    // With true the device has PwrButton_State as well; with false it has only PwrButton.
    QTest::newRow("device with the selected property") << true;
    // The "write" target still receives the change when the selected property is missing.
    QTest::newRow("device without it") << false;
}

void TestParameterConfigMapper::pwrbuttonTransaction()
{
    QFETCH(bool, withState);

    ParameterConfigMapper mapper;
    mapper.mapMeta(pwrbuttonDevice(withState));
    // The property nodes start empty, and mapTransaction writes the transaction into them.
    QVariantMap nodes{{"PwrButton", QVariantMap{}}};
    if (withState)
        nodes.insert("PwrButton_State", QVariantMap{});
    // The parameter transaction has value 0, but PwrButton is expected to get value 1; the id and
    // state pass through unchanged.
    const QVariantMap pending = pwrbuttonTree("{'id': 'tx-9', 'state': 'Pending', 'value': 0}", nodes);
    const QVariantMap mapped = mapper.mapTransaction(pending);
    COMPARE_TREE(at(mapped, {"deviceData", "children", "properties", "children", "PwrButton", "transaction"}),
                 treeFromJson("{'id': 'tx-9', 'state': 'Pending', 'value': 1}"));
    // Mapping the result again changes nothing.
    COMPARE_TREE(mapper.mapTransaction(mapped), mapped);
}

void TestParameterConfigMapper::pwrbuttonOutcome()
{
    ParameterConfigMapper mapper;
    mapper.mapMeta(pwrbuttonDevice(true));
    const QStringList parameter{"deviceData", "children", "settings", "children", "pwrbutton", "transaction"};
    const char* pending = "{'id': 'tx-9', 'state': 'Pending', 'value': 0}";

    // The property transaction has no state yet, so mapTransactionState must leave the tree as it
    // is.
    const QVariantMap noState = pwrbuttonTree(
        pending,
        treeFromJson("{'PwrButton': {'transaction': {'id': 'tx-9', 'value': 1}}, 'PwrButton_State': {}}"));
    COMPARE_TREE(mapper.mapTransactionState(noState), noState);

    // PwrButton reports Success, and the parameter transaction is expected to take that state with
    // value 1.
    const QVariantMap written =
        pwrbuttonTree(pending, treeFromJson("{'PwrButton': {'transaction': {'id': 'tx-9', 'state': "
                                            "'Success', 'value': 1}}, 'PwrButton_State': {}}"));
    const QVariantMap success = mapper.mapTransactionState(written);
    COMPARE_TREE(at(success, parameter), treeFromJson("{'id': 'tx-9', 'state': 'Success', 'value': 1}"));

    // The read-back goes to the selected property and its confirmation comes back from there.
    const QVariantMap readBack = mapper.mapTransactionRead(success);
    COMPARE_TREE(
        at(readBack, {"deviceData", "children", "properties", "children", "PwrButton_State", "transaction"}),
        treeFromJson("{'id': 'tx-9', 'state': 'Success', 'value': 1}"));
    // Here only PwrButton_State reports, with state Confirmed, and that state must reach the
    // parameter transaction.
    const QVariantMap confirmed = pwrbuttonTree("{'id': 'tx-9', 'state': 'Success', 'value': 1}",
                                                treeFromJson("{'PwrButton_State': {'transaction': {'id': "
                                                             "'tx-9', 'state': 'Confirmed', 'value': 1}}}"));
    COMPARE_TREE(at(mapper.mapTransactionState(confirmed), parameter),
                 treeFromJson("{'id': 'tx-9', 'state': 'Confirmed', 'value': 1}"));
}

// QTEST_GUILESS_MAIN runs the tests without a GUI application; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestParameterConfigMapper)
#include "tst_parameterconfigmapper.moc"
