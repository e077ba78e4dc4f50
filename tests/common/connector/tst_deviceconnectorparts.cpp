/*
 * Tests the connector's parts without a device or slave: each slot pair feeds table rows into one
 * static call, or into a freshly started DeviceConnectorStateMachine, and compares results. The
 * machine is driven by calling its slots by name, and the event queue is drained after each call
 * so queued transitions land in order. Log warnings from the port parser are counted through
 * LogCapture on the connector's category.
 */
#include <QtTest>

#include "connector/deviceconnectormodbus.h"
#include "connector/deviceconnectorstatemachine.h"
#include "device/mappinghelper.h"
#include "treefixtures.h"

// The pure parts of the Modbus connector: the status light, the back-off, the port setting and
// the overall state of a transaction tree.
class TestDeviceConnectorParts : public QObject
{
    Q_OBJECT
private slots:
    void statusLight_data();
    void statusLight();
    void setLedStateEmitsOnChangeOnly();
    void reconnectInterval_data();
    void reconnectInterval();
    void portFromText_data();
    void portFromText();
    void overallTransactionState_data();
    void overallTransactionState();
};

void TestDeviceConnectorParts::statusLight_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QList<int>>("colours"); // every change after the start's Gray
    using S = DeviceConnectorStateMachine;
    QTest::newRow("start only") << QStringList{} << QList<int>{};
    // An alarm seen while connected is remembered across a disconnect, so reconnecting shows Red
    // instead of Green.
    QTest::newRow("alarm survives a reconnect")
        << QStringList{"connected", "alarmOccured", "disconnected", "connected"}
        << QList<int>{S::Green, S::Red, S::Gray, S::Red};
    QTest::newRow("error then connect")
        << QStringList{"connected", "errorOccured", "connected"} << QList<int>{S::Green, S::Gray, S::Green};
    // Only changes are recorded: an error and a disconnect from the start's Gray add nothing, and
    // the connect adds Green.
    QTest::newRow("disconnect in error stays")
        << QStringList{"errorOccured", "disconnected", "connected"} << QList<int>{S::Green};
    // A warning raised before any connection is dropped. Compare "warning through error", where a
    // warning raised while connected brings Yellow back after the reconnect.
    QTest::newRow("warning offline is not remembered")
        << QStringList{"warningRaised", "connected"} << QList<int>{S::Green};
    QTest::newRow("warning, alarm, cleared")
        << QStringList{"connected", "warningRaised", "alarmOccured", "warningRaised", "alarmCleared"}
        << QList<int>{S::Green, S::Yellow, S::Red, S::Yellow, S::Green};
    QTest::newRow("cleared in ok, connected online")
        << QStringList{"connected", "alarmCleared", "connected"} << QList<int>{S::Green};
    QTest::newRow("warning through error")
        << QStringList{"connected", "warningRaised", "errorOccured", "connected"}
        << QList<int>{S::Green, S::Yellow, S::Gray, S::Yellow};
}

// The machine reads Red before start. start then moves it to Gray through the event loop, hence
// QTRY_COMPARE. Input strings must match slot names exactly, including the spelling "Occured".
void TestDeviceConnectorParts::statusLight()
{
    QFETCH(QStringList, inputs);
    QFETCH(QList<int>, colours);
    DeviceConnectorStateMachine machine;
    QSignalSpy changes(&machine, &DeviceConnectorStateMachine::ledStateChanged);
    QCOMPARE(machine.ledState(), DeviceConnectorStateMachine::Red);
    machine.start();
    QTRY_COMPARE(changes.count(), 1);
    // takeFirst removes the Gray of start, so the list compared below holds only changes caused by
    // the inputs.
    QCOMPARE(changes.takeFirst().at(0).value<DeviceConnectorStateMachine::LedState>(),
             DeviceConnectorStateMachine::Gray);
    for (const QString& input : inputs) {
        QVERIFY(QMetaObject::invokeMethod(&machine, qPrintable(input)));
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    QList<int> seen;
    for (const auto& change : qAsConst(changes))
        seen << int(change.at(0).value<DeviceConnectorStateMachine::LedState>());
    QCOMPARE(seen, colours);
}

// Red is the initial state, so setting it again emits nothing; reading through
// property("ledState") checks the meta-object property as well as the setter.
void TestDeviceConnectorParts::setLedStateEmitsOnChangeOnly()
{
    DeviceConnectorStateMachine machine;
    QSignalSpy changes(&machine, &DeviceConnectorStateMachine::ledStateChanged);
    machine.setLedState(DeviceConnectorStateMachine::Red);
    QCOMPARE(changes.count(), 0);
    machine.setLedState(DeviceConnectorStateMachine::Yellow);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(machine.property("ledState").value<DeviceConnectorStateMachine::LedState>(),
             DeviceConnectorStateMachine::Yellow);
}

// This binary never calls setReconnectIntervals, so these are the default steps: attempts 0 to 5
// wait 10000 ms, and the seventh attempt and later wait 30000 ms.
void TestDeviceConnectorParts::reconnectInterval_data()
{
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("interval");
    QTest::newRow("first") << 0 << 10000;
    QTest::newRow("sixth") << 5 << 10000;
    QTest::newRow("seventh") << 6 << 30000;
    QTest::newRow("later") << 50 << 30000;
}

void TestDeviceConnectorParts::reconnectInterval()
{
    QFETCH(int, attempts);
    QFETCH(int, interval);
    QCOMPARE(DeviceConnectorModbus::reconnectInterval(attempts), interval);
}

// Without the variable the port is 502 and nothing is logged. A set value must be a plain decimal
// from 1 to 65535; anything else gives 502 and one warning. The overflow row is 2^32 + 502, which
// would wrap to 502 in 32 bits, and must still be rejected.
void TestDeviceConnectorParts::portFromText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isSet");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("warns");
    QTest::newRow("unset") << QByteArray() << false << 502 << false;
    QTest::newRow("number") << QByteArray("1502") << true << 1502 << false;
    QTest::newRow("highest") << QByteArray("65535") << true << 65535 << false;
    QTest::newRow("letters") << QByteArray("abc") << true << 502 << true;
    QTest::newRow("too large") << QByteArray("70000") << true << 502 << true;
    QTest::newRow("zero") << QByteArray("0") << true << 502 << true;
    QTest::newRow("sign") << QByteArray("+502") << true << 502 << true;
    QTest::newRow("blank") << QByteArray(" 502") << true << 502 << true;
    QTest::newRow("empty") << QByteArray("") << true << 502 << true;
    QTest::newRow("overflow") << QByteArray("4294967798") << true << 502 << true;
}

