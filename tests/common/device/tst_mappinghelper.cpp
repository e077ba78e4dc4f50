/*
 * Tests the MappingHelper functions that read and write nested QVariantMap trees. They cover
 * case-blind key lookup, reading and writing maps and values by dotted text or by a list of keys,
 * merging, filling existing keys, removing empty entries, finding the paths of a key, and matching
 * or replacing the maps found under a key. Each data-driven check has a _data slot that fills
 * QTest rows and a slot of the same name that fetches one row, calls the helper and compares the
 * resulting tree with COMPARE_TREE. Where a warnings column exists, the slot also compares, in
 * order, the warnings that LogCapture took from the helper's logging category. The
 * anonymous-namespace wrappers let one table hold both path forms by choosing the overload from
 * the path variant's type.
 */
#include <QtTest>

#include "device/mappinghelper.h"
#include "treefixtures.h"

namespace {

// The logging category that LogCapture listens to. Only warnings of this category are compared, so
// a row with an empty warnings list asserts that the helper stayed silent in this category for
// that call.
const char* const mappingCategory = "orxlink.helpers.mapping";

// Builds the exact warning text logged when a value met on a path is not a map. The key named is
// the one whose value failed to convert: for path "A.b.c" over {'a': {'b': 'text'}} it is "b", not
// "c".
QString cannotConvert(const QString& key)
{
    return QStringLiteral("Cannot convert %1 to QVariantMap. Check your input!").arg(key);
}

// Builds the exact warning text logged when a write finds a value that is not a map where a map
// would have to go, at the end of the path or on the way there. In every such row below, the tree
// comes back unchanged.
QString alreadyContains(const QString& key)
{
    return QStringLiteral(
               "Tree already contains %1, which cannot be converted to QVariantMap. Check your input!")
        .arg(key);
}

// A path column holds either a dotted QString or a QStringList.
QVariantMap getMapAt(const QVariantMap& tree, const QVariant& path)
{
    // A QStringList variant selects the list overload, where each element is one whole key, so
    // names containing dots stay intact. Any other variant goes through toString to the dotted
    // overload, which splits at every dot.
    if (path.userType() == QMetaType::QStringList)
        return MappingHelper::getMap(tree, path.toStringList());
    return MappingHelper::getMap(tree, path.toString());
}

QVariantMap setMapAt(const QVariantMap& tree, const QVariant& path, const QVariantMap& value,
                     const QString& type)
{
    if (path.userType() == QMetaType::QStringList)
        return MappingHelper::setMap(tree, path.toStringList(), value, type);
    return MappingHelper::setMap(tree, path.toString(), value, type);
}

// Same dispatch as the two wrappers above. The value here can be any QVariant, not only a map.
QVariantMap setValueAt(const QVariantMap& tree, const QVariant& path, const QVariant& value)
{
    if (path.userType() == QMetaType::QStringList)
        return MappingHelper::setValue(tree, path.toStringList(), value);
    return MappingHelper::setValue(tree, path.toString(), value);
}

// Builds the predicate that setAllMatching applies to each map it finds. An empty state gives a
// default-constructed MapPredicate, which the "empty predicate" row shows matches every map found.
// Otherwise a map matches when its "state" entry equals the text, so with the fixture below,
// 'Failed' matches only child a.
MappingHelper::MapPredicate stateIs(const QString& state)
{
    if (state.isEmpty())
        return {};
    return [state](const QVariantMap& map) {
        // The key "state" is looked up exactly, without case folding. A map without it yields an
        // invalid QVariant, which never equals the non-empty text variant built here.
        return map.value(QStringLiteral("state")) == QVariant(state);
    };
}

} // namespace

// QTest runs the private slots in declaration order, and each name_data slot supplies the rows for
// the slot of the same name.
class TestMappingHelper : public QObject
{
    Q_OBJECT

private slots:
    void caseBlindLookup();
    void getMap_data();
    void getMap();
    void setMap_data();
    void setMap();
    void setValue_data();
    void setValue();
    void mergeMaps_data();
    void mergeMaps();
    void fillExisting_data();
    void fillExisting();
    void removeEmpty_data();
    void removeEmpty();
    void findPaths_data();
    void findPaths();
    void containsTransactionState_data();
    void containsTransactionState();
    void containsMatchingWithoutPredicate();
    void setAllMatching_data();
    void setAllMatching();
};

