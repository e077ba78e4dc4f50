#pragma once

#include <functional>

#include <QObject>
#include <QVariantMap>
#include <QVector>

#include "cloud/jsonwebtoken.h"

class CloudManagerPrivate;
class StorageProvider;

// One program's connection to the cloud: probes the token endpoint until the cloud answers, looks
// up the GraphQL endpoints, signs in again with the stored refresh token, keeps the realtime
// websocket connected while tokens are held and reconnects with back-off after every loss.
// Lives in the thread that creates it.
class CloudManager : public QObject
{
    Q_OBJECT
public:
    // The refresh token and the organisation persist in storage (may be null).
    CloudManager(QObject* parent, const QString& clientId, StorageProvider* storage);
    ~CloudManager() override;

    bool isAuth() const;
    bool isConnected() const;
    JsonWebToken accessToken() const;
    JsonWebToken refreshToken() const;
    void requestToken(const QString& refreshToken);
    // Signs in with the code of the browser sign-in. done(true) in the context's thread when this
    // exchange signed in; done(false) when it failed, was given up for a newer grant or a sign-out,
    // or could not start (no connection to the token endpoint yet). Never inside this call.
    void exchangeAuthorizationCode(const QString& code, QObject* context = nullptr,
                                   std::function<void(bool)> done = {});
    void setTokens(const QVariantMap& tokens);
    // Clears both tokens, also the stored one. Before the cloud was reached the sign-out is
    // remembered: no stored token is used until a login or tokens are given.
    void signOut();
    // The delay in ms that the next reconnection would wait.
    int reconnectInterval() const;

    // Settings, to be given before start(): the delays of reconnections, lookup and token
    // retries; the delay between probes; the wall clock (ms since the epoch) of token expiry.
    void setBackoffTable(const QVector<int>& delays);
    void setProbeDelay(int milliseconds);
    void setClock(std::function<qint64()> clock);
    // The delays of retries of what the cloud did not take (reports, meta, subscriptions): the
    // first, doubling up to max (5 s to 5 min).
    void setRetryDelays(int firstMs, int maxMs);

public slots:
    virtual void start();
    virtual void connected();
    virtual void disconnected();

signals:
    void connectionChanged(bool state);
    void establishedConnection(bool orgChanged);
    void authenticationStateChanged(bool state);
    void authorizing();
    void authorizationError();
    void initalized();
    // The cloud refused the refresh token: only a new sign-in brings the session back.
    void refreshRefused();

protected:
    // For subclasses: adopts dd, built by the subclass with this manager as its q and parent.
    CloudManager(CloudManagerPrivate& dd, QObject* parent);
    // A child QObject of the manager, deleted with it.
    CloudManagerPrivate* const d_ptr;

private:
    Q_DECLARE_PRIVATE(CloudManager)
    Q_DISABLE_COPY(CloudManager)
};
