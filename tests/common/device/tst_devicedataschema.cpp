/*
 * Tests DeviceDataSchema, which turns per-class JSON schemas into default value maps filtered by
 * scope and builds nested device trees from keys split on underscores. Each data-driven slot pairs
 * with a *_data table that adds named rows. The slot fetches one row, calls a single
 * DeviceDataSchema function and compares the result with COMPARE_TREE against a map written as
 * single-quoted JSON and read by treeFromJson. The loader keeps a cache that lasts across calls,
 * so cacheAndRetry depends on the order in which it removes and registers the lateschema resource.
 * concurrentBuildsAgree runs child processes in which eight threads each call buildEverything at
 * once, then compares each child's stdout with a build done in this process.
 */
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <QtTest>

#include "childprocess.h"
#include "device/devicedataschema.h"
#include "treefixtures.h"

namespace {

// The ten class names buildEverything loads in every scope, each once alone and once merged after
// DeviceData.
const QStringList nodeClasses{QStringLiteral("DeviceData"),
                              QStringLiteral("GroupDeviceData"),
                              QStringLiteral("GroupToggleDeviceData"),
                              QStringLiteral("ParameterDeviceData"),
                              QStringLiteral("NumberDeviceData"),
                              QStringLiteral("OptionDeviceData"),
                              QStringLiteral("ValueDeviceData"),
                              QStringLiteral("PropertyDeviceData"),
                              QStringLiteral("TableDeviceData"),
                              QStringLiteral("MessageDeviceData")};
// The eight scopes buildEverything walks. The first is an empty string, which the schemaDefaults
// rows show takes every property whatever its scope list.
const QStringList scopes{QString(),
                         QStringLiteral("content"),
                         QStringLiteral("config"),
                         QStringLiteral("value"),
                         QStringLiteral("meta"),
                         QStringLiteral("transaction"),
                         QStringLiteral("meta-value"),
                         QStringLiteral("type")};

// Every class in every scope, alone and on top of DeviceData, and a device tree per scope.
QByteArray buildEverything()
{
    // QVariantMap keeps its keys sorted, so equal content always serialises to the same bytes.
    // This is what lets whole outputs from different threads and processes be compared byte for
    // byte.
    QVariantMap all;
    for (const QString& scope : scopes) {
        for (const QString& nodeClass : nodeClasses) {
            // Keys read class/scope, so the empty scope gives keys such as DeviceData/ with a
            // trailing slash. The merged loads use a DeviceData+ prefix, so no insert overwrites
            // another.
            all.insert(QStringLiteral("%1/%2").arg(nodeClass, scope),
                       DeviceDataSchema::loadDeviceDataSchema(nodeClass, scope));
            all.insert(QStringLiteral("DeviceData+%1/%2").arg(nodeClass, scope),
                       DeviceDataSchema::loadDeviceDataSchema(
                           QStringList{QStringLiteral("DeviceData"), nodeClass}, scope));
        }
        // Per-level class lists for the tree, keyed by level name. Levels not named here, such as
        // sn, get DeviceData defaults, as the createDeviceDataTree rows show.
        const QVariantMap classes{
            {QStringLiteral("settings"),
             QStringList{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")}},
            {QStringLiteral("ip"),
             QStringList{QStringLiteral("DeviceData"), QStringLiteral("ValueDeviceData")}},
            {QStringLiteral("messages"),
             QStringList{QStringLiteral("DeviceData"), QStringLiteral("MessageDeviceData")}}};
        // The keys give the nested levels settings/network/ip, messages and info/sn. The value map
        // sets sn's value wherever a level named sn appears, kept only when the scope admits it.
        all.insert(
            QStringLiteral("tree/%1").arg(scope),
            DeviceDataSchema::createDeviceDataTree(
                scope,
                {QStringLiteral("settings_network_ip"), QStringLiteral("messages"),
                 QStringLiteral("info_sn")},
                classes,
                {{QStringLiteral("sn"), QVariantMap{{QStringLiteral("value"), QStringLiteral("S1")}}}}));
    }
    // These compact bytes serve two uses: the parent's expected result, and what a child writes to
    // stdout.
    return QJsonDocument::fromVariant(all).toJson(QJsonDocument::Compact);
}

// Eight threads load the schemas at once into a cold cache and must agree.
int buildConcurrently()
{
    constexpr int threadCount = 8;
    std::atomic<bool> start{false};
    std::vector<QByteArray> results(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        // Each thread writes only its own slot of results, so no lock is needed. The vector is
        // sized before any thread starts and never reallocates while they run.
        threads.emplace_back([&start, &results, i] {
            // Spin until every thread has been created, so the builds start together and race on
            // the first loads into the cold cache.
            while (!start.load())
                std::this_thread::yield();
            results[i] = buildEverything();
        });
    }
    // Releases all eight threads at once.
    start.store(true);
    // Joining every thread makes all writes to results visible here before they are compared.
    for (std::thread& thread : threads)
        thread.join();
    // Any byte difference between two threads gives exit code 1, which fails the parent's
    // exit-code check.
    for (const QByteArray& result : results) {
        if (result != results.front())
            return 1;
    }
    // Only the first result is written, since all are equal at this point. The parent compares
    // these bytes with its own single-threaded build.
    std::fwrite(results.front().constData(), 1, size_t(results.front().size()), stdout);
    return 0;
}

// Entry point for child runs. A QCoreApplication exists before any schema loading. An unrecognised
// scenario returns 2, which can be told apart from success (0) and from a mismatch (1).
int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    if (scenario == QLatin1String("concurrent"))
        return buildConcurrently();
    return 2;
}

// Expected GroupDeviceData properties, spliced into longer expected strings by the group merge row
// and the tree row so the text is written once.
const char* const groupProperties =
    "{'type': 'Group', 'enabled': true, 'readScope': 'Unknown', 'writeScope': 'Unknown'}";

} // namespace

// QtTest runs each private slot in turn. A slot with a _data partner runs once per row that
// partner adds, and QFETCH reads that row's columns by name.
class TestDeviceDataSchema : public QObject
{
    Q_OBJECT

private slots:
    void classDefaults_data();
    void classDefaults();
    void mergedDefaults_data();
    void mergedDefaults();
    void numbersAreDoubles();
    void schemaDefaults_data();
    void schemaDefaults();
    void cacheAndRetry();
    void brokenSchemaGivesEmptyDefaults();
    void createTreeNode_data();
    void createTreeNode();
    void createDeviceDataTree_data();
    void createDeviceDataTree();
    void concurrentBuildsAgree();
};

void TestDeviceDataSchema::classDefaults_data()
{
    QTest::addColumn<QString>("nodeClass");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QVariantMap>("expected");

    const QString content = QStringLiteral("content");
    // In content scope a class yields every default it has. The rows below show each other scope
    // selecting a subset of these same keys.
    QTest::newRow("DeviceData content")
        << "DeviceData" << content
        << treeFromJson(
               "{'config': {'flush': null}, 'value': null, 'ts-mod-value': null, 'properties': null,"
               " 'type': 'DeviceData', 'id': null, 'transaction': {'id': null, 'state': null, 'value': null},"
               " 'ts-mod-transaction': null}");
    QTest::newRow("GroupDeviceData content")
        << "GroupDeviceData" << content
        << treeFromJson("{'properties': {'type': 'Group', 'enabled': true, 'readScope': 'Unknown',"
                        " 'writeScope': 'Unknown'}, 'type': 'GroupDeviceData'}");
    QTest::newRow("GroupToggleDeviceData content")
        << "GroupToggleDeviceData" << content
        << treeFromJson("{'properties': {'type': 'GroupToggle', 'enabled': true, 'readScope': 'Unknown',"
                        " 'writeScope': 'Unknown', 'toggleElementId': ''}, 'type': 'GroupToggleDeviceData'}");
    QTest::newRow("ParameterDeviceData content")
        << "ParameterDeviceData" << content
        << treeFromJson("{'value': null, 'properties': {'type': '', 'enabled': true, 'readScope': 'Unknown',"
                        " 'writeScope': 'Unknown'}, 'type': 'ParameterDeviceData'}");
    QTest::newRow("NumberDeviceData content")
        << "NumberDeviceData" << content
        << treeFromJson("{'value': null, 'properties': {'type': 'ParameterNumber', 'enabled': true,"
                        " 'readScope': 'Unknown', 'writeScope': 'Unknown', 'widget': 'Unknown', 'min': null,"
                        " 'max': null, 'precision': 0, 'unit': '', 'ranges': [], 'step': null},"
                        " 'type': 'NumberDeviceData'}");
    QTest::newRow("OptionDeviceData content")
        << "OptionDeviceData" << content
        << treeFromJson(
               "{'value': null, 'properties': {'type': 'ParameterOption', 'enabled': true,"
               " 'readScope': 'Unknown', 'writeScope': 'Unknown', 'widget': 'Unknown', 'options': []},"
               " 'type': 'OptionDeviceData'}");
    QTest::newRow("ValueDeviceData content")
        << "ValueDeviceData" << content
        << treeFromJson("{'value': null, 'properties': {'type': 'ParameterValue', 'enabled': true,"
                        " 'readScope': 'Unknown', 'writeScope': 'Unknown', 'widget': 'Unknown'},"
                        " 'type': 'ValueDeviceData'}");
    QTest::newRow("PropertyDeviceData content")
        << "PropertyDeviceData" << content
        << treeFromJson("{'config': {'flush': null, 'interval': null}, 'value': null,"
                        " 'properties': {'number': '', 'type': '', 'meta': '', 'value': ''},"
                        " 'type': 'PropertyDeviceData'}");
    QTest::newRow("TableDeviceData content")
        << "TableDeviceData" << content << treeFromJson("{'type': 'TableDeviceData'}");
    QTest::newRow("MessageDeviceData content")
        << "MessageDeviceData" << content
        << treeFromJson(
               "{'value': null, 'properties': {'headers': ['code', 'level', 'msg', 'confirmable', 'id',"
               " 'tAdd', 'tConf', 'tRem']}, 'type': 'MessageDeviceData'}");
    // Tree yields its children entry with no scope and also with meta, so a scope that no other
    // class would match still returns it.
    QTest::newRow("Tree, every scope") << "Tree" << QString() << treeFromJson("{'children': null}");
    QTest::newRow("Tree has no scope") << "Tree"
                                       << "meta" << treeFromJson("{'children': null}");

    // DeviceData's content keys split by scope as follows. config holds config. value holds value
    // and ts-mod-value. meta holds properties, type and id. transaction holds transaction and
    // ts-mod-transaction. meta-value is meta without id. type holds only type.
    QTest::newRow("DeviceData config") << "DeviceData"
                                       << "config" << treeFromJson("{'config': {'flush': null}}");
    QTest::newRow("DeviceData value") << "DeviceData"
                                      << "value" << treeFromJson("{'value': null, 'ts-mod-value': null}");
    QTest::newRow("DeviceData meta") << "DeviceData"
                                     << "meta"
                                     << treeFromJson(
                                            "{'properties': null, 'type': 'DeviceData', 'id': null}");
    QTest::newRow("DeviceData transaction")
        << "DeviceData"
        << "transaction"
        << treeFromJson(
               "{'transaction': {'id': null, 'state': null, 'value': null}, 'ts-mod-transaction': null}");
    QTest::newRow("DeviceData meta-value")
        << "DeviceData"
        << "meta-value" << treeFromJson("{'properties': null, 'type': 'DeviceData'}");
    QTest::newRow("DeviceData type") << "DeviceData"
                                     << "type" << treeFromJson("{'type': 'DeviceData'}");
    // A scope no property names gives an empty map. So does a scope in which the class has
    // nothing, such as GroupDeviceData in value or meta-value.
    QTest::newRow("DeviceData unknown scope") << "DeviceData"
                                              << "unknown" << QVariantMap();
    QTest::newRow("GroupDeviceData value") << "GroupDeviceData"
                                           << "value" << QVariantMap();
    QTest::newRow("NumberDeviceData value") << "NumberDeviceData"
                                            << "value" << treeFromJson("{'value': null}");
    QTest::newRow("GroupDeviceData meta-value") << "GroupDeviceData"
                                                << "meta-value" << QVariantMap();
    QTest::newRow("PropertyDeviceData type") << "PropertyDeviceData"
                                             << "type" << treeFromJson("{'type': 'PropertyDeviceData'}");
    QTest::newRow("PropertyDeviceData config")
        << "PropertyDeviceData"
        << "config" << treeFromJson("{'config': {'flush': null, 'interval': null}}");
    QTest::newRow("MessageDeviceData meta-value")
        << "MessageDeviceData"
        << "meta-value"
        << treeFromJson(
               "{'properties': {'headers': ['code', 'level', 'msg', 'confirmable', 'id', 'tAdd', 'tConf',"
               " 'tRem']}}");
    QTest::newRow("TableDeviceData meta") << "TableDeviceData"
                                          << "meta" << treeFromJson("{'type': 'TableDeviceData'}");
    // A class with no schema file yields an empty map, not an error.
    QTest::newRow("class without a schema") << "NoSuchDeviceData" << content << QVariantMap();
}

void TestDeviceDataSchema::classDefaults()
{
    QFETCH(QString, nodeClass);
    QFETCH(QString, scope);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(nodeClass, scope), expected);
}

