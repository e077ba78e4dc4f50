/*
 * Runs the simulator in the device-side namespace, then reruns this executable with "--child
 * connector" on the peer side, where it acts as the connector. The child waits for the device to
 * answer discovery, sends a get request, and then reads every property over Modbus TCP. It writes
 * one set point and prints everything it found as a single JSON line on stdout. The parent waits
 * for the simulator's listening log, starts the child, and parses the child's last output line. It
 * then checks that line against propertyTable and against the values the simulator was started
 * with. The child exits with 0 on success, 2 after its 60 s deadline, or 3 for an unknown
 * scenario.
 */
#include <cstdio>

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>

#include "childprocess.h"
#include "childreport.h"
#include "enets/enetsinformation.h"
#include "enets/enetspeer.h"
#include "modbus/morvathmodbustcpmaster.h"
#include "modbus/morvathpropertycodec.h"
#include "netnspair.h"

// The simulator program in one network namespace, the connector's own discovery peer and Modbus
// master (this executable as a child) in the other, joined by a veth pair.
namespace {
// One expected entry of the device's property list. The test compares the entries by position, so
// their order must match the order in which the walk returns them.
struct Row
{
    quint16 number;
    const char* name;
    const char* meta;
    const char* memory;
};

// The simulated device's property table.
const Row propertyTable[] = {
    {1000, "Alarm", "drr__", "ram"},
    {1001, "Alarm_Signature", "xrrrr", "ram"},
    {1002, "Alarm_Id", "drr__", "ram"},
    {1003, "Alarm_Sound", "drr__", "ram"},
    {1004, "Alarm_Cnt", "drr__", "ram"},
    {1005, "Alarm_Tick", "Trr__", "ram"},
    {1014, "Humidity", "prrrr3.0", "ram"},
    {1016, "ComprPressure", "frrrr3.1", "ram"},
    {1018, "ComprPressure_Unit", "srrrr", "text"},
    {2013, "Humidity_SetH", "prrrr3.0", "eep"},
    {2019, "ComprPressure_Max", "fwr__3.1", "eep"},
    {2020, "ComprPressure_SetL", "fwwwr3.1", "eep"},
    {2021, "ComprPressure_SetH", "fwwwr3.1", "eep"},
    {4002, "Alarm_Action", "dx___", "ram"},
    {4004, "Alarm_Msg", "srrrr", "handler"},
    {4005, "Care_TimeNext", "drrrr", "handler"},
    {5001, "REF", "srrrr", "text"},
    {5002, "DEV_SN", "srrrr", "text"},
    {5003, "PCB_SN", "srrrr", "text"},
    {5004, "REF_Name", "srrrr", "text"},
    {5006, "version", "srrrr", "text"},
};

// The result is written as one compact line and flushed straight away, so the parent can take the
// last stdout line as the whole result.
void print(const QJsonObject& result)
{
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// Walks the device the way the connector does and writes one set point.
QJsonObject readDevice(const QString& address)
{
    QJsonObject result;
    MorvathModbusTcpMaster master;
    QSignalSpy connected(&master, &ModbusTcpMaster::connected);
    master.connectToHost(address, 502);
    // The master's connected signal is awaited for at most 10 s. On a time-out the result carries
    // only "error", so the parent's property count check fails.
    if (!connected.wait(10000)) {
        result[QStringLiteral("error")] = QStringLiteral("no Modbus connection");
        return result;
    }
    bool error = false;
    // Sets registers 8002 and 8003 to zero before the loop reads the same pair again and again.
    master.writeMultipleRegisters(8002, {0, 0}, &error);
    QJsonArray properties;
    // At most 100 rounds, which is well above the 21 entries expected. The loop stops early on any
    // Modbus error, on a short read, or when the first register holds 0xFFFF, which it treats as
    // the end of the list.
    for (int i = 0; i < 100 && !error; ++i) {
        const QVector<quint16> registers = master.readHoldingRegisters(8002, 2, &error);
        if (error || registers.size() != 2 || registers.at(0) == 0xFFFF)
            break;
        const quint16 number = registers.at(0);
        const QString meta = master.readPropertyMeta(number, &error);
        QJsonObject property;
        property[QStringLiteral("number")] = number;
        property[QStringLiteral("name")] = master.readPropertyName(number, &error);
        property[QStringLiteral("meta")] = meta;
        property[QStringLiteral("memory")] = master.readPropertyType(number, &error);
        // Each read passes the same error flag, so a failure anywhere leaves it set. The flag ends
        // up in "modbusError" and stops the loop.
        property[QStringLiteral("value")] = master.readProperty(number, meta, &error).toString();
        properties.append(property);
    }
    result[QStringLiteral("properties")] = properties;

    quint32 image = 0;
    if (MorvathPropertyCodec::encode(QStringLiteral("fwwwr3.1"), 7.0, &image))
        master.writeMultipleRegisters(2 * 2021, {quint16(image & 0xFFFF), quint16(image >> 16)}, &error);
    // Reads the value back after the write, so "setH" shows the written 7.0. The table walk before
    // the write saw 8.
    result[QStringLiteral("setH")] = master.readProperty(2021, QStringLiteral("fwwwr3.1"), &error).toDouble();
    result[QStringLiteral("modbusError")] = error;
    return result;
}

int runConnector()
{
    EnetsPeer peer;
    bool connected = false;
    bool asked = false;
    QObject::connect(&peer, &EnetsPeer::connected, [&] { connected = true; });
    // The asked flag makes only the first discovered device get a get request. Later discover
    // replies are ignored.
    QObject::connect(&peer, &EnetsPeer::deviceDiscovered, [&](const EnetsInformation& info) {
        if (!asked) {
            asked = true;
            peer.get(info.hardwareAddress);
        }
    });
    QObject::connect(&peer, &EnetsPeer::getResponseReceived, [&](const EnetsInformation& info) {
        QJsonObject result = readDevice(info.ipAddress);
        result[QStringLiteral("hardwareAddress")] = info.hardwareAddress;
        result[QStringLiteral("ipAddress")] = info.ipAddress;
        result[QStringLiteral("name")] = info.name;
        result[QStringLiteral("ref")] = info.ref;
        result[QStringLiteral("sn")] = info.sn;
        result[QStringLiteral("mask1")] = info.value(QStringLiteral("mask1"));
        print(result);
        // Ends the event loop with 0 only after the result is printed. This is the child's success
        // code.
        qApp->exit(0);
    });
    peer.start();
    QTimer retry;
    // Every 500 ms the timer rechecks the interfaces until the peer is connected, and resends
    // discovery until a device has been asked. This covers a network that comes up late.
    QObject::connect(&retry, &QTimer::timeout, [&] {
        if (!connected)
            peer.checkInterfaces();
        if (!asked)
            peer.discover();
    });
    retry.start(500);
    // After 60 s without a get reply, the child exits with 2. This is well within the parent's 90
    // s wait.
    QTimer::singleShot(60000, qApp, [] { qApp->exit(2); });
    return qApp->exec();
}

int childMain(int argc, char** argv, const QString& scenario)
{
    QCoreApplication app(argc, argv);
    // The child scenario name selects the routine. Any name other than "connector" returns 3
    // without running an event loop.
    return scenario == QLatin1String("connector") ? runConnector() : 3;
}
} // namespace

class TestMimicEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void connectorFindsReadsAndWritesTheSimulator();
};

