#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QVariantMap>

#include "cloud/restrequest.h"

class AbstractAuthentication;
class QNetworkAccessManager;
class RestApiPrivate;

// Sends JSON requests to one cloud base URL and hands each answer to its callback as
// (HTTP status, reply object). Runs in its owner's thread.
class RestApi : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(int, const QVariantMap&)>;

    RestApi(const QString& baseUrl, QNetworkAccessManager* manager, AbstractAuthentication* authentication,
            QObject* parent = nullptr);
    ~RestApi() override;

    // The callback runs exactly once for every request that is sent: with (status, object), status
    // 0 for a network failure, and an empty map for a body that is no JSON object. A request that
    // needs the user while none is signed in is answered (401, {}) before this returns. A request
    // that cannot be sent (no access token at send time, an unknown method, a refused URL) is
    // dropped without a callback.
    void sendRequest(const RestRequest& request, Callback callback);

    QString baseUrl() const;
    void setBaseUrl(const QString& baseUrl);
    // For tests: requests that take longer end as network failures.
    void setTransferTimeout(int milliseconds);

private:
    std::unique_ptr<RestApiPrivate> const d;
};