void TestDeviceDataSchema::mergedDefaults_data()
{
    QTest::addColumn<QStringList>("classes");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QVariantMap>("expected");

    const QString base = QStringLiteral("DeviceData");
    // Classes are applied in list order. Here the message properties and type replace
    // DeviceData's, while DeviceData's id, which the message class lacks, stays.
    QTest::newRow("message meta") << QStringList{base, QStringLiteral("MessageDeviceData")} << "meta"
                                  << treeFromJson(
                                         "{'id': null, 'properties': {'headers': ['code', 'level', 'msg',"
                                         " 'confirmable', 'id', 'tAdd', 'tConf', 'tRem']},"
                                         " 'type': 'MessageDeviceData'}");
    // MessageDeviceData has no type in meta-value, so the merged map keeps DeviceData's type
    // instead of dropping it.
    QTest::newRow("message meta-value keeps the base type")
        << QStringList{base, QStringLiteral("MessageDeviceData")} << "meta-value"
        << treeFromJson(
               "{'properties': {'headers': ['code', 'level', 'msg', 'confirmable', 'id', 'tAdd', 'tConf',"
               " 'tRem']}, 'type': 'DeviceData'}");
    QTest::newRow("group meta") << QStringList{base, QStringLiteral("GroupDeviceData")} << "meta"
                                << treeFromJson(QByteArray("{'id': null, 'properties': ")
                                                    .append(groupProperties)
                                                    .append(", 'type': 'GroupDeviceData'}")
                                                    .constData());
    // Both classes define config. The result is PropertyDeviceData's config with interval, so the
    // later class's whole key replaces the earlier one's.
    QTest::newRow("property content merges config")
        << QStringList{base, QStringLiteral("PropertyDeviceData")} << "content"
        << treeFromJson(
               "{'config': {'flush': null, 'interval': null}, 'value': null, 'ts-mod-value': null,"
               " 'properties': {'number': '', 'type': '', 'meta': '', 'value': ''},"
               " 'type': 'PropertyDeviceData', 'id': null,"
               " 'transaction': {'id': null, 'state': null, 'value': null}, 'ts-mod-transaction': null}");
    QTest::newRow("a missing class adds nothing")
        << QStringList{base, QStringLiteral("NoSuchDeviceData")} << "meta"
        << treeFromJson("{'properties': null, 'type': 'DeviceData', 'id': null}");
    // Reversing the order lets DeviceData's null properties replace the group's properties.
    // Merging works per top-level key, not deeply.
    QTest::newRow("later class wins")
        << QStringList{QStringLiteral("GroupDeviceData"), base} << "meta"
        << treeFromJson("{'id': null, 'properties': null, 'type': 'DeviceData'}");
    // An empty class list merges nothing and gives an empty map.
    QTest::newRow("no classes") << QStringList() << "meta" << QVariantMap();
}

