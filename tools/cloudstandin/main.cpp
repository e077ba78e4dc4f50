// Runs the cloud stand-in on 127.0.0.1 until it is stopped. Prints its URLs (the connector's
// environment), a refresh token to sign in with and "ready"; then one line per operation it
// receives ("operation <name> <variables>"), one per operation text that is not as expected
// ("mismatch ..."), and the answers to the commands read from standard input (see
// StandInCommands). With --notifier it also plays the tray notifier on the local socket
// "Orxbell" and prints "notifier ..." lines.
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>

#include "consolelines.h"
#include "cloudstandin.h"
#include "fakenotifier.h"
#include "standincommands.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The maker's cloud on 127.0.0.1, for the demo."));
    parser.addHelpOption();
    // A port of 0 leaves the choice of port to start(), and the URLs printed below show the ports
    // that were really used.
    const QCommandLineOption tokenPort("token-port", "Port of the token endpoint.", "port", "0");
    const QCommandLineOption restPort("rest-port", "Port of the REST lookup.", "port", "0");
    const QCommandLineOption graphqlPort("graphql-port", "Port of GraphQL over HTTP.", "port", "0");
    const QCommandLineOption realtimePort("realtime-port", "Port of the realtime websocket.", "port", "0");
    const QCommandLineOption lifetime("lifetime", "Lifetime of access tokens in seconds.", "seconds", "3600");
    const QCommandLineOption clientId("client-id", "Client id that grants must carry.", "id");
    const QCommandLineOption notifier("notifier", "Play the tray notifier on the local socket \"Orxbell\".");
    const QCommandLineOption config("config", "Configuration text every new thing gets (default {}).",
                                    "text");
    parser.addOptions({tokenPort, restPort, graphqlPort, realtimePort, lifetime, clientId, notifier, config});
    parser.process(app);

    CloudStandIn standIn;
    // The lifetime is passed as given. A value that is not a number converts to 0.
    standIn.setTokenLifetime(parser.value(lifetime).toInt());
    if (parser.isSet(clientId))
        standIn.setClientId(parser.value(clientId));
    if (parser.isSet(config))
        standIn.setNewThingConfig(parser.value(config).toUtf8());
    // Each port is converted to quint16 separately, and a port not given on the command line stays
    // 0.
    CloudStandIn::Ports ports;
    ports.token = quint16(parser.value(tokenPort).toUInt());
    ports.rest = quint16(parser.value(restPort).toUInt());
    ports.graphql = quint16(parser.value(graphqlPort).toUInt());
    ports.realtime = quint16(parser.value(realtimePort).toUInt());
    if (!standIn.start(ports)) {
        std::fprintf(stderr, "orxcloudstandin: cannot listen on the given ports\n");
        return 1;
    }

    // This counter holds how many mismatch lines have already been printed. It lives outside the
    // lambda so that each operation prints only the entries added since the last one. With 3
    // entries of which 2 were shown, only the third is printed.
    int mismatchesShown = 0;
    QObject::connect(&standIn, &CloudStandIn::operationReceived,
                     [&](const QString& operation, const QJsonObject& variables) {
                         // The operation line comes first, so each mismatch line follows the
                         // operation that was being handled when it appeared.
                         ConsoleLines::print(StandInCommands::operationLine(operation, variables));
                         const QStringList mismatches = standIn.operationMismatches();
                         for (; mismatchesShown < mismatches.size(); ++mismatchesShown)
                             ConsoleLines::print(QStringLiteral("mismatch ") +
                                                 mismatches.at(mismatchesShown));
                     });

    // The notifier object is always created, but it is connected and started only with --notifier.
    // Without the flag no local socket is taken.
    FakeNotifier fakeNotifier(&standIn);
    if (parser.isSet(notifier)) {
        QObject::connect(&fakeNotifier, &FakeNotifier::stateReported, [](const QString& response) {
            ConsoleLines::print(QStringLiteral("notifier state ") + response);
        });
        QObject::connect(&fakeNotifier, &FakeNotifier::tokenSent, [](bool sent) {
            ConsoleLines::print(sent ? QStringLiteral("notifier sent a refresh token")
                                     : QStringLiteral("notifier could not reach Orxlink"));
        });
        // Start fails when another process already holds the local socket name, and the program
        // ends with status 1.
        if (!fakeNotifier.start()) {
            std::fprintf(stderr,
                         "orxcloudstandin: the local socket \"Orxbell\" is held by another process\n");
            return 1;
        }
    }

    StandInCommands commands(&standIn);
    // console must stay in scope until exec() returns, since it hands each line read from input to
    // commands.run and prints every line that comes back.
    const ConsoleLines console([&](const QString& line) {
        for (const QString& out : commands.run(line))
            ConsoleLines::print(out);
    });

    // These lines go out only after every listener has started. "ready" is printed last, so a
    // reader that waits for it has already received the URLs and the token.
    ConsoleLines::print(QStringLiteral("ORXAUTH=") + standIn.tokenUrl());
    ConsoleLines::print(QStringLiteral("ORXREST=") + standIn.restUrl());
    ConsoleLines::print(QStringLiteral("ORXGRAPHQL=") + standIn.lookupUrl());
    // issueTokens() returns a pair, and only its second member is printed here, as the refresh
    // token.
    ConsoleLines::print(QStringLiteral("REFRESH_TOKEN=") + standIn.issueTokens().second);
    ConsoleLines::print(QStringLiteral("ready"));
    return app.exec();
}
