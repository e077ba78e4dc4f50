/*
 * Table-driven checks of the connector's decision helpers. They cover how an incoming device-data
 * tree is handled against the stored tree and the pending transaction ids, which discovery answers
 * are usable, how interface children become an on/off filter, how part states roll up into an
 * overall state and a cloud report, and which trees the connector's own virtual device starts
 * with. Each _data method fills named QTest columns, and its partner fetches them, calls one
 * static helper and compares the result. Trees are written as single-quoted JSON through
 * treeFromJson and compared with COMPARE_TREE.
 */
#include <QtTest>

#include "device/mappinghelper.h"
#include "helpers/systemhelper.h"
#include "orxlink.h"
#include "orxlink_p.h"
#include "treefixtures.h"
#include "virtualdevice.h"

// The decisions the connector's main object takes on device and cloud events.
class TestOrxlinkEvents : public QObject
{
    Q_OBJECT

private slots:
    void decideTransaction_data();
    void decideTransaction();
    void discoveryAnswers_data();
    void discoveryAnswers();
    void interfaceFilter_data();
    void interfaceFilter();
    void cloudTransactionState_data();
    void cloudTransactionState();
    void virtualDeviceTrees();
};

using Action = OrxlinkPrivate::TransactionAction;
// Registers the enum with the meta-type system so QTest::addColumn<Action> and QFETCH can carry it
// in a data row.
Q_DECLARE_METATYPE(OrxlinkPrivate::TransactionAction)

void TestOrxlinkEvents::decideTransaction_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QStringList>("pending");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QVariantMap>("write");

    // The same incoming tree serves every row: top-level id t2 with one Pending leaf under
    // settings.limit. Each row varies this tree, the stored tree or the pending list to select one
    // action.
    const QVariantMap incoming = treeFromJson(
        "{'deviceData': {'transaction': {'id': 't2', 'state': 'Pending'}, 'children': {"
        "  'settings': {'children': {'limit': {'transaction': {'state': 'Pending', 'value': 5}}}}}}}");
    // The stored tree has id t1 and two leaves, limit and mode, and only mode has its own id. The
    // Replace row can then show a leaf that is absent from the incoming tree being reset to nulls.
    const QVariantMap stored =
        treeFromJson("{'deviceData': {'transaction': {'id': 't1', 'state': 'Success'}, 'children': {"
                     "  'settings': {'children': {"
                     "    'limit': {'transaction': {'state': 'Success', 'value': 4}},"
                     "    'mode': {'transaction': {'state': 'Failed', 'value': 'eco', 'id': 'x'}}}}}}}");

    // Clearing only the top-level id is enough for IgnoreEmptyId with an empty write, even with a
    // stored transaction present.
    QTest::newRow("empty id") << stored
                              << MappingHelper::setValue(incoming, "deviceData.transaction.id", QString())
                              << QStringList() << Action::IgnoreEmptyId << QVariantMap();
    // t2 is in the pending list, so the incoming tree is ignored although its id differs from the
    // stored t1.
    QTest::newRow("pending") << stored << incoming << QStringList{"t0", "t2"} << Action::IgnorePending
                             << QVariantMap();
    // With no stored transaction the write is the incoming tree unchanged; t0 pending does not
    // stop it because only t2 would match.
    QTest::newRow("none stored") << treeFromJson("{'deviceData': {'children': {}}}") << incoming
                                 << QStringList{"t0"} << Action::Write << incoming;
    // Setting the stored id to t2 makes it match the incoming id, which gives IgnoreSame and
    // nothing to write.
    QTest::newRow("same") << MappingHelper::setValue(stored, "deviceData.transaction.id", "t2") << incoming
                          << QStringList() << Action::IgnoreSame << QVariantMap();
    // Every part of the stored one is reset, then the new one is laid over it.
    QTest::newRow("another")
        << stored << incoming << QStringList{"t1"} << Action::Replace
        << treeFromJson("{'deviceData': {'transaction': {'id': 't2', 'state': 'Pending', 'value': null},"
                        "  'children': {'settings': {'children': {"
                        "    'limit': {'transaction': {'state': 'Pending', 'value': 5, 'id': null}},"
                        "    'mode': {'transaction': {'state': null, 'value': null, 'id': null}}}}}}}");
}

// The action is compared as an int and the write tree through COMPARE_TREE, so the ignore rows
// also prove that their write tree is empty.
void TestOrxlinkEvents::decideTransaction()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QVariantMap, data);
    QFETCH(QStringList, pending);
    QFETCH(Action, action);
    QFETCH(QVariantMap, write);

    const OrxlinkPrivate::TransactionDecision decision =
        OrxlinkPrivate::decideTransaction(stored, data, pending);
    QCOMPARE(int(decision.action), int(action));
    COMPARE_TREE(decision.write, write);
}