void TestDeviceDataSchema::mergedDefaults()
{
    QFETCH(QStringList, classes);
    QFETCH(QString, scope);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(classes, scope), expected);
}

void TestDeviceDataSchema::numbersAreDoubles()
{
    const QVariantMap defaults =
        DeviceDataSchema::loadDeviceDataSchema(QStringLiteral("NumberDeviceData"), QStringLiteral("meta"));
    const QVariant precision =
        defaults.value(QStringLiteral("properties")).toMap().value(QStringLiteral("precision"));
    // precision has a default of 0 and must come back as a double, not an int.
    QCOMPARE(precision.userType(), int(QMetaType::Double));
    QCOMPARE(precision.toDouble(), 0.0);
    // A property without a default is a null pointer, which JSON writes as null.
    const QVariant step = defaults.value(QStringLiteral("properties")).toMap().value(QStringLiteral("step"));
    // step has no default, so it is a null pointer variant rather than an invalid QVariant.
    QCOMPARE(step.userType(), int(QMetaType::Nullptr));
    QVERIFY(step.isNull());
}

void TestDeviceDataSchema::schemaDefaults_data()
{
    QTest::addColumn<QVariant>("schema");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QVariantMap>("expected");

    // A schema that is not a map, whose type is not object, or that has no properties gives an
    // empty map.
    QTest::newRow("not a map") << QVariant(QStringLiteral("schema")) << QString() << QVariantMap();
    QTest::newRow("not an object") << QVariant(treeFromJson("{'type': 'array', 'properties': {'a': {'type': "
                                                            "'string', 'default': 'x'}}}"))
                                   << QString() << QVariantMap();
    QTest::newRow("no properties") << QVariant(treeFromJson("{'type': 'object'}")) << QString()
                                   << QVariantMap();
    // A single property that is not a map empties the whole result, even though a alone is valid.
    // Partial defaults are never returned.
    QTest::newRow("a property that is not an object")
        << QVariant(treeFromJson("{'type': 'object', 'properties': {'a': {'type': 'string', 'default': 'x'},"
                                 " 'b': 5}}"))
        << QString() << QVariantMap();
    // Worked case: string, integer, boolean and variantlist take their defaults. number with no
    // default, variant even with one, an unknown type and a missing type all give null. An object
    // recurses into its properties, and is {} when it has none.
    QTest::newRow("types")
        << QVariant(treeFromJson(
               "{'type': 'object', 'properties': {"
               "'s': {'type': 'string', 'default': 'x'}, 'i': {'type': 'integer', 'default': 3},"
               "'n': {'type': 'number'}, 'b': {'type': 'boolean', 'default': false},"
               "'l': {'type': 'variantlist', 'default': [1]}, 'v': {'type': 'variant', 'default': 'ignored'},"
               "'u': {'type': 'unknown', 'default': 1}, 'w': {'default': 1},"
               "'o': {'type': 'object', 'properties': {'x': {'type': 'string', 'default': 'y'}}},"
               "'e': {'type': 'object'}}}"))
        << QString()
        << treeFromJson("{'s': 'x', 'i': 3, 'n': null, 'b': false, 'l': [1], 'v': null, 'u': null, 'w': null,"
                        " 'o': {'x': 'y'}, 'e': {}}");
    // A property with no scope list belongs to every scope. An object's scope gates its children,
    // so in meta o appears only as {} because x is value-only. In value, o is left out even though
    // x would match.
    const QVariant scoped(treeFromJson("{'type': 'object', 'properties': {"
                                       "'a': {'type': 'string', 'scope': ['meta'], 'default': 'A'},"
                                       "'b': {'type': 'string', 'scope': ['value', 'meta'], 'default': 'B'},"
                                       "'c': {'type': 'string', 'default': 'C'},"
                                       "'o': {'type': 'object', 'scope': ['meta'], 'properties': {"
                                       "  'x': {'type': 'string', 'scope': ['value'], 'default': 'X'}}}}}"));
    QTest::newRow("scope meta") << scoped << "meta"
                                << treeFromJson("{'a': 'A', 'b': 'B', 'c': 'C', 'o': {}}");
    QTest::newRow("scope value") << scoped << "value" << treeFromJson("{'b': 'B', 'c': 'C'}");
    // With an empty scope every scope list is ignored, so all four properties and the nested x
    // appear.
    QTest::newRow("empty scope takes all")
        << scoped << QString() << treeFromJson("{'a': 'A', 'b': 'B', 'c': 'C', 'o': {'x': 'X'}}");
}

