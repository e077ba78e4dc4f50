/*
 * Tests DeviceData, a tree of QObject nodes built from nested meta maps. It covers construction
 * and lookup by path, the per-key merge rules of setTree, child creation and replacement when a
 * type changes, masking of secrets in debug lines, and the order of change, completion and flush
 * signals. It also covers observing nodes from other threads, recording value history in a
 * storage, and DeviceDataModSet. Trees are written as quoted text and parsed by treeFromJson.
 * LogCapture records the node logging category, whose debug level initTestCase turns on. SignalLog
 * from devicedatatestutil.h and QSignalSpy record signal sequences. Data-driven checks pair a
 * _data slot with the slot of the same name.
 */
#include <memory>

#include <QLoggingCategory>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include "device/devicedata.h"
#include "device/devicedatamodset.h"
#include "device/numberdevicedata.h"
#include "device/parameterdevicedata.h"
#include "devicedatatestutil.h"
#include "eventwait.h"
#include "storage/volatilestorage.h"
#include "treefixtures.h"

namespace {

// The node logging category. Both LogCapture and the filter rule in initTestCase refer to it, so
// the debug lines checked in mergeRules and secretsMaskedInDebugLines are emitted and captured.
const char* const nodeCategory = "orx.deviceData";

// deviceData → settings (group) → network → ip (value), and deviceData → info.
const char* const deviceMeta = "{'deviceData': {'children': {"
                               "  'settings': {'type': 'GroupDeviceData', 'children': {"
                               "    'network': {'type': 'DeviceData', 'children': {"
                               "      'ip': {'type': 'ValueDeviceData', 'value': '10.0.0.2'}}}}},"
                               "  'info': {'type': 'DeviceData'}}}}";

// Describes the direct children as "name:type", in the order childNodes returns them. The expected
// lists below depend on that order.
QStringList childList(DeviceData* node)
{
    QStringList list;
    for (DeviceData* child : node->childNodes())
        list << child->objectName() + ":" + child->typeName();
    return list;
}

// Log lines carry more than the fragment a row expects, so this searches every message for a
// substring.
bool containsText(const QStringList& messages, const QString& text)
{
    for (const QString& message : messages) {
        if (message.contains(text))
            return true;
    }
    return false;
}

} // namespace

// A node class without the constructor that creation by name needs.
class BareNode : public DeviceData
{
    Q_OBJECT
public:
    // Only a default constructor exists. initTestCase registers the pointer type so the name
    // "BareNode" resolves to a node class; without that registration the row would behave like the
    // unregistered-type row, which creates nothing and logs no warning.
    BareNode() = default;
};

class tst_DeviceData : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void buildsTreeFromMeta();
    void schemaGivesContentKeys();
    void find_data();
    void find();
    void mergeRules_data();
    void mergeRules();
    void metaTreeRenamesAndOtherTreesDoNot();
    void childEntries_data();
    void childEntries();
    void typeChangesKeepOneReplacedNode();
    void findReachesNamesWithDots();
    void secretsMaskedInDebugLines_data();
    void secretsMaskedInDebugLines();
    void signalOrderOfSetTree();
    void signalOrderOfSetData();
    void firstMetaTreeGivesId();
    void flushClimbsOnce();
    void sameValueTwiceSignalsOnce();
    void removeDeletesSubtree();
    void treeSinceUpdate();
    void observeDeliversInContext();
    void observeFromAnotherThread();
    void valueRecord_data();
    void valueRecord();
    void valueRecordSkipsRefusedValues();
    void modSet_data();
    void modSet();
};

// Runs once, before any test slot.
void tst_DeviceData::initTestCase()
{
    // Turns on debug output for the node category only, so merge decisions and masked values reach
    // LogCapture's messages.
    QLoggingCategory::setFilterRules(QStringLiteral("orx.deviceData.debug=true"));
    // Makes "BareNode*" known to the metatype system, so that creating a child by this type name
    // finds the class.
    qRegisterMetaType<BareNode*>("BareNode*");
}

// The single top-level key of the meta map names the root, and each 'children' entry becomes a
// child of the class given by its 'type'. The root entry has no 'type' here and becomes a plain
// DeviceData.
void tst_DeviceData::buildsTreeFromMeta()
{
    DeviceData root(treeFromJson(deviceMeta));
    QCOMPARE(root.objectName(), QStringLiteral("deviceData"));
    QCOMPARE(root.typeName(), QStringLiteral("DeviceData"));
    QCOMPARE(childList(&root), QStringList({"info:DeviceData", "settings:GroupDeviceData"}));
    // A path may start below the root, skipping the root's own name.
    DeviceData* ip = root.find("settings.network.ip");
    QVERIFY(ip);
    QCOMPARE(ip->typeName(), QStringLiteral("ValueDeviceData"));
    QCOMPARE(ip->data(DeviceData::BranchValue).toString(), QStringLiteral("10.0.0.2"));

    // Every node gets its own braced uuid.
    const QString rootId = root.data(DeviceData::BranchId).toString();
    // QUuid parses the text only when it is a valid uuid, so a null result would mean the id is
    // not one.
    QVERIFY(!QUuid(rootId).isNull());
    QVERIFY(rootId.startsWith('{'));
    QVERIFY(ip->data(DeviceData::BranchId).toString() != rootId);

    // The value tree nests like the meta input: name, then 'children', then child name, and so on,
    // with the value under 'value'.
    const QVariantMap value = root.tree(DeviceData::TreeValue);
    // The chain walks deviceData, settings, network and ip, through the 'children' map at each
    // level.
    COMPARE_TREE(value.value("deviceData")
                     .toMap()
                     .value("children")
                     .toMap()
                     .value("settings")
                     .toMap()
                     .value("children")
                     .toMap()
                     .value("network")
                     .toMap()
                     .value("children")
                     .toMap()
                     .value("ip")
                     .toMap()
                     .value("value"),
                 QVariant("10.0.0.2"));
    // A tree of one kind holds only the content keys of that kind.
    const QVariantMap ipConfig = root.tree("settings.network.ip", DeviceData::TreeConfig);
    // Under its name, ip's config tree holds only 'children' and 'config', listed in QVariantMap
    // key order. The value is not part of this tree.
    QCOMPARE(ipConfig.value("ip").toMap().keys(), QStringList({"children", "config"}));
    // A missing path gives an empty tree and an invalid QVariant rather than failing.
    QVERIFY(root.tree("settings.nothing", DeviceData::TreeMeta).isEmpty());
    QVERIFY(!root.data("settings.nothing", DeviceData::BranchValue).isValid());
}