void TestOrxlinkEvents::discoveryAnswers_data()
{
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ref");
    QTest::addColumn<bool>("taken");

    // Only this row is taken; every other row spoils exactly one of serial, name or reference.
    QTest::newRow("complete") << "2110-0042"
                              << "Boiler"
                              << "21123642" << true;
    // The placeholder serial is rejected in any letter case, as the next row shows with mixed
    // case.
    QTest::newRow("placeholder serial") << "SN_not_set"
                                        << "Boiler"
                                        << "21123642" << false;
    QTest::newRow("placeholder in other case") << "sn_NOT_set"
                                               << "Boiler"
                                               << "21123642" << false;
    // Whitespace-only values, tabs included, are rejected just like the null name two rows below.
    QTest::newRow("blank serial") << " \t"
                                  << "Boiler"
                                  << "21123642" << false;
    QTest::newRow("blank name") << "2110-0042"
                                << "  "
                                << "21123642" << false;
    QTest::newRow("empty name") << "2110-0042" << QString() << "21123642" << false;
    QTest::newRow("blank reference") << "2110-0042"
                                     << "Boiler"
                                     << " " << false;
}

void TestOrxlinkEvents::discoveryAnswers()
{
    QFETCH(QString, sn);
    QFETCH(QString, name);
    QFETCH(QString, ref);
    QFETCH(bool, taken);

    // Hardware and IP address stay the same in every row, so only sn, name and ref decide the
    // result.
    EnetsInformation info;
    info.hardwareAddress = QStringLiteral("02:4f:52:00:00:17");
    info.ipAddress = QStringLiteral("127.0.0.9");
    info.sn = sn;
    info.name = name;
    info.ref = ref;
    QCOMPARE(OrxlinkPrivate::isUsableDiscoveryAnswer(info), taken);
}

void TestOrxlinkEvents::interfaceFilter_data()
{
    QTest::addColumn<QVariantMap>("children");
    QTest::addColumn<QVariantMap>("filter");

    // No children give an empty filter, not one with default entries.
    QTest::newRow("none") << QVariantMap() << QVariantMap();
    QTest::newRow("enabled and disabled")
        << treeFromJson("{'eth0': {'value': true}, 'wlan0': {'value': false}}")
        << QVariantMap{{"eth0", true}, {"wlan0", false}};
    // A child counts as enabled only when its value is true. A child with no value key, or with a
    // null value, still gets an entry set to false instead of being left out.
    QTest::newRow("no value is disabled")
        << treeFromJson(
               "{'eth0': {'value': true}, 'eth1': {'type': 'ValueDeviceData'}, 'eth2': {'value': null}}")
        << QVariantMap{{"eth0", true}, {"eth1", false}, {"eth2", false}};
}

void TestOrxlinkEvents::interfaceFilter()
{
    QFETCH(QVariantMap, children);
    QFETCH(QVariantMap, filter);

    // The size is checked first and then each expected key, so a result with extra or missing
    // interface names fails.
    const StringFilter result = VirtualDevice::interfaceFilter(children);
    QCOMPARE(result.size(), filter.size());
    for (auto it = filter.cbegin(); it != filter.cend(); ++it) {
        QVERIFY2(result.contains(it.key()), qPrintable(it.key()));
        QCOMPARE(result.value(it.key()), it.value().toBool());
    }
}

void TestOrxlinkEvents::cloudTransactionState_data()
{
    QTest::addColumn<QVariantMap>("parts");
    QTest::addColumn<QString>("overall");
    QTest::addColumn<QString>("reported");

    // A single Pending part keeps the overall state at Pending, and Pending maps to an empty cloud
    // report.
    QTest::newRow("success and pending") << QVariantMap{{"a", "Success"}, {"b", "Pending"}} << "Pending"
                                         << "";
    // Success beside Confirmed yields Success: one part that is not yet Confirmed holds the whole
    // back from Confirmed.
    QTest::newRow("success and confirmed") << QVariantMap{{"a", "Success"}, {"b", "Confirmed"}} << "Success"
                                           << "SEND_TO_DEVICE_OK";
    QTest::newRow("confirmed") << QVariantMap{{"a", "Confirmed"}} << "Confirmed"
                               << "CONFIRM_SUCCESS";
    // One Failed part makes the whole Failed, whatever state the others are in.
    QTest::newRow("one failed") << QVariantMap{{"a", "Confirmed"}, {"b", "Failed"}} << "Failed"
                                << "SEND_TO_DEVICE_ERROR";
    // ConfirmationFailed wins over a Pending part and is reported as CONFIRM_ERROR.
    QTest::newRow("read-back failed")
        << QVariantMap{{"a", "Pending"}, {"b", "ConfirmationFailed"}} << "ConfirmationFailed"
        << "CONFIRM_ERROR";
    // A tree with no child transactions counts as Failed, not as Success.
    QTest::newRow("no parts") << QVariantMap() << "Failed"
                              << "SEND_TO_DEVICE_ERROR";
}

