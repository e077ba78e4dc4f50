#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>

#include "cloud/cloudconfig.h"
#include "cloud/jsonwebtoken.h"
#include "cloud/restrequest.h"

class AbstractAuthentication;
class QNetworkAccessManager;
class RestResponsePrivate;

// One exchange with the cloud: sends its request when constructed and emits finished() once the
// reply is complete. A request that could not be sent (isSent() false) never finishes.
class RestResponse : public QObject
{
    Q_OBJECT
public:
    RestResponse(const RestRequest& request, const QString& baseUrl, AbstractAuthentication* authentication,
                 QNetworkAccessManager* manager, QObject* parent = nullptr,
                 int transferTimeoutMs = CloudConfig::transferTimeoutMs);
    ~RestResponse() override;

    bool isSent() const;
    // Valid after finished(): the body, and the HTTP status (0 for a network failure).
    QByteArray body() const;
    int statusCode() const;
    // The access token the request carried; empty for a request without authentication.
    JsonWebToken sentAccessToken() const;

signals:
    void finished();

private:
    std::unique_ptr<RestResponsePrivate> const d;
    friend class RestResponsePrivate;
};