// A NumberDeviceData starts with a fixed set of property keys, even though its meta entry gives
// only the type. Its 'type' property is "ParameterNumber", which differs from the class name.
void tst_DeviceData::schemaGivesContentKeys()
{
    DeviceData root(treeFromJson("{'r': {'children': {'n': {'type': 'NumberDeviceData'}}}}"));
    DeviceData* number = root.find("n");
    QVERIFY(qobject_cast<NumberDeviceData*>(number));
    const QStringList keys = number->data(DeviceData::BranchProperties).toMap().keys();
    QCOMPARE(keys, QStringList({"enabled", "max", "min", "precision", "ranges", "readScope", "step", "type",
                                "unit", "widget", "writeScope"}));
    QCOMPARE(number->data(DeviceData::BranchProperties).toMap().value("type").toString(),
             QStringLiteral("ParameterNumber"));

    // A default-constructed node reports its class both in typeName and in the type branch.
    ParameterDeviceData parameter;
    QCOMPARE(parameter.typeName(), QStringLiteral("ParameterDeviceData"));
    QCOMPARE(parameter.data(DeviceData::BranchType).toString(), QStringLiteral("ParameterDeviceData"));
    // An unnamed node serialises to nothing.
    QVERIFY(parameter.tree(DeviceData::TreeMeta).isEmpty());
}

// find takes a dotted path, matches names exactly, lets the root's own name lead, and never
// accepts 'children' as a step.
void tst_DeviceData::find_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("found");
    QTest::newRow("root by name") << "deviceData"
                                  << "deviceData";
    QTest::newRow("from the root") << "deviceData.settings.network"
                                   << "network";
    QTest::newRow("from a child") << "settings.network.ip"
                                  << "ip";
    // An empty path finds nothing.
    QTest::newRow("empty path") << ""
                                << "";
    // Unlike the MappingHelper lookups, find is case-sensitive.
    QTest::newRow("case matters") << "Settings.network"
                                  << "";
    // Paths skip the 'children' levels of the map form, so naming one fails.
    QTest::newRow("no children key") << "settings.children.network"
                                     << "";
    QTest::newRow("missing") << "settings.wifi"
                             << "";
}

// An empty found text means a null pointer is expected.
void tst_DeviceData::find()
{
    QFETCH(QString, path);
    QFETCH(QString, found);
    DeviceData root(treeFromJson(deviceMeta));
    DeviceData* node = root.find(path);
    QCOMPARE(node ? node->objectName() : QString(), found);
}

// Each row applies one entry to node 'n' through a value tree. Columns: whether a change is
// announced, the key read back, its expected value, and a fragment expected in the debug messages,
// where empty means no message at all. The node starts with config delta 0.5 and value 10.0.
void tst_DeviceData::mergeRules_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QString>("logged");

    // A key the node lacks is ignored, with a log line saying so.
    QTest::newRow("unknown key") << QByteArray("{'foo': 1}") << false << "foo" << QVariant()
                                 << " doesn't contain ";
    // The modification stamp cannot be written from outside: it is logged, and the stamp stays.
    QTest::newRow("ts-mod-value from outside")
        << QByteArray("{'ts-mod-value': 5}") << false << "ts-mod-value" << QVariant() << " cannot change ";
    // An equal value announces nothing and logs nothing.
    QTest::newRow("same value") << QByteArray("{'value': 10.0}") << false << "value" << QVariant(10.0) << "";
    // Maps merge key by key: the existing {'delta': 0.5} plus {'flush': false} holds both
    // afterwards.
    QTest::newRow("map merge") << QByteArray("{'config': {'flush': false}}") << true << "config"
                               << QVariant(treeFromJson("{'delta': 0.5, 'flush': false}")) << " map ";
    // 10.3 minus 10.0 is 0.3, which is smaller than the delta 0.5, so the value is refused.
    QTest::newRow("below delta") << QByteArray("{'value': 10.3}") << false << "value" << QVariant(10.0)
                                 << " didn't change because the diff is smaller than the delta ";
    // A text that reads as a number is compared with the delta in the same way.
    QTest::newRow("text below delta") << QByteArray("{'value': '10.3'}") << false << "value" << QVariant(10.0)
                                      << " didn't change because the diff is smaller than the delta ";
    // 10.5 minus 10.0 is exactly 0.5, which is not smaller than the delta, so the value is
    // accepted.
    QTest::newRow("equal to delta") << QByteArray("{'value': 10.5}") << true << "value" << QVariant(10.5)
                                    << " value ";
    // A value that is not a number skips the delta rule and replaces the old one.
    QTest::newRow("not a number") << QByteArray("{'value': 'high'}") << true << "value" << QVariant("high")
                                  << " value ";
    // A null entry is skipped silently, and the value stays 10.0.
    QTest::newRow("null skipped") << QByteArray("{'value': null}") << false << "value" << QVariant(10.0)
                                  << "";
}

