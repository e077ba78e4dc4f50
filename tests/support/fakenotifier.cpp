/*
 * Parses each message the local server named "Orxbell" receives as a URL and acts on it. A state
 * message emits stateReported once for each of its "response" query values. A token request writes
 * a login message to "Orxlink" that carries the second token of the CloudStandIn's issueTokens,
 * and tokenSent reports whether that write succeeded. start pumps this thread's events until the
 * server has tried its name.
 */
#include "fakenotifier.h"

#include <QSignalSpy>
#include <QUrl>
#include <QUrlQuery>

#include "cloudstandin.h"
#include "eventwait.h"
#include "localsocket/cloudmessages.h"
#include "localsocket/localserver.h"

class FakeNotifierPrivate
{
public:
    CloudStandIn* standIn = nullptr;
    LocalServer server{QStringLiteral("Orxbell")};
};

FakeNotifier::FakeNotifier(CloudStandIn* standIn, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<FakeNotifierPrivate>())
{
    d->standIn = standIn;
    // The server is a member of d, so the connection ends with it and the captured this never
    // outlives the object.
    connect(&d->server, &LocalServer::received, this, [this](const QByteArray& data) {
        const Message message = readMessage(data);
        if (message.kind == QLatin1String("state")) {
            // A state message without a query emits nothing.
            for (const QString& response : message.responses)
                emit stateReported(response);
        } else if (message.kind == QLatin1String("request_token")) {
            const QString token = d->standIn->issueTokens().second;
            // The write is given at most 1000 ms.
            emit tokenSent(LocalServer::write(QStringLiteral("Orxlink"), loginMessage(token), 1000));
        }
    });
}

FakeNotifier::~FakeNotifier()
{
    d->server.stop();
}

bool FakeNotifier::start()
{
    // The server reports that it has tried its name through this thread's events, whether it
    // took the name or found it held by another process.
    QSignalSpy tried(&d->server, &LocalServer::startListening);
    d->server.start();
    // False when the server gives no sign within eventTimeoutMs.
    if (!runEventsUntil([&] { return !tried.isEmpty(); }, eventTimeoutMs))
        return false;
    return !d->server.isHeldElsewhere(0);
}

QString FakeNotifier::deepLinkBase()
{
    return QString::fromLatin1(CloudMessages::baseUrl);
}

FakeNotifier::Message FakeNotifier::readMessage(const QByteArray& data)
{
    // TolerantMode lets arbitrary bytes still yield a URL, so readMessage never fails and anything
    // unrecognised comes back with an empty kind.
    const QUrl url(QString::fromUtf8(data), QUrl::TolerantMode);
    const QString path = url.path(QUrl::FullyDecoded);
    Message message;
    // The path is only searched, so any scheme or host is accepted:
    // ".../cloud/state?response=a&response=b" gives kind "state" with responses ["a", "b"].
    if (path.contains(QLatin1String("/cloud/state"))) {
        message.kind = QStringLiteral("state");
        if (url.hasQuery())
            message.responses =
                QUrlQuery(url).allQueryItemValues(QStringLiteral("response"), QUrl::FullyDecoded);
    } else if (path.contains(QLatin1String("/cloud/request_token"))) {
        message.kind = QStringLiteral("request_token");
    }
    return message;
}

QByteArray FakeNotifier::loginMessage(const QString& refreshToken)
{
    // The token goes into the query as it is, as the notifier puts it there.
    QUrl url(deepLinkBase() + QStringLiteral("/cloud/login"), QUrl::TolerantMode);
    url.setQuery(QStringLiteral("refresh_token=") + refreshToken, QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded).toUtf8();
}
