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
    // Qt opens at most six connections per host: more in flight would wait inside Qt, where the
    // transfer time-out already runs.
    static constexpr int defaultMaxInFlight = 6;

    RestApi(const QString& baseUrl, QNetworkAccessManager* manager, AbstractAuthentication* authentication,
            QObject* parent = nullptr);
    ~RestApi() override;

    // The callback runs exactly once for every request that is sent: with (status, object), status
    // 0 for a network failure, and an empty map for a body that is no JSON object. A request that
    // needs the user while none is signed in is answered (401, {}) before this returns, and so is
    // one whose turn comes after a sign-out or while a refresh runs. A request that cannot be sent
    // (an unknown method, a refused URL) is dropped without a callback.
    //
    // Requests wait in this client's queue, in order, until one of the connections is free: the
    // transfer time-out runs from the moment a request is sent. A 401 to a request that carried
    // the access token is reported to the authentication.
    void sendRequest(const RestRequest& request, Callback callback);

    QString baseUrl() const;
    void setBaseUrl(const QString& baseUrl);
    // For tests: requests that take longer end as network failures.
    void setTransferTimeout(int milliseconds);
    // How many requests are sent at once (at least 1).
    void setMaxInFlight(int requests);
    // Requests waiting for their turn.
    int queuedCount() const;

private:
    std::unique_ptr<RestApiPrivate> const d;
};
