#include "cloud/restapi.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "cloud/abstractauthentication.h"
#include "cloud/cloudconfig.h"
#include "cloud/cloudlogging.h"
#include "cloud/restresponse.h"
#include "helpers/jsontext.h"

class RestApiPrivate
{
public:
    QNetworkAccessManager* manager;
    AbstractAuthentication* authentication;
    QString baseUrl;
    RestApi* q;
    int transferTimeout = CloudConfig::transferTimeoutMs;
};

RestApi::RestApi(const QString& baseUrl, QNetworkAccessManager* manager,
                 AbstractAuthentication* authentication, QObject* parent)
    : QObject(parent)
    , d(new RestApiPrivate{manager, authentication, baseUrl, this})
{}

RestApi::~RestApi() = default;

void RestApi::sendRequest(const RestRequest& request, Callback callback)
{
    if (request.requiresAuth && (!d->authentication || !d->authentication->isAuthenticated())) {
        qCDebug(lcRestApi) << "rest can not be send because no authentification";
        if (callback)
            callback(401, QVariantMap());
        return;
    }
    auto* response =
        new RestResponse(request, d->baseUrl, d->authentication, d->manager, this, d->transferTimeout);
    if (!response->isSent()) {
        response->deleteLater();
        return;
    }
    connect(response, &RestResponse::finished, this, [response, callback = std::move(callback)]() {
        const QJsonDocument document = JsonText::parse(response->body());
        const QVariantMap map = document.isObject() ? document.object().toVariantMap() : QVariantMap();
        response->deleteLater();
        if (callback)
            callback(response->statusCode(), map);
    });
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