void TestDeviceDataSchema::schemaDefaults()
{
    QFETCH(QVariant, schema);
    QFETCH(QString, scope);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(DeviceDataSchema::schemaDefaults(schema, scope), expected);
}

void TestDeviceDataSchema::cacheAndRetry()
{
    const QString late = QStringLiteral("LateSchema");
    const QString content = QStringLiteral("content");
    const QVariantMap expected = treeFromJson("{'late': 'yes'}");

    // Without its file the class has no defaults, and nothing is cached.
    Q_CLEANUP_RESOURCE(lateschema);
    QVERIFY(!QFile::exists(QStringLiteral(":/DeviceData/LateSchema.json")));
    // The missing file gives an empty map. The next call shows that this empty result was not
    // cached.
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(late, content), QVariantMap());

    // Once the file is there the next call reads it.
    Q_INIT_RESOURCE(lateschema);
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(late, content), expected);

    // Later calls are answered from the cache, per (class, scope).
    Q_CLEANUP_RESOURCE(lateschema);
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(late, content), expected);
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(late, QStringLiteral("meta")), QVariantMap());
    // Re-register so the resource is present for whatever runs after this slot.
    Q_INIT_RESOURCE(lateschema);
}

void TestDeviceDataSchema::brokenSchemaGivesEmptyDefaults()
{
    // The file exists, so the empty result below comes from failing to read it, not from its
    // absence.
    QVERIFY(QFile::exists(QStringLiteral(":/DeviceData/BrokenSchema.json")));
    COMPARE_TREE(DeviceDataSchema::loadDeviceDataSchema(QStringLiteral("BrokenSchema"), QString()),
                 QVariantMap());
    // The other classes of a list still count.
    COMPARE_TREE(
        DeviceDataSchema::loadDeviceDataSchema(
            QStringList{QStringLiteral("TableDeviceData"), QStringLiteral("BrokenSchema")}, QString()),
        treeFromJson("{'type': 'TableDeviceData'}"));
}