// Applies one row's entry and checks the announcements, the stored result, the log and the
// modification stamp.
void tst_DeviceData::mergeRules()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, changed);
    QFETCH(QString, key);
    QFETCH(QVariant, expected);
    QFETCH(QString, logged);

    // A single node named 'n' with delta 0.5 in its config.
    DeviceData node(treeFromJson("{'n': {'type': 'DeviceData', 'config': {'delta': 0.5}}}"));
    // Setting the start value through setData stamps ts-mod-value, which the next lines require to
    // be positive.
    node.setData(DeviceData::BranchValue, 10.0);
    const QVariant stamp = node.tree(DeviceData::TreeValue).value("n").toMap().value("ts-mod-value");
    QVERIFY(stamp.toLongLong() > 0);

    QSignalSpy completed(&node, &DeviceData::treeChangeCompleted);
    QSignalSpy changedSpy(&node, &DeviceData::treeChanged);
    // Created after the setup, so only messages from the setTree below are checked.
    LogCapture log(nodeCategory);
    // The tree is keyed by the node's name, 'n'.
    node.setTree(DeviceData::TreeValue, QVariantMap{{"n", treeFromJson(entry.constData())}});

    QCOMPARE(completed.count(), changed ? 1 : 0);
    QCOMPARE(changedSpy.count(), changed ? 1 : 0);
    const QVariantMap content = node.tree(DeviceData::TreeValue).value("n").toMap();
    const QVariantMap config = node.tree(DeviceData::TreeConfig).value("n").toMap();
    // A key missing from the value tree is read from the config tree, which is where 'config' ends
    // up.
    if (expected.isValid())
        COMPARE_TREE(content.value(key, config.value(key)), expected);
    if (logged.isEmpty())
        QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
    else
        QVERIFY2(containsText(log.messages(), logged), qPrintable(log.messages().join('\n')));
    // The stamp must stay on every row except the accepted value changes, which this check does
    // not test.
    if (key != "value" || !changed)
        QCOMPARE(content.value("ts-mod-value"), stamp);
}

void tst_DeviceData::metaTreeRenamesAndOtherTreesDoNot()
{
    DeviceData node(treeFromJson("{'y': {'type': 'DeviceData'}}"));
    QSignalSpy completed(&node, &DeviceData::treeChangeCompleted);
    // A value tree under a different name, 'x', is ignored: the name stays and no completion is
    // emitted.
    node.setTree(DeviceData::TreeValue, treeFromJson("{'x': {'value': 1}}"));
    QCOMPARE(node.objectName(), QStringLiteral("y"));
    QCOMPARE(completed.count(), 0);

    // A meta tree renames the node to its top-level key and merges its content.
    node.setTree(DeviceData::TreeMeta, treeFromJson("{'x': {'properties': {'a': 1}}}"));
    QCOMPARE(node.objectName(), QStringLiteral("x"));
    COMPARE_TREE(node.data(DeviceData::BranchProperties), treeFromJson("{'a': 1}"));

    // The tree does not select keys: a config tree may carry a value.
    LogCapture log(nodeCategory);
    // 'value' is applied even from a config tree, while the unknown 'foo' is logged.
    node.setTree(DeviceData::TreeConfig, treeFromJson("{'x': {'foo': 1, 'value': 2}}"));
    QCOMPARE(node.data(DeviceData::BranchValue).toInt(), 2);
    QVERIFY(containsText(log.messages(), " doesn't contain "));
}

// Each row sets the children of root 'r', which starts with a ValueDeviceData 'p' holding 'old'.
// Columns: the tree kind as an int, the children map, the expected child list, and a warning
// fragment, where empty means no warning at all.
void tst_DeviceData::childEntries_data()
{
    QTest::addColumn<int>("tree");
    QTest::addColumn<QByteArray>("children");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("warning");

    const QStringList unchanged{"p:ValueDeviceData"};
    // A meta entry without a type creates nothing, silently.
    QTest::newRow("entry without type")
        << int(DeviceData::TreeMeta) << QByteArray("{'q': {'value': 1}}") << unchanged << "";
    // An unknown type name creates nothing, without a warning.
    QTest::newRow("unregistered type")
        << int(DeviceData::TreeMeta) << QByteArray("{'q': {'type': 'NoSuchDeviceData'}}") << unchanged << "";
    // A registered type that is not a node class is refused, with a warning.
    QTest::newRow("registered non-node type")
        << int(DeviceData::TreeMeta) << QByteArray("{'q': {'type': 'QObject'}}") << unchanged
        << "is not a node class";
    // 'void' has no meta object, and it gets the same refusal as a non-node class.
    QTest::newRow("registered type without meta object")
        << int(DeviceData::TreeMeta) << QByteArray("{'q': {'type': 'void'}}") << unchanged
        << "is not a node class";
    // BareNode is a node class but lacks the needed constructor.
    QTest::newRow("node class without the constructor")
        << int(DeviceData::TreeMeta) << QByteArray("{'q': {'type': 'BareNode'}}") << unchanged
        << "cannot be constructed as a node";
    QTest::newRow("new child") << int(DeviceData::TreeMeta)
                               << QByteArray("{'q': {'type': 'OptionDeviceData'}}")
                               << QStringList({"p:ValueDeviceData", "q:OptionDeviceData"}) << "";
    // A different type under an existing name renames the old node to p_override_by_type_change
    // and creates a new p of the new type.
    QTest::newRow("type change") << int(DeviceData::TreeMeta)
                                 << QByteArray("{'p': {'type': 'NumberDeviceData'}}")
                                 << QStringList(
                                        {"p_override_by_type_change:ValueDeviceData", "p:NumberDeviceData"})
                                 << "new child is created type is different";
    // When the new type cannot be created, the existing 'p' is kept as it was.
    QTest::newRow("type change to a non-node keeps the node")
        << int(DeviceData::TreeMeta) << QByteArray("{'p': {'type': 'QObject'}}") << unchanged
        << "is not a node class";
    // An entry with an empty name is refused, with a warning.
    QTest::newRow("empty name") << int(DeviceData::TreeMeta)
                                << QByteArray("{'': {'type': 'OptionDeviceData'}}") << unchanged
                                << "a child without a name is not created";
    // A dotted name is accepted as a single child name.
    QTest::newRow("name with a dot") << int(DeviceData::TreeMeta)
                                     << QByteArray("{'a.b': {'type': 'OptionDeviceData'}}")
                                     << QStringList({"p:ValueDeviceData", "a.b:OptionDeviceData"}) << "";
    // A value tree never creates children: the missing 'q' is warned about, while 'p' still takes
    // 'v', as childEntries checks.
    QTest::newRow("value tree names a missing child")
        << int(DeviceData::TreeValue) << QByteArray("{'q': {'value': 1}, 'p': {'value': 'v'}}") << unchanged
        << "no child ";
}