// containsKey, actualKey and valueOf all compare whole keys without regard to case. When nothing
// matches, actualKey hands back the spelling it was asked for, and valueOf returns its default
// argument, or an invalid QVariant when none is given.
void TestMappingHelper::caseBlindLookup()
{
    // Type sorts before type: the first match in key order wins.
    const QVariantMap map = treeFromJson("{'type': 2, 'Type': 1, 'Info': 3}");
    QVERIFY(MappingHelper::containsKey(map, QStringLiteral("INFO")));
    // A prefix is not a match: "inf" fails against 'Info' because the comparison covers the full
    // key.
    QVERIFY(!MappingHelper::containsKey(map, QStringLiteral("inf")));
    QCOMPARE(MappingHelper::actualKey(map, QStringLiteral("TYPE")), QStringLiteral("Type"));
    QCOMPARE(MappingHelper::actualKey(map, QStringLiteral("info")), QStringLiteral("Info"));
    // Returning the asked spelling unchanged when no key matches lets a caller use the result
    // directly as a new key to insert.
    QCOMPARE(MappingHelper::actualKey(map, QStringLiteral("Missing")), QStringLiteral("Missing"));
    // "tYpE" resolves to 'Type', the first match in QVariantMap's key order, so the value read is
    // 1, not the 2 stored under 'type'.
    QCOMPARE(MappingHelper::valueOf(map, QStringLiteral("tYpE")).toInt(), 1);
    QCOMPARE(MappingHelper::valueOf(map, QStringLiteral("missing"), 7).toInt(), 7);
    QVERIFY(!MappingHelper::valueOf(map, QStringLiteral("missing")).isValid());
    // Letters beyond ASCII are lower-cased as well.
    const QVariantMap umlauts = treeFromJson("{'Ärger': 4}");
    QCOMPARE(MappingHelper::actualKey(umlauts, QStringLiteral("äRGER")), QStringLiteral("Ärger"));
    // Case folding does not drop accents, so "Arger" does not match 'Ärger'.
    QVERIFY(!MappingHelper::containsKey(umlauts, QStringLiteral("Arger")));
}

// Columns: the tree searched, the path in either form, the map expected back, and the warnings
// expected in order. The rows cover empty paths, case-blind steps, values that are not maps on the
// way, and the difference between the dotted and list forms for names that contain dots.
void TestMappingHelper::getMap_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QVariant>("path");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QStringList>("warnings");

    const QVariantMap device = treeFromJson(
        "{'deviceData': {'children': {'settings': {'type': 'GroupDeviceData', 'children': {}}}}}");
    const QVariantMap settings = treeFromJson("{'type': 'GroupDeviceData', 'children': {}}");

    // An empty QStringList has no steps, so the whole tree comes back. The next row shows that
    // empty text is different: it is one step with the empty key.
    QTest::newRow("empty list path is the tree")
        << device << QVariant(QStringList()) << device << QStringList();
    // device has no '' key, so this behaves like any missing key: an empty map and no warning.
    QTest::newRow("empty text is one empty key")
        << device << QVariant(QString()) << QVariantMap() << QStringList();
    // The empty key is an ordinary key here: a tree that holds '' is read through it by an empty
    // text path.
    QTest::newRow("empty key found") << treeFromJson("{'': {'x': 1}}") << QVariant(QStringLiteral(""))
                                     << treeFromJson("{'x': 1}") << QStringList();
    QTest::newRow("dotted path") << device << QVariant(QStringLiteral("deviceData.children.settings"))
                                 << settings << QStringList();
    QTest::newRow("mixed case path") << device << QVariant(QStringLiteral("DEVICEDATA.Children.settings"))
                                     << settings << QStringList();
    QTest::newRow("first case-blind match in key order")
        << treeFromJson("{'type': {'v': 2}, 'Type': {'v': 1}}") << QVariant(QStringLiteral("TYPE"))
        << treeFromJson("{'v': 1}") << QStringList();
    // A missing key anywhere on the path yields an empty map without a warning. Only a present
    // value that is not a map produces a warning.
    QTest::newRow("missing intermediate map is silent")
        << device << QVariant(QStringLiteral("deviceData.nothing.settings")) << QVariantMap()
        << QStringList();
    // "A" finds 'a' case-blind, then 'b' holds a text that cannot be stepped through, so the
    // warning names 'b' and the result is empty.
    QTest::newRow("through a text") << treeFromJson("{'a': {'b': 'text'}}")
                                    << QVariant(QStringLiteral("A.b.c")) << QVariantMap()
                                    << QStringList{cannotConvert(QStringLiteral("b"))};
    // A list is never stepped into, even when its elements are maps that hold the next key.
    QTest::newRow("through a list") << treeFromJson("{'a': [{'b': 1}]}") << QVariant(QStringLiteral("a.b"))
                                    << QVariantMap() << QStringList{cannotConvert(QStringLiteral("a"))};
    QTest::newRow("through a null") << treeFromJson("{'a': null}") << QVariant(QStringLiteral("a.b"))
                                    << QVariantMap() << QStringList{cannotConvert(QStringLiteral("a"))};
    // The last step must also yield a map. A text at the end warns exactly like one met on the
    // way.
    QTest::newRow("ends at a text") << treeFromJson("{'a': 'text'}") << QVariant(QStringLiteral("a"))
                                    << QVariantMap() << QStringList{cannotConvert(QStringLiteral("a"))};

    const QVariantMap dotted = treeFromJson("{'properties': {'children': {'fw.version': {'value': 3}}}}");
    // The list form keeps "fw.version" as a single key, while "CHILDREN" still matches 'children'
    // case-blind.
    QTest::newRow("name with a dot through the list form")
        << dotted
        << QVariant(QStringList{QStringLiteral("properties"), QStringLiteral("CHILDREN"),
                                QStringLiteral("fw.version")})
        << treeFromJson("{'value': 3}") << QStringList();
    // The dotted form splits "fw.version" into "fw" and "version". There is no 'fw' key, so this
    // is a silent miss, not a warning.
    QTest::newRow("name with a dot splits in the dotted form")
        << dotted << QVariant(QStringLiteral("properties.children.fw.version")) << QVariantMap()
        << QStringList();

    // Built by hand so that the value under 'h' is a QVariantHash. The helper converts it to a map
    // instead of warning about it.
    QVariantMap hashTree;
    hashTree.insert(QStringLiteral("h"), QVariantHash{{QStringLiteral("x"), 1}});
    QTest::newRow("a hash counts as a map") << hashTree << QVariant(QStringLiteral("h"))
                                            << QVariantMap{{QStringLiteral("x"), 1}} << QStringList();
}

