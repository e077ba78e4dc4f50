// Runs a fake device until it is killed or its time is up: a FakeEnetsDevice and, with
// --modbus-port, a fake Modbus slave of device type 21123642. Prints "modbus <port>" when the slave
// listens, then "ready", then one line "request <hex>" per discovery request and one line
// "write <name> <value>" per value written over Modbus, and "master connected" or "master
// disconnected" when a Modbus master's connection opens or the last one closes. Reads commands from standard
// input: "alarm <code> <level> <text>" raises an alarm (level 3 to 6 or its name), "show" prints the values;
// writing 0 to "Alarm_Action" clears the alarm.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include "consolelines.h"
#include "fakedevicemodbus.h"
#include "fakeenetsdevice.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption requestPort("request-port", "Request port.", "port", "45123");
    const QCommandLineOption responsePort("response-port", "Response port.", "port", "45124");
    const QCommandLineOption hardwareAddress("hardware-address", "Hardware address.", "mac");
    const QCommandLineOption address("address", "Network address the device reports.", "ip");
    const QCommandLineOption name("name", "Device name.", "name");
    const QCommandLineOption description("description", "Device description.", "text");
    const QCommandLineOption value("value", "A name=value pair of the get answer (repeatable).", "pair");
    const QCommandLineOption lifetime("lifetime", "Seconds before the program ends by itself.", "s", "120");
    const QCommandLineOption serial("serial", "Serial number of the device.", "sn", "ORX00017");
    const QCommandLineOption modbusPort("modbus-port", "Serve Modbus TCP on this port (0: a free one).",
                                        "port");
    const QCommandLineOption modbusAddress("modbus-address", "Address the Modbus slave listens on.", "ip",
                                           "127.0.0.1");
    parser.addOptions({requestPort, responsePort, hardwareAddress, address, name, description, value,
                       lifetime, serial, modbusPort, modbusAddress});
    parser.process(app);

    FakeEnetsDevice device;
    device.setValue(QStringLiteral("PCB_SN"), parser.value(serial));
    if (parser.isSet(hardwareAddress))
        device.setHardwareAddress(parser.value(hardwareAddress));
    if (parser.isSet(address))
        device.setIpAddress(parser.value(address));
    if (parser.isSet(name))
        device.setName(parser.value(name));
    if (parser.isSet(description))
        device.setDescription(parser.value(description));
    for (const QString& pair : parser.values(value)) {
        const int split = pair.indexOf(QLatin1Char('='));
        if (split > 0)
            device.setValue(pair.left(split), pair.mid(split + 1));
    }

    QObject::connect(&device, &FakeEnetsDevice::requestReceived, [](const QByteArray& datagram) {
        ConsoleLines::print(QStringLiteral("request ") + QString::fromLatin1(datagram.toHex()));
    });
    if (!device.start(quint16(parser.value(requestPort).toUInt()),
                      quint16(parser.value(responsePort).toUInt()))) {
        std::fprintf(stderr, "cannot bind the device's sockets\n");
        return 1;
    }

    FakeDeviceModbus modbus(parser.value(serial));
    if (parser.isSet(modbusPort)) {
        bool ok = false;
        const uint port = parser.value(modbusPort).toUInt(&ok);
        const QHostAddress bind(parser.value(modbusAddress));
        if (!ok || port > 65535 || bind.isNull() || !modbus.start(bind, quint16(port))) {
            std::fprintf(stderr, "cannot serve Modbus on %s port %s\n",
                         qPrintable(parser.value(modbusAddress)), qPrintable(parser.value(modbusPort)));
            return 1;
        }
        QObject::connect(&modbus, &FakeDeviceModbus::written, &ConsoleLines::print);
        QObject::connect(&modbus, &FakeDeviceModbus::connectionChanged, &ConsoleLines::print);
        ConsoleLines::print(QStringLiteral("modbus %1").arg(modbus.port()));
    }

    const ConsoleLines console([&](const QString& line) {
        for (const QString& out : modbus.command(line))
            ConsoleLines::print(out);
    });

    QTimer::singleShot(parser.value(lifetime).toInt() * 1000, &app, &QCoreApplication::quit);
    ConsoleLines::print(QStringLiteral("ready"));
    return app.exec();
}