void TestDeviceDataSchema::createTreeNode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantMap>("children");
    QTest::addColumn<QStringList>("classes");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QVariantMap>("expected");

    const QStringList base{QStringLiteral("DeviceData")};
    const QStringList groupClasses{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")};

    // The node is wrapped under name. Values are filtered to the scope, so value and other are
    // dropped in meta, while id replaces its null default. The values' children entry is dropped;
    // the children argument is used instead and gives {} when empty.
    QTest::newRow("leaf, values outside the scope and for children dropped")
        << "sn" << QVariantMap() << base << "meta"
        << treeFromJson("{'children': {'x': {}}, 'id': 'abc', 'value': 5, 'other': 1}")
        << treeFromJson("{'sn': {'children': {}, 'id': 'abc', 'properties': null, 'type': 'DeviceData'}}");
    // The given properties replace the group's default properties entirely, so type, readScope and
    // the rest of them are not merged back in.
    QTest::newRow("a value replaces the whole default")
        << "grp" << QVariantMap() << groupClasses << "meta"
        << treeFromJson("{'properties': {'enabled': false}}")
        << treeFromJson("{'grp': {'children': {}, 'id': null, 'properties': {'enabled': false},"
                        " 'type': 'GroupDeviceData'}}");
    QTest::newRow("children kept as given")
        << "info" << treeFromJson("{'sn': {'children': {}}}") << base << "value"
        << treeFromJson("{'value': 'v'}")
        << treeFromJson(
               "{'info': {'children': {'sn': {'children': {}}}, 'value': 'v', 'ts-mod-value': null}}");
    // In a scope where the classes have nothing, the node holds only its children.
    QTest::newRow("scope without content") << "n" << QVariantMap() << base << "unknown" << QVariantMap()
                                           << treeFromJson("{'n': {'children': {}}}");
}

