#pragma once

#include <functional>
#include <memory>

#include <QVariantMap>
#include <QVector>

#include "cloud/abstractauthentication.h"

class QNetworkAccessManager;
class OAuth2AuthenticationPrivate;

// Holds the signed-in user's access and refresh tokens and obtains them from the cloud's OAuth 2
// token endpoint (authorization-code and refresh-token grants). Lives in one thread; other threads
// post to it and never read the tokens.
//
// Only the newest grant counts: starting a grant or signing out abandons a token request still
// under way, whose reply is then ignored. A failed grant (an error answer, a network failure, a
// reply without an access token) is retried along the back-off table while a refresh token is held.
class OAuth2Authentication : public AbstractAuthentication
{
    Q_OBJECT
public:
    OAuth2Authentication(const QString& tokenUrl, const QString& clientId, QNetworkAccessManager* manager,
                         QObject* parent = nullptr);
    ~OAuth2Authentication() override;

    JsonWebToken accessToken() const override;
    bool isAuthenticated() const override;
    // A refused access token that is still the held one starts one refresh; later refusals of
    // the same token find the refresh under way.
    void accessTokenRefused(const JsonWebToken& token) override;

    JsonWebToken refreshToken() const;
    QString clientId() const;
    int expiresIn() const;

    // done(true) when this exchange signed in; done(false) when it failed, could not be sent, or was
    // given up for a newer grant or a sign-out. It runs in this object's thread, never inside the
    // call, and is dropped when this object goes first.
    void exchangeAuthorizationCode(const QString& code, std::function<void(bool)> done = {});
    // Takes over "access_token", "refresh_token" and "expires_in" where the map has them. A map
    // that clears the refresh token signs out: a token request under way is abandoned.
    void setTokens(const QVariantMap& tokens);

    // For tests: the transfer time-out of token requests and the retry delays.
    void setTransferTimeout(int milliseconds);
    void setBackoffTable(const QVector<int>& delays);

public slots:
    void requestToken(const QString& refreshToken);

signals:
    void accessTokenExpired();
    void requestToken();
    void requestTokenError();
    // The token endpoint answered a refresh-token grant with an error status (4xx): the refresh
    // token is no longer accepted. Retries go on.
    void refreshRefused();

private:
    std::unique_ptr<OAuth2AuthenticationPrivate> const d;
    friend class OAuth2AuthenticationPrivate;
};