// Fetches one row and checks both the returned map and the exact list of warnings.
void TestMappingHelper::getMap()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QVariant, path);
    QFETCH(QVariantMap, expected);
    QFETCH(QStringList, warnings);

    // Created before the helper call so that every warning logged during the call is captured.
    LogCapture log(mappingCategory);
    COMPARE_TREE(getMapAt(tree, path), expected);
    QCOMPARE(log.warnings(), warnings);
}

// setMap writes a whole map at a path and can set a 'type' entry on the levels along the way.
// Columns: the starting tree, the path, the map to write, the type text, the expected tree and the
// expected warnings.
void TestMappingHelper::setMap_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QVariant>("path");
    QTest::addColumn<QVariantMap>("value");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QStringList>("warnings");

    const QVariantMap x = treeFromJson("{'x': 1}");
    const QString group = QStringLiteral("GroupDeviceData");

    // Each missing level created on the way gets 'type' set to the type argument. The written map
    // itself does not get one: 'c' holds only {'x': 1}.
    QTest::newRow("missing levels get the type")
        << QVariantMap() << QVariant(QStringLiteral("a.b.c")) << x << group
        << treeFromJson("{'a': {'type': 'GroupDeviceData', 'b': {'type': 'GroupDeviceData', 'c': {'x': 1}}}}")
        << QStringList();
    // A level whose key is "children" is created without a type, while 'a' above it still gets
    // one.
    QTest::newRow("children levels get no type")
        << QVariantMap() << QVariant(QStringLiteral("a.children.c")) << x << group
        << treeFromJson("{'a': {'type': 'GroupDeviceData', 'children': {'c': {'x': 1}}}}") << QStringList();
    // An existing level keeps its own 'type' 'Old' and its other keys, and the new map is added
    // beside them.
    QTest::newRow("an existing type stays")
        << treeFromJson("{'a': {'type': 'Old', 'k': 1}}") << QVariant(QStringLiteral("a.b")) << x << group
        << treeFromJson("{'a': {'type': 'Old', 'k': 1, 'b': {'x': 1}}}") << QStringList();
    // An empty type text adds no 'type' key anywhere.
    QTest::newRow("empty type adds none")
        << treeFromJson("{'a': {'k': 1}}") << QVariant(QStringLiteral("a.b")) << x << QString()
        << treeFromJson("{'a': {'k': 1, 'b': {'x': 1}}}") << QStringList();
    // "INFO" resolves to the existing 'Info', so no second level is made. The new key 'name' is
    // written as it was given.
    QTest::newRow("writes to the map's own spelling")
        << treeFromJson("{'Info': {'sn': 1}}") << QVariant(QStringLiteral("INFO.name")) << x << QString()
        << treeFromJson("{'Info': {'sn': 1, 'name': {'x': 1}}}") << QStringList();
    // "B" resolves to 'b', and the old map there is replaced as a whole, not merged: 'old' is
    // gone.
    QTest::newRow("value map replaces the old one")
        << treeFromJson("{'a': {'b': {'old': 1}}}") << QVariant(QStringLiteral("a.B")) << x << QString()
        << treeFromJson("{'a': {'b': {'x': 1}}}") << QStringList();
    // A value that is not a map at the target is kept, a warning is logged, and nothing is
    // written.
    QTest::newRow("a text at the end is not replaced")
        << treeFromJson("{'a': 'text'}") << QVariant(QStringLiteral("a")) << x << QString()
        << treeFromJson("{'a': 'text'}") << QStringList{alreadyContains(QStringLiteral("a"))};
    // With no steps, the value map becomes the entire result and the type is not applied, so the
    // result is exactly x and the old key 'a' is dropped.
    QTest::newRow("empty list path replaces the tree")
        << treeFromJson("{'a': 1}") << QVariant(QStringList()) << x << group << x << QStringList();
    // A value that is not a map on the way aborts the whole write. The untouched 'k' shows that
    // the tree is returned as it was.
    QTest::newRow("text on the way stops the write")
        << treeFromJson("{'a': 'text', 'k': 1}") << QVariant(QStringLiteral("a.b")) << x << QString()
        << treeFromJson("{'a': 'text', 'k': 1}") << QStringList{alreadyContains(QStringLiteral("a"))};
    // The warning names 'b', the key whose list blocked the step, not 'c'.
    QTest::newRow("list on the way stops the write")
        << treeFromJson("{'a': {'b': [1]}}") << QVariant(QStringLiteral("a.b.c")) << x << QString()
        << treeFromJson("{'a': {'b': [1]}}") << QStringList{alreadyContains(QStringLiteral("b"))};
    // Missing levels are created from the list form, keeping the dotted name as one key. No type
    // is added because the type text is empty.
    QTest::newRow("name with a dot through the list form")
        << QVariantMap()
        << QVariant(QStringList{QStringLiteral("properties"), QStringLiteral("children"),
                                QStringLiteral("fw.ver")})
        << x << QString() << treeFromJson("{'properties': {'children': {'fw.ver': {'x': 1}}}}")
        << QStringList();
}

