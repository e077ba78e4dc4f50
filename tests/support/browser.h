#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>

class QNetworkReply;
class QUrl;

// A browser that follows no redirect by itself.
class Browser
{
public:
    struct Reply
    {
        int status = 0;
        QByteArray location;
        QByteArray cacheControl;
        QByteArray body;
    };

    QNetworkReply* start(const QUrl& url);
    // Waits for the reply (15 s at most) and frees it.
    Reply finish(QNetworkReply* reply);
    Reply get(const QUrl& url);

private:
    QNetworkAccessManager manager;
};