// Applies one row's children map and checks the child list, the warnings, and the row-specific
// effects.
void tst_DeviceData::childEntries()
{
    QFETCH(int, tree);
    QFETCH(QByteArray, children);
    QFETCH(QStringList, expected);
    QFETCH(QString, warning);

    DeviceData root(treeFromJson("{'r': {'children': {'p': {'type': 'ValueDeviceData', 'value': 'old'}}}}"));
    // Captures only what the setTree call logs.
    LogCapture log(nodeCategory);
    const QVariantMap childMap = treeFromJson(children.constData());
    // Wraps the row's children under 'r' and 'children', so the entries land directly below the
    // root.
    root.setTree(DeviceData::Tree(tree), QVariantMap{{"r", QVariantMap{{"children", childMap}}}});

    QCOMPARE(childList(&root), expected);
    if (warning.isEmpty())
        QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join('\n')));
    else
        QVERIFY2(containsText(log.warnings(), warning), qPrintable(log.warnings().join('\n')));
    // The value-tree row must still update 'p' despite the warning about 'q'.
    if (tree == DeviceData::TreeValue)
        QCOMPARE(root.data("p", DeviceData::BranchValue).toString(), QStringLiteral("v"));
    // The replaced node stays in the tree under its new name.
    if (expected.size() == 2 && expected.first().startsWith("p_override"))
        QVERIFY(root.tree(DeviceData::TreeValue)
                    .value("r")
                    .toMap()
                    .value("children")
                    .toMap()
                    .contains("p_override_by_type_change"));
}

// Six alternating type changes: only the latest replaced node survives, beside the current 'p'.
void tst_DeviceData::typeChangesKeepOneReplacedNode()
{
    DeviceData root(treeFromJson("{'r': {'children': {'p': {'type': 'ValueDeviceData', 'value': 'v0'}}}}"));
    QPointer<DeviceData> firstReplaced;
    const QStringList types{"NumberDeviceData", "ValueDeviceData"};
    // Even i sets NumberDeviceData and odd i sets ValueDeviceData. The last pass, i = 5, leaves
    // 'p' as a value node, with the previous number node as the replaced one.
    for (int i = 0; i < 6; ++i) {
        const QString type = types.at(i % 2);
        root.setTree(
            DeviceData::TreeMeta,
            QVariantMap{{"r", QVariantMap{{"children", QVariantMap{{"p", QVariantMap{{"type", type}}}}}}}});
        // After the first change, the replaced node is the original value node. The QPointer turns
        // null once that object is deleted.
        if (i == 0)
            firstReplaced = root.find("p_override_by_type_change");
    }
    QCOMPARE(childList(&root),
             QStringList({"p_override_by_type_change:NumberDeviceData", "p:ValueDeviceData"}));
    // Earlier replaced nodes are gone, not merely renamed: they no longer signal.
    QVERIFY(firstReplaced.isNull());
    QCOMPARE(root.children().size(), 3); // the two nodes and the private part
}

// The root holds both a child literally named 'a.b' with value 1 and a child 'a' whose child 'b'
// has value 2.
void tst_DeviceData::findReachesNamesWithDots()
{
    DeviceData root(treeFromJson("{'r': {'children': {'a.b': {'type': 'ValueDeviceData', 'value': 1},"
                                 "'a': {'type': 'DeviceData', 'children': {'b': {'type': 'ValueDeviceData', "
                                 "'value': 2}}}}}}"));
    // The list form treats 'a.b' as one name, with or without the root name 'r' in front, and both
    // paths reach value 1.
    for (const QStringList& path : {QStringList{"a.b"}, QStringList{"r", "a.b"}}) {
        DeviceData* node = root.find(path);
        QVERIFY(node);
        QCOMPARE(node->data(DeviceData::BranchValue).toInt(), 1);
    }
    // The dotted text is a path of two names.
    QCOMPARE(root.find("a.b")->data(DeviceData::BranchValue).toInt(), 2);
    // The list form and the dotted form reach the same node when no name contains a dot.
    QCOMPARE(root.find(QStringList{"a", "b"}), root.find("r.a.b"));
    // An empty list finds nothing.
    QVERIFY(!root.find(QStringList()));
    // A step below a node that has no such child finds nothing.
    QVERIFY(!root.find(QStringList{"a.b", "c"}));
}

