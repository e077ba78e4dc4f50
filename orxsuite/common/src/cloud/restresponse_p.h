/*
 * Holds the state of one RestResponse: a copy of the request, the collaborators it is sent with,
 * the token it carried, and the body and status that finished() fills in. sent becomes true once a
 * reply exists; done becomes true once the result is stored.
 */
#pragma once

#include <QNetworkRequest>
#include <QObject>

#include "cloud/jsonwebtoken.h"
#include "cloud/restrequest.h"

class AbstractAuthentication;
class QNetworkAccessManager;
class QNetworkReply;
class RestResponse;

// A QObject so it can serve as the context of the reply connection, which ends when this object is
// destroyed.
class RestResponsePrivate : public QObject
{
public:
    RestResponsePrivate(const RestRequest& request, AbstractAuthentication* authentication,
                        QNetworkAccessManager* manager, const QString& baseUrl, RestResponse* q);

    void tryRequest();
    bool extendRequest(QNetworkRequest* request) const;
    QNetworkReply* sendRequest(RestRequestMethod method, const QNetworkRequest& request,
                               const QByteArray& body) const;
    void finished(QNetworkReply* reply);

    RestRequest request;
    AbstractAuthentication* authentication;
    QNetworkAccessManager* manager;
    QString baseUrl;
    RestResponse* const q;
    QByteArray body;
    JsonWebToken sentToken; // the access token the request carried
    int status = 0;
    int transferTimeout = 0;
    bool sent = false;
    bool done = false;
};