// Same fetch, capture and compare pattern as getMap, with the extra value and type columns passed
// to setMap.
void TestMappingHelper::setMap()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QVariant, path);
    QFETCH(QVariantMap, value);
    QFETCH(QString, type);
    QFETCH(QVariantMap, expected);
    QFETCH(QStringList, warnings);

    LogCapture log(mappingCategory);
    COMPARE_TREE(setMapAt(tree, path, value, type), expected);
    QCOMPARE(log.warnings(), warnings);
}

// setValue writes any QVariant at a path. Missing levels are created without a type, and a map in
// the way at the last step is simply overwritten.
void TestMappingHelper::setValue_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QVariant>("path");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariantMap>("expected");
    QTest::addColumn<QStringList>("warnings");

    const QVariant sn(QStringLiteral("SN1"));

    // "info" resolves to the existing 'Info', and the new key 'sn' is written exactly as spelled
    // in the path.
    QTest::newRow("writes under the existing spelling")
        << treeFromJson("{'Info': {}}") << QVariant(QStringLiteral("info.sn")) << sn
        << treeFromJson("{'Info': {'sn': 'SN1'}}") << QStringList();
    // "sn" finds 'SN', and the value is overwritten under the stored spelling 'SN', not the
    // spelling in the path.
    QTest::newRow("replaces a value under its own spelling")
        << treeFromJson("{'Info': {'SN': 'old', 'k': 1}}") << QVariant(QStringLiteral("INFO.sn")) << sn
        << treeFromJson("{'Info': {'SN': 'SN1', 'k': 1}}") << QStringList();
    QTest::newRow("missing levels are created without type")
        << treeFromJson("{'k': 1}") << QVariant(QStringLiteral("a.b.c")) << QVariant(2)
        << treeFromJson("{'k': 1, 'a': {'b': {'c': 2}}}") << QStringList();
    // A one-key path writes at the top level, next to the existing keys.
    QTest::newRow("one key writes at the top")
        << treeFromJson("{'a': 1}") << QVariant(QStringLiteral("b")) << QVariant(2)
        << treeFromJson("{'a': 1, 'b': 2}") << QStringList();
    // Empty text is one empty key, so '' is written. The empty list at the end of this table
    // behaves differently.
    QTest::newRow("empty text writes the empty key")
        << QVariantMap() << QVariant(QStringLiteral("")) << QVariant(2) << treeFromJson("{'': 2}")
        << QStringList();
    // A value that is not a map replaces the whole map at 'b', including its nested 'c'.
    QTest::newRow("a value replaces a map")
        << treeFromJson("{'a': {'b': {'c': 1}}}") << QVariant(QStringLiteral("a.b")) << QVariant(5)
        << treeFromJson("{'a': {'b': 5}}") << QStringList();
    // A map value is stored as given, with the list inside it intact.
    QTest::newRow("map value") << QVariantMap() << QVariant(QStringLiteral("a.b"))
                               << QVariant(treeFromJson("{'x': [1, 2]}"))
                               << treeFromJson("{'a': {'b': {'x': [1, 2]}}}") << QStringList();
    // Two warnings arrive in this order, both naming 'a': first the failed conversion while
    // walking the path, then the refusal to write through the text. The tree is unchanged.
    QTest::newRow("text on the way leaves the tree unchanged")
        << treeFromJson("{'a': 'text'}") << QVariant(QStringLiteral("a.b")) << sn
        << treeFromJson("{'a': 'text'}")
        << QStringList{cannotConvert(QStringLiteral("a")), alreadyContains(QStringLiteral("a"))};
    QTest::newRow("name with a dot through the list form")
        << treeFromJson("{'Properties': {'children': {}}}")
        << QVariant(QStringList{QStringLiteral("properties"), QStringLiteral("children"),
                                QStringLiteral("fw.version")})
        << sn << treeFromJson("{'Properties': {'children': {'fw.version': 'SN1'}}}") << QStringList();
    // An empty list path leaves nowhere to put a plain value, so nothing is written and a warning
    // specific to this case is logged. For setMap, by contrast, an empty list replaces the tree.
    QTest::newRow("empty list path writes nothing")
        << treeFromJson("{'a': 1}") << QVariant(QStringList()) << sn << treeFromJson("{'a': 1}")
        << QStringList{QStringLiteral("Cannot set a value at an empty path. Check your input!")};
}