// Columns: the meta map that builds the node, the change map applied to it, and the secret text
// that must appear in no captured message.
void tst_DeviceData::secretsMaskedInDebugLines_data()
{
    QTest::addColumn<QByteArray>("meta");
    QTest::addColumn<QByteArray>("change"); // a value tree, then a config tree, applied in turn
    QTest::addColumn<QString>("secret");

    // A node whose name contains "password", in any letter case shown in these rows, has its value
    // masked.
    QTest::newRow("node name") << QByteArray("{'wifiPassword': {'type': 'DeviceData'}}")
                               << QByteArray("{'wifiPassword': {'value': 'hunter2'}}") << "hunter2";
    QTest::newRow("node name in capitals")
        << QByteArray("{'WIFI_PASSWORD': {'type': 'DeviceData'}}")
        << QByteArray("{'WIFI_PASSWORD': {'value': 'hunter2'}}") << "hunter2";
    // The value being replaced must not appear either.
    QTest::newRow("replaced value") << QByteArray(
                                           "{'pinPassword': {'type': 'DeviceData', 'value': 'old-s3cret'}}")
                                    << QByteArray("{'pinPassword': {'value': 'hunter2'}}") << "old-s3cret";
    // 4712 minus 4711 is 1, below the delta of 10. The refused change is still logged, and its
    // value must be masked.
    QTest::newRow("below delta")
        << QByteArray("{'doorPassword': {'type': 'DeviceData', 'value': 4711, 'config': {'delta': 10}}}")
        << QByteArray("{'doorPassword': {'value': 4712}}") << "4712";
    // Masking also applies by map key: the node name is harmless, but the config key 'Password' is
    // masked.
    QTest::newRow("map key") << QByteArray("{'network': {'type': 'DeviceData', 'config': {'ssid': 'home'}}}")
                             << QByteArray("{'network': {'config': {'Password': 'hunter2'}}}") << "hunter2";
    // A secret already stored in the map must not leak when another key of that map changes.
    QTest::newRow("earlier map key")
        << QByteArray("{'network': {'type': 'DeviceData', 'config': {'wifiPassword': 'old-s3cret'}}}")
        << QByteArray("{'network': {'config': {'ssid': 'home'}}}") << "old-s3cret";
    // Keys are also checked inside maps nested in lists.
    QTest::newRow("nested map key")
        << QByteArray("{'network': {'type': 'DeviceData'}}")
        << QByteArray("{'network': {'value': {'wifi': [{'ssid': 'home', 'passWord': 'hunter2'}]}}}")
        << "hunter2";
}

// Builds the node, applies the change as a value tree and then as a config tree, and inspects
// every captured message.
void tst_DeviceData::secretsMaskedInDebugLines()
{
    QFETCH(QByteArray, meta);
    QFETCH(QByteArray, change);
    QFETCH(QString, secret);

    // Created before the node, so messages logged during construction are checked for the secret
    // too.
    LogCapture log(nodeCategory);
    DeviceData node(treeFromJson(meta.constData()));
    // The same change map goes through both trees, so a 'value' entry and a 'config' entry are
    // each applied on one of the passes.
    node.setTree(DeviceData::TreeValue, treeFromJson(change.constData()));
    node.setTree(DeviceData::TreeConfig, treeFromJson(change.constData()));

    const QStringList messages = log.messages();
    // The change is still logged, with its value masked.
    QVERIFY2(containsText(messages, node.objectName() + "\"") && containsText(messages, "***"),
             qPrintable(messages.join('\n')));
    // The secret text must appear in no message at all.
    QVERIFY2(!containsText(messages, secret), qPrintable(messages.join('\n')));
}

// Builds the chain root, a, b, c. Announcements are logged through SignalLog, and completions are
// counted separately by the spies.
void tst_DeviceData::signalOrderOfSetTree()
{
    DeviceData root(
        treeFromJson("{'root': {'children': {'a': {'type': 'DeviceData', 'children': {"
                     "'b': {'type': 'DeviceData', 'children': {'c': {'type': 'DeviceData'}}}}}}}}"));
    SignalLog log;
    QList<std::shared_ptr<QSignalSpy>> completed;
    for (const char* path : {"root", "a", "a.b", "a.b.c"}) {
        // Completions are left out of the log because their place relative to the logged slots is
        // not fixed for nested nodes. Spies count them instead.
        log.watch(root.find(path), false);
        completed << std::make_shared<QSignalSpy>(root.find(path), &DeviceData::treeChangeCompleted);
    }

    // The tree is set on node a.b and keyed by that node's own name, 'b'. Tree 1 in the log is the
    // value tree.
    root.setTree("a.b", DeviceData::TreeValue, treeFromJson("{'b': {'children': {'c': {'value': 1}}}}"));
    // Changed nodes from the bottom up, then the ancestors from the root down.
    QCOMPARE(log.entries,
             QStringList({"c treeChanged 1", "b treeChanged 1", "root treeChanged 1", "a treeChanged 1"}));
    // Completion is emitted by root, a and b, meaning the node the tree was set on and its
    // ancestors, but not by the changed child c.
    QCOMPARE(completed.at(0)->count(), 1);
    QCOMPARE(completed.at(1)->count(), 1);
    QCOMPARE(completed.at(2)->count(), 1);
    QCOMPARE(completed.at(3)->count(), 0);
}

// The same chain, ending in 'c', whose config has flush set, watched through branch completions
// and flushes.
void tst_DeviceData::signalOrderOfSetData()
{
    DeviceData root(treeFromJson("{'root': {'children': {'a': {'type': 'DeviceData', 'children': {"
                                 "'c': {'type': 'DeviceData', 'config': {'flush': true}}}}}}}"));
    SignalLog log;
    QList<std::shared_ptr<QSignalSpy>> completed;
    QList<std::shared_ptr<QSignalSpy>> flushed;
    for (const char* path : {"root", "a", "a.c"}) {
        log.watch(root.find(path), false);
        completed << std::make_shared<QSignalSpy>(root.find(path), &DeviceData::branchChangeCompleted);
        flushed << std::make_shared<QSignalSpy>(root.find(path), &DeviceData::flush);
    }

    // Branch 1 and tree 1 in the log are the value branch and the value tree.
    root.setData("a.c", DeviceData::BranchValue, 7);
    // Each node announces its own branch and tree, from the bottom up.
    QCOMPARE(log.entries, QStringList({"c branchChanged 1", "c treeChanged 1", "a branchChanged 1",
                                       "a treeChanged 1", "root branchChanged 1", "root treeChanged 1"}));
    // Every node on the path, from c up to root, completes its branch change once.
    for (const auto& spy : completed)
        QCOMPARE(spy->count(), 1);
    // Because c's config has flush set, the flush reaches each node on the path once.
    for (const auto& spy : flushed)
        QCOMPARE(spy->count(), 1);

    // The id and the type announce the config tree.
    log.entries.clear();
    // Branch 3 is the id and tree 0 is the config tree. Only the first two log entries are
    // checked.
    root.setData("a.c", DeviceData::BranchId, "{c}");
    QCOMPARE(log.entries.mid(0, 2), QStringList({"c branchChanged 3", "c treeChanged 0"}));
}

