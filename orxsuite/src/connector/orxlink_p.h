#pragma once

#include <QObject>
#include <QString>

class Orxlink;
class QHttpRequest;
class QHttpResponse;

class OrxlinkPrivate : public QObject
{
    Q_OBJECT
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
    Orxlink* q;

public slots:
    void deinit();
};