void TestMimicEndToEnd::connectorFindsReadsAndWritesTheSimulator()
{
    // The test is skipped, rather than failed, when network namespaces cannot be set up on this
    // host.
    const QString reason = NetnsPair::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("End-to-end test skipped: ") + reason));
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/Orxmimic");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));

    NetnsPair pair(QStringLiteral("10.78.0"));
    const QString problem = pair.create();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Merged channels put the simulator's stderr into the same log as stdout, which is searched
    // below and shown on failure.
    QProcess* simulator =
        pair.start(pair.deviceSide(), program, {QStringLiteral("--sn"), QStringLiteral("E2E-1")},
                   QProcess::MergedChannels);
    ChildReport& simulatorReport = pair.report(simulator);
    QVERIFY(simulator->waitForStarted());
    // Collects output across polls, because each read returns only new bytes and a matching line
    // may arrive in pieces.
    QByteArray log;
    // Serving Modbus on 502 and bound on the veth's interface.
    QTRY_VERIFY2_WITH_TIMEOUT(
        (log += simulatorReport.readAllStandardOutput()).contains("Listening on port 502") &&
            log.contains("with ip 0.0.0.0"),
        log.constData(), 60000);

    // The connector's stderr goes to the test's stderr, so its stdout holds only the printed JSON
    // line.
    QProcess* connector =
        pair.start(pair.peerSide(), QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--child"), QStringLiteral("connector")}, QProcess::ForwardedErrorChannel);
    QVERIFY(connector->waitForFinished(90000));
    const QByteArray out = connector->readAllStandardOutput();
    // On a non-zero exit, the message shows both the child's and the simulator's output.
    QVERIFY2(connector->exitCode() == 0, (out + simulatorReport.readAllStandardOutput()).constData());
    // Only the last trimmed line is parsed, so any earlier output on stdout does not matter.
    const QJsonObject result = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();

    QCOMPARE(result.value(QStringLiteral("name")).toString(), QStringLiteral("Tarnix"));
    QCOMPARE(result.value(QStringLiteral("ref")).toString(), QStringLiteral("7730-18"));
    QCOMPARE(result.value(QStringLiteral("sn")).toString(), QStringLiteral("E2E-1"));
    QCOMPARE(result.value(QStringLiteral("ipAddress")).toString(), pair.deviceAddress());
    QCOMPARE(result.value(QStringLiteral("mask1")).toString(), QStringLiteral("255.255.255.0"));

    const QJsonArray properties = result.value(QStringLiteral("properties")).toArray();
    // 21 entries, the same as propertyTable, so the loop bound of 100 was not what ended the walk.
    QCOMPARE(properties.size(), 21);
    for (int i = 0; i < properties.size(); ++i) {
        const QJsonObject property = properties.at(i).toObject();
        const Row& row = propertyTable[i];
        QCOMPARE(property.value(QStringLiteral("number")).toInt(), int(row.number));
        QCOMPARE(property.value(QStringLiteral("name")).toString(), QString::fromLatin1(row.name));
        QCOMPARE(property.value(QStringLiteral("meta")).toString(), QString::fromLatin1(row.meta));
        QCOMPARE(property.value(QStringLiteral("memory")).toString(), QString::fromLatin1(row.memory));
    }
    auto valueOf = [&](int index) {
        return properties.at(index).toObject().value(QStringLiteral("value")).toString();
    };
    QCOMPARE(valueOf(7), QStringLiteral("5"));          // ComprPressure
    QCOMPARE(valueOf(8), QStringLiteral("bar"));        // ComprPressure_Unit
    // Index 12 is property 2021. It was read during the walk, before the set point was changed to
    // 7.
    QCOMPARE(valueOf(12), QStringLiteral("8"));         // ComprPressure_SetH
    QCOMPARE(valueOf(14), QStringLiteral("No event.")); // Alarm_Msg
    QCOMPARE(valueOf(15), QStringLiteral("200"));       // Care_TimeNext
    QCOMPARE(valueOf(17), QStringLiteral("E2E-1"));     // DEV_SN
    QCOMPARE(valueOf(19), QStringLiteral("Tarnix"));    // REF_Name
    QCOMPARE(result.value(QStringLiteral("setH")).toDouble(), 7.0);
    QCOMPARE(result.value(QStringLiteral("modbusError")).toBool(), false);
}

ORX_TEST_MAIN_WITH_CHILD(TestMimicEndToEnd, childMain)
#include "tst_mimicendtoend.moc"