void TestDeviceConnectorParts::portFromText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isSet);
    QFETCH(int, port);
    QFETCH(bool, warns);
    LogCapture log("orxlink.modbus.connector");
    QCOMPARE(int(DeviceConnectorModbus::portFromText(text, isSet)), port);
    QCOMPARE(log.warnings().size(), warns ? 1 : 0);
}

// tree wraps children under deviceData with a root transaction of id 't' and a chosen root state.
// twoParts puts one part at a and one at b.c, so nesting depth must not matter. The rows order the
// outcomes: Failed beats ConfirmationFailed, which beats Pending, which beats Success; Success
// with Confirmed gives Success. A missing state, no children or an empty tree gives Failed, and
// the root's own state is ignored.
void TestDeviceConnectorParts::overallTransactionState_data()
{
    QTest::addColumn<QVariantMap>("tree");
    QTest::addColumn<QString>("state");
    const auto tree = [](const char* children, const char* root = "Pending") {
        return treeFromJson(
            qPrintable(QStringLiteral("{'deviceData': {'transaction': {'id': 't', 'state': '%1'}, "
                                      "'children': %2}}")
                           .arg(QString::fromLatin1(root), QString::fromLatin1(children))));
    };
    const char* twoParts = "{'a': {'transaction': {'state': '%1'}}, 'b': {'children': {'c': {'transaction': "
                           "{'state': '%2'}}}}}";
    const auto parts = [&](const char* first, const char* second) {
        return tree(qPrintable(
            QString::fromLatin1(twoParts).arg(QString::fromLatin1(first), QString::fromLatin1(second))));
    };
    QTest::newRow("failed wins") << parts("ConfirmationFailed", "Failed") << "Failed";
    QTest::newRow("confirmation failed before pending")
        << parts("Pending", "ConfirmationFailed") << "ConfirmationFailed";
    QTest::newRow("success") << parts("Success", "Confirmed") << "Success";
    QTest::newRow("pending holds success back") << parts("Success", "Pending") << "Pending";
    QTest::newRow("confirmed") << parts("Confirmed", "Confirmed") << "Confirmed";
    QTest::newRow("pending") << parts("Pending", "Pending") << "Pending";
    QTest::newRow("no state") << tree("{'a': {'transaction': {'state': null, 'id': null}}}") << "Failed";
    QTest::newRow("no children") << tree("{}", "Success") << "Failed";
    QTest::newRow("root state is not a part")
        << tree("{'a': {'transaction': {'state': 'Confirmed'}}}", "Failed") << "Confirmed";
    QTest::newRow("no tree") << QVariantMap() << "Failed";
}

void TestDeviceConnectorParts::overallTransactionState()
{
    QFETCH(QVariantMap, tree);
    QFETCH(QString, state);
    QCOMPARE(MappingHelper::overallTransactionState(tree), state);
}

QTEST_GUILESS_MAIN(TestDeviceConnectorParts)
#include "tst_deviceconnectorparts.moc"