// Same pattern as setMap, through the setValueAt wrapper.
void TestMappingHelper::setValue()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QVariant, path);
    QFETCH(QVariant, value);
    QFETCH(QVariantMap, expected);
    QFETCH(QStringList, warnings);

    LogCapture log(mappingCategory);
    COMPARE_TREE(setValueAt(tree, path, value), expected);
    QCOMPARE(log.warnings(), warnings);
}

// mergeMaps folds second into first. Where both hold maps under the same exact key it recurses
// into them; in every other clash the value from second wins; keys that occur on only one side are
// all kept.
void TestMappingHelper::mergeMaps_data()
{
    QTest::addColumn<QVariantMap>("first");
    QTest::addColumn<QVariantMap>("second");
    QTest::addColumn<QVariantMap>("expected");

    QTest::newRow("nested maps merge")
        << treeFromJson("{'a': {'x': 1, 'y': 2}, 'k': 0}") << treeFromJson("{'a': {'y': 3}, 'n': 4}")
        << treeFromJson("{'a': {'x': 1, 'y': 3}, 'k': 0, 'n': 4}");
    // When the two values are not both maps, second wins, here a text over a map.
    QTest::newRow("a text replaces a map")
        << treeFromJson("{'a': {'x': 1}}") << treeFromJson("{'a': 't'}") << treeFromJson("{'a': 't'}");
    // A null is not a map, so there is no recursion: the map from second simply replaces it.
    QTest::newRow("a map replaces a null")
        << treeFromJson("{'a': null}") << treeFromJson("{'a': {'x': 1}}") << treeFromJson("{'a': {'x': 1}}");
    QTest::newRow("a null replaces a map")
        << treeFromJson("{'a': {'x': 1}}") << treeFromJson("{'a': null}") << treeFromJson("{'a': null}");
    // Lists are replaced, not concatenated: [1, 2] merged with [3] gives [3].
    QTest::newRow("lists are replaced")
        << treeFromJson("{'a': [1, 2]}") << treeFromJson("{'a': [3]}") << treeFromJson("{'a': [3]}");
    // Unlike the path lookups, merging compares keys exactly, so 'Info' and 'info' both stay as
    // separate entries.
    QTest::newRow("keys compare exactly")
        << treeFromJson("{'Info': {'a': 1}}") << treeFromJson("{'info': {'b': 2}}")
        << treeFromJson("{'Info': {'a': 1}, 'info': {'b': 2}}");
    // Recursion reaches any depth: 'a' under 'children' ends up with both v and w, and 'b' is
    // added.
    QTest::newRow("deep") << treeFromJson("{'d': {'children': {'a': {'v': 1}}}}")
                          << treeFromJson("{'d': {'children': {'a': {'w': 2}, 'b': {}}}}")
                          << treeFromJson("{'d': {'children': {'a': {'v': 1, 'w': 2}, 'b': {}}}}");
}

