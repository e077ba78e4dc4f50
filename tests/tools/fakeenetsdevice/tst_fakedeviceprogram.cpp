/*
 * Tests the fake device program as a child process on ports the system chooses. It reads the
 * Modbus port from the lines printed before "ready", checks values and alarm commands through
 * standard input, then writes a parameter and an alarm confirmation over Modbus TCP and checks the
 * lines the device prints and the values it shows afterwards.
 */
#include <cstring>

#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include "childprocess.h"
#include "childreport.h"

// The fake device program on loopback: its commands on standard input and its Modbus side.
namespace {
// A Modbus TCP "write multiple registers" request of two registers.
QByteArray writeTwoRegisters(quint16 transaction, quint16 address, quint16 low, quint16 high)
{
    // QDataStream writes big-endian by default, as Modbus TCP needs: transaction, protocol 0,
    // length 11 (unit, function, address, count, byte count and four data bytes), unit 1, function
    // 16, then address, two registers, four bytes, low word first.
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << transaction << quint16(0) << quint16(11) << quint8(1) << quint8(16) << address << quint16(2)
        << quint8(4) << low << high;
    return frame;
}
} // namespace

class TestFakeDeviceProgram : public QObject
{
    Q_OBJECT
private slots:
    void commandsAndAlarmConfirmation();
};

void TestFakeDeviceProgram::commandsAndAlarmConfirmation()
{
    const QString program = qEnvironmentVariable("ORX_BIN_DIR") + QStringLiteral("/orxfakeenetsdevice");
    QVERIFY2(QFileInfo::exists(program), qPrintable(program));
    QProcess device;
    ChildReport deviceReport(device);
    device.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Discovery ports of its own on loopback, nothing broadcast.
    device.start(program, {"--request-port", "0", "--response-port", "0", "--modbus-port", "0", "--serial",
                           "ORX00042", "--lifetime", "30"});
    QVERIFY(device.waitForStarted());
    // Two lines up to "ready"; the first is "modbus " followed by the port the device bound, read
    // from character 7 onward.
    const QList<QByteArray> start = ChildProcess::linesUntil(device, "ready");
    QCOMPARE(start.size(), 2);
    QVERIFY2(start.at(0).startsWith("modbus "), start.at(0).constData());
    const quint16 port = quint16(start.at(0).mid(7).toUInt());
    QVERIFY(port > 0);

    // show prints one "value NAME VALUE" line per value and ends with the version line.
    device.write("show\n");
    QList<QByteArray> values = ChildProcess::linesUntil(device, "value version");
    QVERIFY(values.contains("value DEV_TYPE 21123642"));
    QVERIFY(values.contains("value DEV_SN ORX00042"));
    QVERIFY(values.contains("value Alarm 0"));
    QVERIFY(values.contains("value ComprPressure_SetL 6"));

    // An alarm command that does not parse gives one error line and changes nothing.
    device.write("alarm nonsense\n");
    QVERIFY(ChildProcess::linesUntil(device, "error").size() == 1);
    // The number is written in hex, so 0x2a is expected back as Alarm_Signature 42, with Alarm 3
    // and Alarm_Action 1.
    device.write("alarm 0x2a Error Compressor too hot\n");
    QCOMPARE(ChildProcess::linesUntil(device, "alarm raised").size(), 1);
    device.write("show\n");
    values = ChildProcess::linesUntil(device, "value version");
    for (const char* expected : {"value Alarm 3", "value Alarm_Signature 42", "value Alarm_Action 1",
                                 "value Alarm_Msg Compressor too hot"})
        QVERIFY2(values.contains(expected), expected);

    // A parameter write and the confirmation, as the connector sends them.
    QTcpSocket master;
    master.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(master.waitForConnected(5000));
    // The float's bit pattern is copied into a 32-bit integer and split into 16-bit words, low
    // word first, as writeTwoRegisters sends them.
    float setL = 6.5f;
    quint32 image = 0;
    std::memcpy(&image, &setL, sizeof image);
    // Each request waits for the device's reply, which is read and dropped, so the two writes are
    // handled in order.
    master.write(writeTwoRegisters(1, 2020 * 2, quint16(image & 0xFFFF), quint16(image >> 16)));
    QVERIFY(master.waitForReadyRead(5000));
    master.readAll();
    master.write(writeTwoRegisters(2, 4002 * 2, 0, 0));
    QVERIFY(master.waitForReadyRead(5000));
    master.readAll();
    // The device prints the connection and each write with the value it decoded; the write of
    // zeros appears as Alarm_Action 0.
    QCOMPARE(ChildProcess::linesUntil(device, "write Alarm_Action"),
             (QList<QByteArray>{"master connected", "write ComprPressure_SetL 6.5", "write Alarm_Action 0"}));

    // After the confirmation the alarm fields are back at their no-event values and the new set
    // point stays.
    device.write("show\n");
    values = ChildProcess::linesUntil(device, "value version");
    for (const char* expected : {"value Alarm 0", "value Alarm_Signature 0", "value Alarm_Action 0",
                                 "value Alarm_Msg No event.", "value ComprPressure_SetL 6.5"})
        QVERIFY2(values.contains(expected), expected);

    master.close();
    // Closing the socket makes the device print that the master left.
    QCOMPARE(ChildProcess::linesUntil(device, "master"), QList<QByteArray>{"master disconnected"});

    device.kill();
    device.waitForFinished();
}

QTEST_GUILESS_MAIN(TestFakeDeviceProgram)
#include "tst_fakedeviceprogram.moc"
