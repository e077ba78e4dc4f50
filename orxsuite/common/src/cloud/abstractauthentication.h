#pragma once

#include <QObject>

#include "cloud/jsonwebtoken.h"

// What the cloud clients need of the token holder.
class AbstractAuthentication : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

public slots:
    virtual JsonWebToken accessToken() const = 0;
    // True when both the access token and the refresh token are held.
    virtual bool isAuthenticated() const = 0;
    // The cloud answered 401 to a request sent with this access token.
    virtual void accessTokenRefused(const JsonWebToken& token) { Q_UNUSED(token) }

signals:
    void authenticationStateChanged(bool authenticated);
};
