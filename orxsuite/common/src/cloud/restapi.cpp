/*
 * Queues REST requests and sends them through RestResponse objects, with at most maxInFlight in
 * flight at once, and hands each reply to its callback as a status and a JSON object map.
 * sendRequest() appends to the queue and calls pump(), which moves requests from the front into
 * send() while slots are free. Each finished reply gives its slot back and calls pump() again, so
 * the queue drains in order. The requiresAuth check runs twice, on entry and again when a
 * request's turn comes, because the sign-in state can change while it waits.
 */
#include "cloud/restapi.h"

#include <deque>

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudlogging.h"
#include "cloud/restresponse.h"
#include "helpers/jsontext.h"

class RestApiPrivate
{
public:
    // A request waiting for its turn, together with the callback that must receive its answer.
    struct Queued
    {
        RestRequest request;
        RestApi::Callback callback;
    };

    RestApiPrivate(QNetworkAccessManager* manager, AbstractAuthentication* authentication,
                   const QString& baseUrl, RestApi* q)
        : manager(manager)
        , authentication(authentication)
        , baseUrl(baseUrl)
        , q(q)
    {}

    bool isSignedIn() const { return authentication && authentication->isAuthenticated(); }
    void pump();
    void send(Queued queued);

    QNetworkAccessManager* manager;
    AbstractAuthentication* authentication;
    QString baseUrl;
    RestApi* q;
    int transferTimeout = CloudConfig::transferTimeoutMs;
    int maxInFlight = RestApi::defaultMaxInFlight;
    int inFlight = 0;
    bool pumping = false;
    std::deque<Queued> queue;
};

void RestApiPrivate::pump()
{
    // A callback that sends again lands in the queue; this loop takes it.
    if (pumping)
        return;
    pumping = true;
    // A callback may delete the client.
    const QPointer<RestApi> alive(q);
    while (alive && inFlight < maxInFlight && !queue.empty()) {
        Queued next = std::move(queue.front());
        queue.pop_front();
        send(std::move(next));
    }
    // If the callback deleted the client, this object was destroyed with it, so the flag must not
    // be written.
    if (alive)
        pumping = false;
}

void RestApiPrivate::send(Queued queued)
{
    if (queued.request.requiresAuth && !isSignedIn()) {
        // Signed out, or a refresh started, while the request waited.
        qCDebug(lcRestApi) << "rest can not be send because no authentification";
        if (queued.callback)
            queued.callback(401, QVariantMap());
        return;
    }
    auto* response = new RestResponse(queued.request, baseUrl, authentication, manager, q, transferTimeout);
    // A refused URL, a missing token or manager, or an unknown method leaves the response unsent.
    // It would never emit finished(), so it is discarded without taking a slot, and the callback
    // is dropped.
    if (!response->isSent()) {
        response->deleteLater();
        return;
    }
    ++inFlight;
    const bool requiresAuth = queued.request.requiresAuth;
    QObject::connect(response, &RestResponse::finished, q,
                     [this, response, requiresAuth, callback = std::move(queued.callback)]() {
                         // The slot is given back first, so the pump() at the end of this handler
                         // can send the next queued request.
                         --inFlight;
                         const QJsonDocument document = JsonText::parse(response->body());
                         const QVariantMap map =
                             document.isObject() ? document.object().toVariantMap() : QVariantMap();
                         response->deleteLater();
                         // This passes the token the request actually carried, not the current
                         // one, since the token may have changed while the request was in flight.
                         if (requiresAuth && response->statusCode() == 401 && authentication)
                             authentication->accessTokenRefused(response->sentAccessToken());
                         // The callback may delete the client, and that destroys this object too;
                         // pump() runs only if the client survived.
                         const QPointer<RestApi> alive(q);
                         if (callback)
                             callback(response->statusCode(), map);
                         if (alive)
                             pump();
                     });
}

RestApi::RestApi(const QString& baseUrl, QNetworkAccessManager* manager,
                 AbstractAuthentication* authentication, QObject* parent)
    : QObject(parent)
    , d(new RestApiPrivate(manager, authentication, baseUrl, this))
{}

RestApi::~RestApi() = default;

void RestApi::sendRequest(const RestRequest& request, Callback callback)
{
    // Answered at once instead of queued, so the caller receives (401, {}) before sendRequest()
    // returns.
    if (request.requiresAuth && !d->isSignedIn()) {
        qCDebug(lcRestApi) << "rest can not be send because no authentification";
        if (callback)
            callback(401, QVariantMap());
        return;
    }
    d->queue.push_back({request, std::move(callback)});
    d->pump();
}

QString RestApi::baseUrl() const
{
    return d->baseUrl;
}

void RestApi::setBaseUrl(const QString& baseUrl)
{
    d->baseUrl = baseUrl;
}

void RestApi::setTransferTimeout(int milliseconds)
{
    d->transferTimeout = milliseconds;
}

void RestApi::setMaxInFlight(int requests)
{
    // A limit below 1 would stall the queue for good, so it is raised to 1 (setMaxInFlight(0)
    // gives 1). pump() then fills any slots that a higher limit opened.
    d->maxInFlight = qMax(1, requests);
    d->pump();
}

int RestApi::queuedCount() const
{
    return int(d->queue.size());
}
