#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include "cloudstandin.h"

// Runs the cloud stand-in on 127.0.0.1 and prints its URLs (the connector's environment) and a
// refresh token to sign in with.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The maker's cloud on 127.0.0.1, for the demo."));
    parser.addHelpOption();
    const QCommandLineOption tokenPort("token-port", "Port of the token endpoint.", "port", "0");
    const QCommandLineOption restPort("rest-port", "Port of the REST lookup.", "port", "0");
    const QCommandLineOption graphqlPort("graphql-port", "Port of GraphQL over HTTP.", "port", "0");
    const QCommandLineOption realtimePort("realtime-port", "Port of the realtime websocket.", "port", "0");
    const QCommandLineOption lifetime("lifetime", "Lifetime of access tokens in seconds.", "seconds", "3600");
    const QCommandLineOption clientId("client-id", "Client id that grants must carry.", "id");
    parser.addOptions({tokenPort, restPort, graphqlPort, realtimePort, lifetime, clientId});
    parser.process(app);

    CloudStandIn standIn;
    standIn.setTokenLifetime(parser.value(lifetime).toInt());
    if (parser.isSet(clientId))
        standIn.setClientId(parser.value(clientId));
    CloudStandIn::Ports ports;
    ports.token = quint16(parser.value(tokenPort).toUInt());
    ports.rest = quint16(parser.value(restPort).toUInt());
    ports.graphql = quint16(parser.value(graphqlPort).toUInt());
    ports.realtime = quint16(parser.value(realtimePort).toUInt());
    if (!standIn.start(ports)) {
        std::fprintf(stderr, "orxcloudstandin: cannot listen on the given ports\n");
        return 1;
    }
    QTextStream out(stdout);
    out << "ORXAUTH=" << standIn.tokenUrl() << '\n'
        << "ORXREST=" << standIn.restUrl() << '\n'
        << "ORXGRAPHQL=" << standIn.lookupUrl() << '\n'
        << "REFRESH_TOKEN=" << standIn.issueTokens().second << '\n';
    out.flush();
    return app.exec();
}
