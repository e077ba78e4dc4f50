/*
 * Carries out one REST exchange. The RestResponse constructor sets the transfer time-out and calls
 * tryRequest(). tryRequest() joins base URL and path, checks the result against the URL policy,
 * adds the Authorization header and the caller's headers, and hands the request to the network
 * access manager according to its method. When the reply finishes, finished() stores the body and
 * HTTP status and emits the public finished() signal once. Any step that fails before sending
 * returns quietly with sent left false, which the owner reads through isSent().
 */
#include "cloud/restresponse.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudlogging.h"
#include "cloud/restresponse_p.h"
#include "helpers/logredaction.h"
#include "helpers/urlpolicy.h"

RestResponsePrivate::RestResponsePrivate(const RestRequest& request, AbstractAuthentication* authentication,
                                         QNetworkAccessManager* manager, const QString& baseUrl,
                                         RestResponse* q)
    : request(request)
    , authentication(authentication)
    , manager(manager)
    , baseUrl(baseUrl)
    , q(q)
{}

void RestResponsePrivate::tryRequest()
{
    // Plain concatenation: a base ending in "/v1" and the path "/users" give a URL ending in
    // "/v1/users", so the separator must come from one side.
    const QUrl url(baseUrl + request.path, QUrl::TolerantMode);
    if (!UrlPolicy::isAllowed(url)) {
        // The query, user info and fragment are cut from the logged URL, so tokens or credentials
        // in them stay out of the log.
        qCWarning(lcRest) << "refusing to send a request to"
                          << url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
        return;
    }
    QNetworkRequest networkRequest(url);
    if (!extendRequest(&networkRequest))
        return;
    // Read only after extendRequest() succeeded, from the same accessor the header used. It stays
    // empty for requests without authentication.
    if (request.requiresAuth)
        sentToken = authentication->accessToken();
    // Caller headers are set after Authorization, and setRawHeader() replaces a header of the same
    // name. The forced x-api-key from RestRequest arrives here.
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
        networkRequest.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    networkRequest.setTransferTimeout(transferTimeout);
    // Checked before sendRequest(), which dereferences manager.
    if (!manager) {
        qCDebug(lcRest) << "no network access manager for the request";
        return;
    }
    QNetworkReply* reply = sendRequest(request.method, networkRequest, request.body);
    if (!reply)
        return;
    // Set only once a reply object exists; from here on, the reply's finished signal leads to
    // finished().
    sent = true;
    connect(reply, &QNetworkReply::finished, this, [this, reply]() { finished(reply); });
}

bool RestResponsePrivate::extendRequest(QNetworkRequest* networkRequest) const
{
    if (!request.requiresAuth)
        return true;
    // Without an authentication or a token, the request is not sent at all, rather than sent
    // without credentials.
    if (!authentication || authentication->accessToken().isEmpty()) {
        qCDebug(lcRest) << "missing auth or token for adapt the header of the request";
        return false;
    }
    // The token text is the whole header value; no scheme prefix is added here.
    networkRequest->setRawHeader(QByteArrayLiteral("Authorization"),
                                 authentication->accessToken().text().toLatin1());
    return true;
}

QNetworkReply* RestResponsePrivate::sendRequest(RestRequestMethod method,
                                                const QNetworkRequest& networkRequest,
                                                const QByteArray& requestBody) const
{
    qCDebug(lcRest) << "Sent cloud request:" << LogRedaction::jsonBody(requestBody);
    // Only POST and PUT, which carry a body, get the JSON content type. GET, HEAD, DELETE and the
    // custom PATCH and OPTIONS use the request unchanged and send no body.
    QNetworkRequest withType = networkRequest;
    withType.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    switch (method) {
    case RestRequestMethod::Get:
        return manager->get(networkRequest);
    case RestRequestMethod::Post:
        return manager->post(withType, requestBody);
    case RestRequestMethod::Put:
        return manager->put(withType, requestBody);
    case RestRequestMethod::Head:
        return manager->head(networkRequest);
    case RestRequestMethod::Delete:
        return manager->deleteResource(networkRequest);
    case RestRequestMethod::Patch:
        return manager->sendCustomRequest(networkRequest, QByteArrayLiteral("PATCH"));
    case RestRequestMethod::Options:
        return manager->sendCustomRequest(networkRequest, QByteArrayLiteral("OPTIONS"));
    }
    // Reached only for a value outside the enum, such as a RestRequestMethod cast from 9. The null
    // reply leaves the response unsent.
    qCDebug(lcRest) << "unknown request method" << int(method);
    return nullptr;
}

void RestResponsePrivate::finished(QNetworkReply* reply)
{
    reply->deleteLater();
    // done makes a second report for this response return early, so q->finished() is emitted at
    // most once.
    if (done)
        return;
    done = true;
    // A closed reply gives an empty body. When no HTTP answer arrived, the status attribute is
    // missing and toInt() yields 0, which callers read as a network failure.
    body = reply->isOpen() ? reply->readAll() : QByteArray();
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qCDebug(lcRest) << "Received cloud response:" << LogRedaction::jsonBody(body);
    emit q->finished();
}

RestResponse::RestResponse(const RestRequest& request, const QString& baseUrl,
                           AbstractAuthentication* authentication, QNetworkAccessManager* manager,
                           QObject* parent, int transferTimeoutMs)
    : QObject(parent)
    , d(std::make_unique<RestResponsePrivate>(request, authentication, manager, baseUrl, this))
{
    d->transferTimeout = transferTimeoutMs;
    d->tryRequest();
}

RestResponse::~RestResponse() = default;

bool RestResponse::isSent() const
{
    return d->sent;
}

QByteArray RestResponse::body() const
{
    return d->body;
}

int RestResponse::statusCode() const
{
    return d->status;
}

JsonWebToken RestResponse::sentAccessToken() const
{
    return d->sentToken;
}
