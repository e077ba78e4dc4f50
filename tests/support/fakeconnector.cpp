/*
 * Plays the connector's side of the local-socket exchange: a QLocalServer accepts each connection,
 * gathers its bytes until the peer disconnects, and finish() files them as one message or, when
 * nothing came, as a probe. Stored messages are parsed only on demand by read(), so requests()
 * filters the raw list by kind. The other direction needs no server, since state reports and token
 * requests are written to the "Orxbell" socket through LocalServer::write. Call start() before
 * expecting messages; clear() resets the messages and the probe count together.
 */
#include "fakeconnector.h"

#include <memory>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>
#include <QUrlQuery>

#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"
#include "localsocket/localsocketpaths.h"

// Messages in arrival order and the count of empty connections; only finish() adds to them.
class FakeConnectorPrivate
{
public:
    QLocalServer server;
    QList<QByteArray> messages;
    int probes = 0;
};

FakeConnector::FakeConnector(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<FakeConnectorPrivate>())
{
    connect(&d->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = d->server.nextPendingConnection()) {
            // A probe may have closed already: then no signal comes any more.
            if (socket->state() == QLocalSocket::UnconnectedState) {
                // Its bytes are already buffered, so they are read now; no bytes counts as a
                // probe.
                finish(socket, socket->readAll());
                continue;
            }
            // Shared by both handlers so the bytes gathered on readyRead are still there when
            // disconnected fires; the final readAll picks up anything left unread.
            auto data = std::make_shared<QByteArray>();
            connect(socket, &QLocalSocket::readyRead, socket, [socket, data] { *data += socket->readAll(); });
            connect(socket, &QLocalSocket::disconnected, this,
                    [this, socket, data] { finish(socket, *data + socket->readAll()); });
        }
    });
}

void FakeConnector::finish(QLocalSocket* socket, const QByteArray& data)
{
    if (data.isEmpty()) {
        ++d->probes;
    } else {
        d->messages << data;
        emit received(data);
    }
    // deleteLater, since this may run inside the socket's own disconnected signal.
    socket->deleteLater();
}

FakeConnector::~FakeConnector()
{
    // A connection still open must not report into a connector that is going.
    const auto sockets = d->server.findChildren<QLocalSocket*>();
    for (QLocalSocket* socket : sockets)
        socket->disconnect(this);
}

bool FakeConnector::start()
{
    const QString path = LocalSocketPaths::serverPath(QStringLiteral("Orxlink"));
    // A socket file left by an earlier run would make listen() fail, so it is removed first.
    QLocalServer::removeServer(path);
    d->server.setSocketOptions(QLocalServer::WorldAccessOption);
    return d->server.listen(path);
}

void FakeConnector::stop()
{
    d->server.close();
}

FakeConnector::Request FakeConnector::read(const QByteArray& message)
{
    Request request;
    // TolerantMode turns any bytes into some URL. The checks are substring matches on the decoded
    // path, tried in order, so a path holding both "/cloud/login" and "/cloud/state" counts as
    // login, and a login with no refresh_token value stays of empty kind.
    const QUrl url(QString::fromUtf8(message), QUrl::TolerantMode);
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.contains(QLatin1String("/cloud/login"))) {
        const QStringList tokens = QUrlQuery(url).allQueryItemValues(QStringLiteral("refresh_token"));
        if (url.hasQuery() && !tokens.isEmpty()) {
            request.kind = QStringLiteral("login");
            request.refreshToken = tokens.first();
        }
    } else if (path.contains(QLatin1String("/cloud/state"))) {
        request.kind = QStringLiteral("state");
    } else if (path.contains(QLatin1String("cloud/signout"))) {
        request.kind = QStringLiteral("signout");
    }
    return request;
}

QList<QByteArray> FakeConnector::messages() const
{
    return d->messages;
}

QList<FakeConnector::Request> FakeConnector::requests(const QString& kind) const
{
    QList<Request> found;
    for (const QByteArray& message : qAsConst(d->messages)) {
        const Request request = read(message);
        if (request.kind == kind)
            found << request;
    }
    return found;
}

int FakeConnector::probeCount() const
{
    return d->probes;
}

void FakeConnector::clear()
{
    d->messages.clear();
    d->probes = 0;
}

QByteArray FakeConnector::stateMessage(bool isAuth, bool isConnected)
{
    QUrl url(QString::fromLatin1(CloudMessages::baseUrl) + QStringLiteral("/cloud/state"));
    const QJsonObject state{{QStringLiteral("isAuth"), isAuth}, {QStringLiteral("isConnected"), isConnected}};
    QUrlQuery query;
    // The state travels as compact JSON in the "response" item, e.g.
    // {"Orxlink":{"isAuth":true,"isConnected":false}}, percent-encoded in full.
    query.addQueryItem(
        QStringLiteral("response"),
        QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("Orxlink"), state}}).toJson(QJsonDocument::Compact)));
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded).toUtf8();
}

bool FakeConnector::reportState(bool isAuth, bool isConnected)
{
    return LocalServer::write(QStringLiteral("Orxbell"), stateMessage(isAuth, isConnected), 1000);
}

bool FakeConnector::requestToken()
{
    return LocalServer::write(QStringLiteral("Orxbell"),
                              QString::fromLatin1(CloudMessages::baseUrl).toUtf8() + "/cloud/request_token",
                              1000);
}