void TestDeviceDataSchema::createTreeNode()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, children);
    QFETCH(QStringList, classes);
    QFETCH(QString, scope);
    QFETCH(QVariantMap, values);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(DeviceDataSchema::createTreeNode(name, children, classes, scope, values), expected);
}

void TestDeviceDataSchema::createDeviceDataTree_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QVariant>("classes");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<int>("maxDepth");
    QTest::addColumn<QVariantMap>("expected");

    // classes comes in three forms across the rows: a map from level name to class list, one list
    // for every level, or an invalid QVariant, which leaves every level with DeviceData defaults.
    const QVariant infoGroup(
        QVariantMap{{QStringLiteral("info"),
                     QStringList{QStringLiteral("DeviceData"), QStringLiteral("GroupDeviceData")}}});
    // A single list applies to every level below the root. The root still gets DeviceData
    // defaults.
    const QVariant propertyClasses(
        QStringList{QStringLiteral("DeviceData"), QStringLiteral("PropertyDeviceData")});

    // The root is always named deviceData. info gets its group classes from the map, while sn,
    // absent from the map, falls back to DeviceData and takes id abc from values.
    QTest::newRow("meta with per-level classes")
        << "meta" << QStringList{QStringLiteral("info_sn")} << infoGroup
        << treeFromJson("{'sn': {'id': 'abc'}}") << -1
        << treeFromJson(QByteArray("{'deviceData': {'children': {'info': {'children': {'sn': {'children': {},"
                                   " 'id': 'abc', 'properties': null, 'type': 'DeviceData'}}, 'id': null,"
                                   " 'properties': ")
                            .append(groupProperties)
                            .append(", 'type': 'GroupDeviceData'}}, 'id': null, 'properties': null,"
                                    " 'type': 'DeviceData'}}")
                            .constData());
    // info_sn and info_name share one info node instead of making two. The key x, having no
    // underscore, becomes a single leaf.
    QTest::newRow("branches share their top level")
        << "type" << QStringList{QStringLiteral("info_sn"), QStringLiteral("info_name"), QStringLiteral("x")}
        << QVariant() << QVariantMap() << -1
        << treeFromJson("{'deviceData': {'type': 'DeviceData', 'children': {"
                        "'info': {'type': 'DeviceData', 'children': {"
                        "  'sn': {'type': 'DeviceData', 'children': {}},"
                        "  'name': {'type': 'DeviceData', 'children': {}}}},"
                        "'x': {'type': 'DeviceData', 'children': {}}}}}");
    // Values are looked up by level name, so sn gets X under both info and other. Its id is
    // dropped outside meta. The deviceData entry reaches the root, whose ts-mod-value 7 replaces
    // the null default.
    QTest::newRow("values by level name in every branch")
        << "value" << QStringList{QStringLiteral("info_sn"), QStringLiteral("other_sn")} << QVariant()
        << treeFromJson("{'sn': {'value': 'X', 'id': 'dropped'}, 'deviceData': {'ts-mod-value': 7}}") << -1
        << treeFromJson("{'deviceData': {'value': null, 'ts-mod-value': 7, 'children': {"
                        "'info': {'value': null, 'ts-mod-value': null, 'children': {"
                        "  'sn': {'value': 'X', 'ts-mod-value': null, 'children': {}}}},"
                        "'other': {'value': null, 'ts-mod-value': null, 'children': {"
                        "  'sn': {'value': 'X', 'ts-mod-value': null, 'children': {}}}}}}}");
    // In meta the value entry for sn is dropped, so sn keeps only its meta defaults.
    QTest::newRow("meta drops a value entry")
        << "meta" << QStringList{QStringLiteral("sn")} << QVariant() << treeFromJson("{'sn': {'value': 'X'}}")
        << -1
        << treeFromJson("{'deviceData': {'id': null, 'properties': null, 'type': 'DeviceData', 'children': {"
                        "'sn': {'id': null, 'properties': null, 'type': 'DeviceData', 'children': {}}}}}");
    QTest::newRow("one class list for every level below the root")
        << "type" << QStringList{QStringLiteral("properties")} << propertyClasses << QVariantMap() << -1
        << treeFromJson("{'deviceData': {'type': 'DeviceData', 'children': {"
                        "'properties': {'type': 'PropertyDeviceData', 'children': {}}}}}");
    // With no keys the tree is just the root with empty children.
    QTest::newRow("no keys") << "type" << QStringList() << QVariant() << QVariantMap() << -1
                             << treeFromJson("{'deviceData': {'type': 'DeviceData', 'children': {}}}");
    // With no limit every underscore splits, so properties_DEV_SN gives three nested levels.
    QTest::newRow("underscores without a limit")
        << "unknown" << QStringList{QStringLiteral("properties_DEV_SN")} << QVariant() << QVariantMap() << -1
        << treeFromJson("{'deviceData': {'children': {'properties': {'children': {'DEV': {'children': {"
                        "'SN': {'children': {}}}}}}}}}");
    // maxDepth 2 splits at most once, so properties_DEV_SN becomes properties then DEV_SN.
    // properties_version has only one underscore and is unaffected.
    QTest::newRow("depth limit keeps the rest of the key")
        << "unknown" << QStringList{QStringLiteral("properties_DEV_SN"), QStringLiteral("properties_version")}
        << QVariant() << QVariantMap() << 2
        << treeFromJson("{'deviceData': {'children': {'properties': {'children': {"
                        "'DEV_SN': {'children': {}}, 'version': {'children': {}}}}}}}");
    // maxDepth 1 allows no split, so a_b stays one level.
    QTest::newRow("depth limit of one")
        << "unknown" << QStringList{QStringLiteral("a_b")} << QVariant() << QVariantMap() << 1
        << treeFromJson("{'deviceData': {'children': {'a_b': {'children': {}}}}}");
    // A limit above the number of levels behaves as no limit.
    QTest::newRow("depth limit above the levels")
        << "unknown" << QStringList{QStringLiteral("a_b")} << QVariant() << QVariantMap() << 5
        << treeFromJson("{'deviceData': {'children': {'a': {'children': {'b': {'children': {}}}}}}}");
}