// No LogCapture is used here, so this check does not cover warnings from mergeMaps.
void TestMappingHelper::mergeMaps()
{
    QFETCH(QVariantMap, first);
    QFETCH(QVariantMap, second);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(MappingHelper::mergeMaps(first, second), expected);
}

// fillExisting copies values from source only for keys that target already has, and drops the keys
// found only in source. When recursive is false, a map from source replaces the target's map
// whole. When it is true, maps present on both sides are filled the same way, key by key.
void TestMappingHelper::fillExisting_data()
{
    QTest::addColumn<QVariantMap>("target");
    QTest::addColumn<QVariantMap>("source");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<QVariantMap>("expected");

    // 'a' takes 2 from source, and 'b' is dropped because target lacks it.
    QTest::newRow("only existing keys")
        << treeFromJson("{'a': 1}") << treeFromJson("{'a': 2, 'b': 3}") << false << treeFromJson("{'a': 2}");
    // Without recursion, 'p' is replaced as a whole: 'z' comes in and 'y' is lost.
    QTest::newRow("flat replaces whole maps")
        << treeFromJson("{'p': {'x': 1, 'y': 2}}") << treeFromJson("{'p': {'x': 5, 'z': 6}}") << false
        << treeFromJson("{'p': {'x': 5, 'z': 6}}");
    // With recursion, x becomes 5, y stays 2, z is dropped, and inside q, r becomes 2 while s is
    // dropped.
    QTest::newRow("recursive fills nested keys")
        << treeFromJson("{'p': {'x': 1, 'y': 2, 'q': {'r': 1}}}")
        << treeFromJson("{'p': {'x': 5, 'z': 6, 'q': {'r': 2, 's': 3}}}") << true
        << treeFromJson("{'p': {'x': 5, 'y': 2, 'q': {'r': 2}}}");
    // The target's null is not a map, so the source map replaces it as a whole, keys and all.
    QTest::newRow("recursive replaces a null by a map")
        << treeFromJson("{'p': null}") << treeFromJson("{'p': {'x': 1}}") << true
        << treeFromJson("{'p': {'x': 1}}");
    // Keys are compared exactly: 'type' does not fill 'Type', so the target is unchanged.
    QTest::newRow("keys compare exactly")
        << treeFromJson("{'Type': 1}") << treeFromJson("{'type': 2}") << true << treeFromJson("{'Type': 1}");
}

void TestMappingHelper::fillExisting()
{
    QFETCH(QVariantMap, target);
    QFETCH(QVariantMap, source);
    QFETCH(bool, recursive);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(MappingHelper::fillExisting(target, source, recursive), expected);
}

// removeEmpty drops entries that are null or invalid, empty maps, empty lists, empty string lists
// and empty hashes, and maps that become empty once their own entries are cleaned. It descends
// only into maps.
void TestMappingHelper::removeEmpty_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QVariantMap>("expected");

    // 'b' goes because its only entry, an empty list, is removed first. The empty text under 'd'
    // stays, unlike the null QString in the last row.
    QTest::newRow("nulls, empty maps and lists go")
        << treeFromJson("{'a': null, 'b': {'c': []}, 'd': '', 'e': [1]}")
        << treeFromJson("{'d': '', 'e': [1]}");
    // The cleanup cascades upward: c is null so it goes, then b is empty so it goes, while a keeps
    // d. The empty map 'e' goes too.
    QTest::newRow("nested") << treeFromJson("{'a': {'b': {'c': null}, 'd': 1}, 'e': {}}")
                            << treeFromJson("{'a': {'d': 1}}");
    // A list with elements is kept as it is: its null and empty-map elements are not removed.
    QTest::newRow("list elements are not cleaned")
        << treeFromJson("{'a': [null, {}]}") << treeFromJson("{'a': [null, {}]}");
    // Zero and false are values, not empty entries.
    QTest::newRow("zero and false stay")
        << treeFromJson("{'a': 0, 'b': false}") << treeFromJson("{'a': 0, 'b': false}");

    // Built by hand so that the entries hold an invalid QVariant, a null QString, a QStringList
    // and a QVariantHash directly.
    QVariantMap variants{{QStringLiteral("invalid"), QVariant()},
                         {QStringLiteral("nullText"), QString()},
                         {QStringLiteral("emptyNames"), QStringList()},
                         {QStringLiteral("emptyHash"), QVariantHash()},
                         {QStringLiteral("names"), QStringList{QStringLiteral("x")}},
                         {QStringLiteral("text"), QStringLiteral("x")}};
    // Only the non-empty string list and the text survive.
    QTest::newRow("invalid, null text, empty string list and hash go")
        << variants
        << QVariantMap{{QStringLiteral("names"), QStringList{QStringLiteral("x")}},
                       {QStringLiteral("text"), QStringLiteral("x")}};
}

