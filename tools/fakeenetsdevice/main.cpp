// Runs a FakeEnetsDevice until it is killed or its time is up. Prints "ready" once it listens,
// then one line "request <hex>" per request received.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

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
    parser.addOptions(
        {requestPort, responsePort, hardwareAddress, address, name, description, value, lifetime});
    parser.process(app);

    FakeEnetsDevice device;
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
        std::printf("request %s\n", datagram.toHex().constData());
        std::fflush(stdout);
    });
    if (!device.start(quint16(parser.value(requestPort).toUInt()),
                      quint16(parser.value(responsePort).toUInt()))) {
        std::fprintf(stderr, "cannot bind the device's sockets\n");
        return 1;
    }
    QTimer::singleShot(parser.value(lifetime).toInt() * 1000, &app, &QCoreApplication::quit);
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