void TestOrxlinkEvents::cloudTransactionState()
{
    QFETCH(QVariantMap, parts);
    QFETCH(QString, overall);
    QFETCH(QString, reported);

    QVariantMap tree = treeFromJson("{'deviceData': {'children': {}}}");
    // Each part becomes deviceData.children.<name>.transaction.state, so the real MappingHelper
    // rollup is exercised before its result is mapped to the cloud string.
    for (auto it = parts.cbegin(); it != parts.cend(); ++it)
        tree = MappingHelper::setValue(
            tree, QStringList{"deviceData", "children", it.key(), "transaction", "state"}, it.value());
    const QString state = MappingHelper::overallTransactionState(tree);
    QCOMPARE(state, overall);
    QCOMPARE(OrxlinkPrivate::cloudTransactionState(state), reported);
}

void TestOrxlinkEvents::virtualDeviceTrees()
{
    // A fresh uuid on every run shows that the meta id comes from the argument.
    const QUuid uuid = QUuid::createUuid();
    const QVariantMap meta = VirtualDevice::virtualDeviceMeta(uuid);
    // The meta tree must carry the device id, a messages node, an interfaces value under
    // settings.enets and an os group under info, each with its device-data type.
    QCOMPARE(MappingHelper::getMap(meta, "deviceData").value("id").toString(), uuid.toString());
    QCOMPARE(MappingHelper::getMap(meta, "deviceData.children.messages").value("type").toString(),
             QStringLiteral("MessageDeviceData"));
    QCOMPARE(MappingHelper::getMap(meta, "deviceData.children.settings.children.enets.children.interfaces")
                 .value("type")
                 .toString(),
             QStringLiteral("ValueDeviceData"));
    QCOMPARE(MappingHelper::getMap(meta, "deviceData.children.info.children.os").value("type").toString(),
             QStringLiteral("GroupDeviceData"));

    // The OS name and version share their leaf names with the device's own.
    const QVariantMap values = VirtualDevice::virtualDeviceValues("127.0.0.1", "00:00:00:00:00:00");
    const auto valueAt = [&values](const QString& path) {
        return MappingHelper::getMap(values, "deviceData.children." + path).value("value");
    };
    // Serial, OS name and OS version are read from SystemHelper at run time, so they are compared
    // with the same calls; reference, name and version are fixed strings.
    QCOMPARE(valueAt("info.children.sn").toString(), SystemHelper::machineId());
    QCOMPARE(valueAt("info.children.ref").toString(), QStringLiteral("2110300060"));
    QCOMPARE(valueAt("info.children.name").toString(), QStringLiteral("Orxlink"));
    QCOMPARE(valueAt("info.children.version").toString(), QStringLiteral("0.0.0.2320"));
    QCOMPARE(valueAt("info.children.os.children.name").toString(), SystemHelper::productType());
    QCOMPARE(valueAt("info.children.os.children.version").toString(), SystemHelper::productVersion());
    // The ip and mac arguments land unchanged under settings.network.
    QCOMPARE(valueAt("settings.children.network.children.ip").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(valueAt("settings.children.network.children.mac").toString(),
             QStringLiteral("00:00:00:00:00:00"));

    // A message value carries code 0x0, the given level and text, and confirmable as the string
    // false rather than a bool.
    const QVariantMap message = VirtualDevice::virtualDeviceMessage("Warning", "disk almost full");
    COMPARE_TREE(MappingHelper::getMap(message, "deviceData.children.messages").value("value"),
                 treeFromJson("{'code': '0x0', 'level': 'Warning', 'msg': 'disk almost full', "
                              "'confirmable': 'false'}"));
}

// Gives the tests a QCoreApplication and its event loop without a GUI.
QTEST_GUILESS_MAIN(TestOrxlinkEvents)
#include "tst_orxlinkevents.moc"