void TestDeviceDataSchema::createDeviceDataTree()
{
    QFETCH(QString, scope);
    QFETCH(QStringList, keys);
    QFETCH(QVariant, classes);
    QFETCH(QVariantMap, values);
    QFETCH(int, maxDepth);
    QFETCH(QVariantMap, expected);
    COMPARE_TREE(DeviceDataSchema::createDeviceDataTree(scope, keys, classes, values, maxDepth), expected);
    // With no limit, the call without maxDepth must give the same tree, showing its default acts
    // like -1.
    if (maxDepth < 0)
        COMPARE_TREE(DeviceDataSchema::createDeviceDataTree(scope, keys, classes, values), expected);
}

void TestDeviceDataSchema::concurrentBuildsAgree()
{
    // Each child starts with a cold cache; a few rounds make a race on the first loads likely to show.
    const QByteArray expected = buildEverything();
    for (int round = 0; round < 4; ++round) {
        // The scenario string matches the one childMain checks for.
        const ChildResult child = ChildProcess::run(QStringLiteral("concurrent"));
        // The child's stderr becomes the failure message if it crashed.
        QVERIFY2(!child.crashed(), child.err.constData());
        QCOMPARE(child.exitCode, 0);
        // The child's stdout must equal the expected JSON byte for byte.
        QCOMPARE(child.out, expected);
    }
}

// childMain is passed as the entry for child runs, next to the test class.
ORX_TEST_MAIN_WITH_CHILD(TestDeviceDataSchema, childMain)
#include "tst_devicedataschema.moc"