void TestMappingHelper::removeEmpty()
{
    QFETCH(QVariantMap, map);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(MappingHelper::removeEmpty(map), expected);
}

// findPaths returns, as key lists, the path to every entry whose key equals the given key exactly.
// The order is depth-first, in key order, with an entry listed before anything found inside it.
void TestMappingHelper::findPaths_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<QStringList>>("expected");

    const QString transaction = QStringLiteral("transaction");
    // 'a' sorts before 'transaction', so the nested match under 'a' is listed before the top-level
    // one.
    QTest::newRow("depth first in key order")
        << treeFromJson("{'a': {'transaction': {'state': 'Failed'}}, 'transaction': 1}") << transaction
        << QList<QStringList>{{QStringLiteral("a"), transaction}, {transaction}};
    // A matching entry is listed first, and then its own map is searched, giving the outer path
    // before the inner one.
    QTest::newRow("outer occurrence first")
        << treeFromJson("{'transaction': {'x': {'transaction': {}}}}") << transaction
        << QList<QStringList>{{transaction}, {transaction, QStringLiteral("x"), transaction}};
    // There is no case folding here: neither 'Transaction' nor 'TRANSACTION' matches, so the
    // result is empty.
    QTest::newRow("keys compare exactly") << treeFromJson("{'Transaction': {}, 'b': {'TRANSACTION': 1}}")
                                          << transaction << QList<QStringList>();
    // Maps held inside lists are not searched.
    QTest::newRow("lists are not descended")
        << treeFromJson("{'a': [{'transaction': {}}]}") << transaction << QList<QStringList>();
    // An empty key matches every entry at every depth, in preorder: a, then a.b, then c.
    QTest::newRow("empty key lists every entry")
        << treeFromJson("{'a': {'b': 1}, 'c': 2}") << QString()
        << QList<QStringList>{
               {QStringLiteral("a")}, {QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}};
    // Paths come back as key lists, so 'fw.version' stays one element and can be passed to the
    // list-form overloads.
    QTest::newRow("names with dots stay one key")
        << treeFromJson("{'children': {'fw.version': {'transaction': {}}}}") << transaction
        << QList<QStringList>{{QStringLiteral("children"), QStringLiteral("fw.version"), transaction}};
}

// Compared with QCOMPARE on the whole list, so both the order and the contents of the paths must
// match.
void TestMappingHelper::findPaths()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, key);
    QFETCH(QList<QStringList>, expected);
    QCOMPARE(MappingHelper::findPaths(tree, key), expected);
}

// containsTransactionState(state, tree) is true when any map found under an exact 'transaction'
// key, at any depth, has a 'state' entry equal to the state text.
void TestMappingHelper::containsTransactionState_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QStringList>("warnings");

    // Three transactions: Pending at deviceData, Success under a, and the lowercase 'failed' under
    // b.
    const QVariantMap tree = treeFromJson("{'deviceData': {'transaction': {'state': 'Pending'}, 'children': {"
                                          "'a': {'transaction': {'id': '1', 'state': 'Success'}},"
                                          "'b': {'transaction': {'id': '2', 'state': 'failed'}}}}}");
    QTest::newRow("root state") << tree << QStringLiteral("Pending") << true << QStringList();
    QTest::newRow("nested state") << tree << QStringLiteral("Success") << true << QStringList();
    // The state text is not case-folded, so 'Failed' does not match b's 'failed'.
    QTest::newRow("state text compares exactly")
        << tree << QStringLiteral("Failed") << false << QStringList();
    QTest::newRow("absent state") << tree << QStringLiteral("Confirmed") << false << QStringList();
    // The 'transaction' key is matched exactly, so 'Transaction' is never inspected.
    QTest::newRow("transaction key compares exactly") << treeFromJson("{'Transaction': {'state': 'Failed'}}")
                                                      << QStringLiteral("Failed") << false << QStringList();
    // The top-level 'transaction' holds a text: it is warned about and skipped, and the search
    // goes on to x's map, which matches. The result is true, with one warning.
    QTest::newRow("a transaction that is not a map")
        << treeFromJson("{'transaction': 'Failed', 'x': {'transaction': {'state': 'Failed'}}}")
        << QStringLiteral("Failed") << true << QStringList{cannotConvert(QStringLiteral("transaction"))};
}

