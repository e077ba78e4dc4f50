#pragma once

#include <QString>

#include "application/httpserverapplication_p.h"

class Orxlink;
class QHttpRequest;
class QHttpResponse;

class OrxlinkPrivate : public HttpServerApplicationPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(Orxlink)
public:
    explicit OrxlinkPrivate(Orxlink* q);

    void init();
    void handleHttpRequest(QHttpRequest* request, QHttpResponse* response);

    // The collect interval from ORXCOLLECTTIMEOUT; a value that does not parse keeps the default.
    static int collectTimeoutFromEnvironment();

    int collectTimeout;
    QString deepLinkBase;
    QString cloudStateUrl;
    QString requestTokenUrl;
    QString notifierServerName;

public slots:
    void deinit();
};
