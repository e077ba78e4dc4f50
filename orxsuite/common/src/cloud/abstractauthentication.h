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

signals:
    void authenticationStateChanged(bool authenticated);
};