// The state comes first and the tree second, the reverse of most helpers here.
void TestMappingHelper::containsTransactionState()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, state);
    QFETCH(bool, expected);
    QFETCH(QStringList, warnings);

    LogCapture log(mappingCategory);
    QCOMPARE(MappingHelper::containsTransactionState(state, tree), expected);
    QCOMPARE(log.warnings(), warnings);
}

// With an empty predicate, containsMatching reports whether the key occurs at all: 'transaction'
// is found even though its value is the number 1.
void TestMappingHelper::containsMatchingWithoutPredicate()
{
    const QVariantMap tree = treeFromJson("{'a': {'transaction': 1}}");
    QVERIFY(MappingHelper::containsMatching(tree, QStringLiteral("transaction"), {}));
    QVERIFY(!MappingHelper::containsMatching(tree, QStringLiteral("messages"), {}));
}

// setAllMatching finds every 'transaction' path. Where the map there passes the predicate, or at
// every path when the predicate is empty, it writes the replacement. The expected trees show that
// the replacement's own 'type' is also set on the levels along the path, except the 'children'
// ones.
void TestMappingHelper::setAllMatching_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QVariantMap>("replacement");
    QTest::addColumn<QString>("matchState");
    QTest::addColumn<QVariantMap>("expected");

    // Two transactions, Failed under a and Success under b, and no 'type' on any level.
    const QVariantMap tree = treeFromJson("{'deviceData': {'children': {"
                                          "'a': {'transaction': {'id': '1', 'state': 'Failed'}},"
                                          "'b': {'transaction': {'id': '2', 'state': 'Success'}}}}}");
    // Only a's Failed transaction passes. It is replaced whole, so its 'id' is gone, and no type
    // is added because the replacement has none.
    QTest::newRow("only matching maps")
        << tree << treeFromJson("{'state': 'Pending'}") << QStringLiteral("Failed")
        << treeFromJson("{'deviceData': {'children': {"
                        "'a': {'transaction': {'state': 'Pending'}},"
                        "'b': {'transaction': {'id': '2', 'state': 'Success'}}}}}");
    // With no match, the result equals the input tree.
    QTest::newRow("no match leaves the tree")
        << tree << treeFromJson("{'state': 'Pending'}") << QStringLiteral("Confirmed") << tree;
    // Every transaction is replaced. 'T' from the replacement also appears on deviceData, a and b,
    // which had no type, but not on 'children'.
    QTest::newRow("empty predicate, replacement type marks the levels")
        << tree << treeFromJson("{'type': 'T', 'state': 'Pending'}") << QString()
        << treeFromJson("{'deviceData': {'type': 'T', 'children': {"
                        "'a': {'type': 'T', 'transaction': {'type': 'T', 'state': 'Pending'}},"
                        "'b': {'type': 'T', 'transaction': {'type': 'T', 'state': 'Pending'}}}}}");
    // The inner path is gone after the outer replacement; it reads as empty and is written anew.
    QTest::newRow("path removed by an earlier replacement")
        << treeFromJson("{'transaction': {'x': {'transaction': {'state': 'Failed'}}}}")
        << treeFromJson("{'n': 1}") << QString()
        << treeFromJson("{'transaction': {'n': 1, 'x': {'transaction': {'n': 1}}}}");
}

// The key is fixed to "transaction", and stateIs turns the row's state text into the predicate.
void TestMappingHelper::setAllMatching()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QVariantMap, replacement);
    QFETCH(QString, matchState);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(
        MappingHelper::setAllMatching(tree, QStringLiteral("transaction"), replacement, stateIs(matchState)),
        expected);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestMappingHelper)
#include "tst_mappinghelper.moc"