// A default-constructed node has no id until its first meta tree gives it a uuid. That is
// announced as branch 3 and config tree 0, before meta tree 2 changes and completes.
void tst_DeviceData::firstMetaTreeGivesId()
{
    DeviceData node;
    QVERIFY(node.data(DeviceData::BranchId).toString().isEmpty());
    SignalLog log;
    // Completions are logged here because the node has no parent.
    log.watch(&node);
    node.setTree(DeviceData::TreeMeta, treeFromJson("{'x': {'type': 'DeviceData'}}"));
    QCOMPARE(log.entries, QStringList({"x branchChanged 3", "x treeChanged 0", "x treeChanged 2",
                                       "x treeChangeCompleted 2"}));
    QVERIFY(!QUuid(node.data(DeviceData::BranchId).toString()).isNull());

    // A later id from outside replaces it.
    node.setTree(DeviceData::TreeMeta, treeFromJson("{'x': {'id': 'abc'}}"));
    // An id from outside need not be a uuid: 'abc' is kept as given.
    QCOMPARE(node.data(DeviceData::BranchId).toString(), QStringLiteral("abc"));
}

// Node 'c' has flush set in its config. Flushes are counted at 'c' and at the root.
void tst_DeviceData::flushClimbsOnce()
{
    DeviceData root(treeFromJson("{'root': {'children': {'a': {'type': 'DeviceData', 'children': {"
                                 "'c': {'type': 'DeviceData', 'config': {'flush': true}}}}}}}"));
    QSignalSpy rootFlush(&root, &DeviceData::flush);
    QSignalSpy nodeFlush(root.find("a.c"), &DeviceData::flush);
    // A value tree set on the root reaches c.
    root.setTree(DeviceData::TreeValue, treeFromJson("{'root': {'children': {'a': {'children': {"
                                                     "'c': {'value': 1}}}}}}"));
    // After setTree, only the root, where the tree was set, flushes once, even though c requested
    // flushing.
    QCOMPARE(rootFlush.count(), 1);
    QCOMPARE(nodeFlush.count(), 0); // the node on which the tree was set emits it

    // setData on c flushes at c and climbs to the root, so the counts become 1 and 2.
    root.setData("a.c", DeviceData::BranchValue, 2);
    QCOMPARE(rootFlush.count(), 2);
    QCOMPARE(nodeFlush.count(), 1);
}

// Writing an equal value a second time announces nothing, so one value-tree change is counted in
// all.
void tst_DeviceData::sameValueTwiceSignalsOnce()
{
    DeviceData root(treeFromJson(deviceMeta));
    QSignalSpy changed(&root, &DeviceData::treeChanged);
    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.3");
    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.3");
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).value<DeviceData::Tree>(), DeviceData::TreeValue);
    QCOMPARE(root.data("settings.network.ip", DeviceData::BranchValue).toString(),
             QStringLiteral("10.0.0.3"));
}

