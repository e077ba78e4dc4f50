/*
 * Fetches URLs for tests without following redirects: start issues the GET, finish waits for the
 * reply and copies status, Location, Cache-Control and body, and get does both.
 */
#include "browser.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QUrl>

QNetworkReply* Browser::start(const QUrl& url)
{
    QNetworkRequest request(url);
    // A redirect comes back as the reply itself, so its 3xx status and Location can be checked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return manager.get(request);
}

Browser::Reply Browser::finish(QNetworkReply* reply)
{
    // Waits up to 60000 ms; a reply with no status attribute gives status 0.
    if (!reply->isFinished())
        QSignalSpy(reply, &QNetworkReply::finished).wait(60000);
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.location = reply->rawHeader("Location");
    result.cacheControl = reply->rawHeader("Cache-Control");
    result.body = reply->readAll();
    // The reply is freed once the event loop runs; the caller must not use it after this.
    reply->deleteLater();
    return result;
}

Browser::Reply Browser::get(const QUrl& url)
{
    return finish(start(url));
}
