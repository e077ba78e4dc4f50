#pragma once

#include <memory>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QUrl>

struct HttpParsedRequest;
class QHttpRequestPrivate;

// One complete HTTP request: method, URL, headers (names in lower case) and body. It is deleted
// with its response (see QHttpResponse), so it serves as the context of asynchronous answers.
class QHttpRequest : public QObject
{
    Q_OBJECT
public:
    // Made by the connection that framed the request.
    QHttpRequest(HttpParsedRequest&& parsed, const QHostAddress& remoteAddress, QObject* parent);
    ~QHttpRequest() override;

    QString method() const;
    QUrl url() const;
    QHash<QByteArray, QByteArray> headers() const;
    QByteArray header(const QByteArray& name) const;
    QByteArray body() const;
    QHostAddress remoteAddress() const;

private:
    std::unique_ptr<QHttpRequestPrivate> const d;
};