// Removing a node deletes it together with its descendants. A name that is not a child path does
// nothing.
void tst_DeviceData::removeDeletesSubtree()
{
    DeviceData root(treeFromJson(deviceMeta));
    QPointer<DeviceData> network = root.find("settings.network");
    QPointer<DeviceData> ip = root.find("settings.network.ip");
    QSignalSpy changed(&root, &DeviceData::treeChanged);
    QSignalSpy completed(&root, &DeviceData::treeChangeCompleted);

    // Neither the root's own name nor a missing path removes anything, and nothing is announced.
    root.remove("deviceData");
    root.remove("settings.nothing");
    QCOMPARE(changed.count(), 0);

    // Both QPointers turn null, while the parent 'settings' stays reachable.
    root.remove("settings.network");
    QVERIFY(network.isNull());
    QVERIFY(ip.isNull());
    QVERIFY(root.find("settings"));
    QCOMPARE(completed.count(), 0);
    // One treeChanged for each of the four trees, in enum order 0 to 3, and no completion.
    QCOMPARE(changed.count(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(changed.at(i).at(0).value<DeviceData::Tree>(), DeviceData::Tree(i));
}

// treeSinceUpdate leaves out values of nodes changed before their update time. A node without its
// own updateTime uses the root's.
void tst_DeviceData::treeSinceUpdate()
{
    DeviceData root(treeFromJson("{'deviceData': {'children': {'a': {'type': 'DeviceData'},"
                                 "'b': {'type': 'DeviceData'}, 'c': {'type': 'DeviceData'}}}}"));
    // Each child's value is its own name.
    for (const char* path : {"a", "b", "c"})
        root.setData(path, DeviceData::BranchValue, path);
    // 60 s on either side puts a's update time after the writes just made and the root's before
    // them.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // a was synced after its change; b and c fall back to the root's older time.
    const QVariantMap config{
        {"deviceData",
         QVariantMap{
             {"config", QVariantMap{{"updateTime", now - 60000}}},
             {"children",
              QVariantMap{{"a", QVariantMap{{"config", QVariantMap{{"updateTime", now + 60000}}}}}}}}}};
    // Sets both updateTime entries through the config tree.
    root.setTree(DeviceData::TreeConfig, config);
    root.setData(DeviceData::BranchValue, "root value");

    const QVariantMap node = root.treeSinceUpdate(DeviceData::TreeValue).value("deviceData").toMap();
    const QVariantMap children = node.value("children").toMap();
    // a changed before its update time, so its value is left out.
    QVERIFY(!children.value("a").toMap().value("value").isValid());
    // b and c changed after the root's update time, so their values are included.
    QCOMPARE(children.value("b").toMap().value("value").toString(), QStringLiteral("b"));
    QCOMPARE(children.value("c").toMap().value("value").toString(), QStringLiteral("c"));
    // The root's own keys keep their defaults.
    QVERIFY(node.value("value").isNull());
}

// observe registers a callback for one tree or branch of the node at a path. Delivery goes through
// the context object's event loop, never during the change itself.
void tst_DeviceData::observeDeliversInContext()
{
    DeviceData root(treeFromJson(deviceMeta));
    auto context = std::make_unique<QObject>();
    QList<QVariantMap> trees;
    QList<QVariant> branches;
    root.observe(DeviceData::TreeValue, "settings.network.ip", context.get(),
                 [&trees](DeviceData::Tree, const QVariantMap& content) { trees << content; });
    root.observe(DeviceData::BranchValue, "settings.network.ip", context.get(),
                 [&branches](DeviceData::Branch, const QVariant& content) { branches << content; });
    // Observing a missing path registers nothing that ever fires. If it did, the callback's QFAIL
    // would fail the test.
    root.observe(DeviceData::TreeValue, "settings.nothing", context.get(),
                 [](DeviceData::Tree, const QVariantMap&) { QFAIL("a missing node was observed"); });

    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.9");
    // A config change does not reach the value-tree observer, so only one tree arrives.
    root.setData("settings.network.ip", DeviceData::BranchConfig, QVariantMap{{"flush", false}});
    QVERIFY(trees.isEmpty()); // never inside the change
    // Spins the event loop until the queued delivery arrives.
    QTRY_COMPARE(trees.size(), 1);
    QCOMPARE(trees.first().value("ip").toMap().value("value").toString(), QStringLiteral("10.0.0.9"));
    // The branch observer saw the value once and was not called for the config change.
    QCOMPARE(branches, QList<QVariant>({QVariant("10.0.0.9")}));

    // unobserve returns true only when an observation was actually removed, so the second call
    // returns false.
    QVERIFY(root.unobserve(DeviceData::TreeValue, "settings.network.ip", context.get()));
    QVERIFY(!root.unobserve(DeviceData::TreeValue, "settings.network.ip", context.get()));
    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.10");
    // The branch observation remains, so the next value still arrives.
    QTRY_COMPARE(branches.size(), 2);
    QCOMPARE(trees.size(), 1);

    // A change announced just before the context goes is dropped with it.
    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.11");
    context.reset();
    root.setData("settings.network.ip", DeviceData::BranchValue, "10.0.0.12");
    // Waits until the events posted for root have been handled, so the count is checked after any
    // delivery could have arrived.
    QVERIFY(queuedEventsHandled(&root, eventTimeoutMs));
    QCOMPARE(branches.size(), 2);
}

// The root lives in a worker thread while the observing context stays in the test thread. The
// callback must run in the context's thread.
void tst_DeviceData::observeFromAnotherThread()
{
    QThread treeThread;
    treeThread.start();
    auto* root = new DeviceData(treeFromJson(deviceMeta));
    root->moveToThread(&treeThread);
    // If a check fails and returns early, this deletes the root in its own thread and then stops
    // the thread. The blocking connection makes the deletion finish before the quit.
    const auto endTreeThread = qScopeGuard([&treeThread, &root] {
        // Null after the normal teardown below, so the root is never deleted twice.
        if (root)
            QMetaObject::invokeMethod(
                root, [root]() { delete root; }, Qt::BlockingQueuedConnection);
        treeThread.quit();
        treeThread.wait();
    });

    QObject context;
    QList<QThread*> callbackThreads;
    QStringList values;
    root->observe(DeviceData::TreeValue, "settings.network.ip", &context,
                  [&](DeviceData::Tree, const QVariantMap& content) {
                      callbackThreads << QThread::currentThread();
                      values << content.value("ip").toMap().value("value").toString();
                  });
    // Queued behind the subscription on the tree's thread.
    QMetaObject::invokeMethod(
        root, [root]() { root->setData("settings.network.ip", DeviceData::BranchValue, "1"); });
    // Waits for the value written in the worker thread to be delivered.
    QTRY_COMPARE_WITH_TIMEOUT(values, QStringList({"1"}), eventTimeoutMs);
    // The callback ran in the test thread, the context's thread, not the tree's thread.
    QCOMPARE(callbackThreads.first(), QThread::currentThread());

    // Deletes the root in the thread that owns it, and blocks until that is done.
    QMetaObject::invokeMethod(
        root, [root]() { delete root; }, Qt::BlockingQueuedConnection);
    // Tells the scope guard that the root is already gone.
    root = nullptr;
    treeThread.quit();
    QVERIFY(treeThread.wait(eventTimeoutMs));
}

// Columns: the node class and whether the node's config enables 'cache' for value recording.
void tst_DeviceData::valueRecord_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<bool>("cache");
    QTest::newRow("value, cache") << "ValueDeviceData" << true;
    QTest::newRow("property, cache") << "PropertyDeviceData" << true;
    QTest::newRow("number, cache") << "NumberDeviceData" << true;
    QTest::newRow("value, no cache") << "ValueDeviceData" << false;
    // A plain DeviceData with cache enabled still answers by the time rule, as the else branch of
    // valueRecord shows.
    QTest::newRow("plain node, cache") << "DeviceData" << true;
}

// Two values are written. Reading with a time argument then returns either the recorded history or
// the time-rule answer.
void tst_DeviceData::valueRecord()
{
    QFETCH(QString, className);
    QFETCH(bool, cache);
    VolatileStorage store("vcache");
    const StoragesList storages{{1, &store}};
    const QVariantMap meta{
        {"root", QVariantMap{{"children", QVariantMap{{"p", QVariantMap{{"type", className}}}}}}}};
    DeviceData root(meta, nullptr, storages);
    DeviceData* node = root.find("p");
    QVERIFY(node);
    // Set before any value is written, so both writes happen under this setting.
    node->setData(DeviceData::BranchConfig, QVariantMap{{"cache", cache}});

    // The two writes fall between before, 10 s earlier, and after, 60 s later.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-10);
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(60);
    node->setData(DeviceData::BranchValue, "1");
    node->setData(DeviceData::BranchValue, "2");

    if (cache && className != "DeviceData") {
        // Each recorded write is a map whose first value, in key order, is the value written,
        // oldest first.
        const QVariantList recorded = node->data(DeviceData::BranchValue, before).toList();
        QCOMPARE(recorded.size(), 2);
        QCOMPARE(recorded.at(0).toMap().first().toString(), QStringLiteral("1"));
        QCOMPARE(recorded.at(1).toMap().first().toString(), QStringLiteral("2"));
        // Nothing recorded since 'after' gives a valid empty list rather than an invalid QVariant.
        const QVariant none = node->data(DeviceData::BranchValue, after);
        QVERIFY(none.isValid());
        QVERIFY(none.toList().isEmpty());
        // A tree read with a time argument holds the empty list under 'value' and has no
        // ts-mod-value.
        const QVariantMap limited = node->tree(DeviceData::TreeValue, after).value("p").toMap();
        COMPARE_TREE(limited.value("value"), QVariant(QVariantList()));
        QVERIFY(!limited.value("ts-mod-value").isValid());
    } else {
        // Without a record the time rule answers: the current value, or nothing when older.
        QCOMPARE(node->data(DeviceData::BranchValue, before).toString(), QStringLiteral("2"));
        // The current value is older than 'after', so no value is returned.
        QVERIFY(!node->data(DeviceData::BranchValue, after).isValid());
        const QVariantMap limited = node->tree(DeviceData::TreeValue, after).value("p").toMap();
        QVERIFY(!limited.value("value").isValid());
        QVERIFY(!limited.value("ts-mod-value").isValid());
    }
}

// Node p records values with a delta of 0.5. Refused writes must leave no record entry.
void tst_DeviceData::valueRecordSkipsRefusedValues()
{
    VolatileStorage store("vcache");
    DeviceData root(treeFromJson("{'root': {'children': {'p': {'type': 'PropertyDeviceData',"
                                 "  'config': {'cache': true, 'delta': 0.5}, 'value': 'meta'}}}}"),
                    nullptr, StoragesList{{1, &store}});
    DeviceData* node = root.find("p");
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-10);
    // The value of the construction meta map is not recorded: the time rule answers.
    QCOMPARE(node->data(DeviceData::BranchValue, before).toString(), QStringLiteral("meta"));

    // Of these four writes, only the first 10.0 is recorded. The repeated 10.0 is equal, 10.2 is
    // within the delta, and an outside ts-mod-value is refused.
    node->setData(DeviceData::BranchValue, 10.0);
    node->setData(DeviceData::BranchValue, 10.0);
    node->setData(DeviceData::BranchValue, 10.2);
    node->setTree(DeviceData::TreeValue, treeFromJson("{'p': {'ts-mod-value': 1}}"));
    const QVariantList recorded = node->data(DeviceData::BranchValue, before).toList();
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded.first().toMap().first().toDouble(), 10.0);

    // A new id starts a new record; until then the time rule answers.
    node->setData(DeviceData::BranchId, "{other}");
    // After the id change, the time rule returns the current value 10.0 as a single number, not a
    // list.
    QCOMPARE(node->data(DeviceData::BranchValue, before).toDouble(), 10.0);
}

// DeviceDataModSet reads keys of the form ts_<segment>_mod from a reply. It maps each one to
// deviceData.children.<segment>.config.updateTime and ignores all other keys.
void tst_DeviceData::modSet_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("settings only")
        << QByteArray("{'ts_settings_mod': 1700000000123}")
        << QByteArray(
               "{'deviceData': {'children': {'settings': {'config': {'updateTime': 1700000000123}}}}}");
    // The text '6' becomes the number 6, and 'other' is ignored.
    QTest::newRow("two segments") << QByteArray("{'ts_messages_mod': 5, 'ts_dashboard_mod': '6', 'other': 1}")
                                  << QByteArray("{'deviceData': {'children': {"
                                                "'messages': {'config': {'updateTime': 5}},"
                                                "'dashboard': {'config': {'updateTime': 6}}}}}");
    // A value that is not a number becomes 0.
    QTest::newRow("not a number")
        << QByteArray("{'ts_info_mod': 'soon'}")
        << QByteArray("{'deviceData': {'children': {'info': {'config': {'updateTime': 0}}}}}");
}

// Checks the map the set builds, and then the effect of applying that map as a config tree.
void tst_DeviceData::modSet()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    const DeviceDataModSet set(treeFromJson(reply.constData()));
    COMPARE_TREE(set.toMap(), treeFromJson(expected.constData()));
    // A default-constructed set reports NoTime for settings.
    QCOMPARE(DeviceDataModSet().settings(), DeviceDataModSet::NoTime);

    // Its map sets the segments' update times, from which the changes since are collected.
    DeviceData root(treeFromJson("{'deviceData': {'children': {'settings': {'type': 'DeviceData'},"
                                 "'messages': {'type': 'DeviceData'}, 'info': {'type': 'DeviceData'},"
                                 "'dashboard': {'type': 'DeviceData'}}}}"));
    // The set's map becomes the config tree, which fills the update times of the segment nodes.
    root.setTree(DeviceData::TreeConfig, QVariant::fromValue(set.toMap()));
    const QVariant stored = root.data("settings", DeviceData::BranchConfig).toMap().value("updateTime");
    // Only a reply with ts_settings_mod gives the settings node an updateTime. Otherwise the node
    // has none.
    if (set.settings() != DeviceDataModSet::NoTime)
        QCOMPARE(stored.toLongLong(), qint64(set.settings()));
    else
        QVERIFY(!stored.isValid());
}

// Runs without a GUI application object. The core event loop still serves the QTRY waits and the
// queued deliveries.
QTEST_GUILESS_MAIN(tst_DeviceData)
#include "tst_devicedata.moc"
