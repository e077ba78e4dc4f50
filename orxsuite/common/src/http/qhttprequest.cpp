/*
 * Holds one framed request: the constructor moves the parser's fields into the private data, and
 * each getter returns its field by value.
 */
#include "http/qhttprequest.h"

#include "http/httprequestparser.h"

class QHttpRequestPrivate
{
public:
    QString method;
    QUrl url;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
    QHostAddress remoteAddress;
};

QHttpRequest::QHttpRequest(HttpParsedRequest&& parsed, const QHostAddress& remoteAddress, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<QHttpRequestPrivate>())
{
    // Only the method is converted, from Latin-1 bytes to QString.
    d->method = QString::fromLatin1(parsed.method);
    d->url = std::move(parsed.url);
    d->headers = std::move(parsed.headers);
    d->body = std::move(parsed.body);
    d->remoteAddress = remoteAddress;
}

QHttpRequest::~QHttpRequest() = default;

QString QHttpRequest::method() const
{
    return d->method;
}

QUrl QHttpRequest::url() const
{
    return d->url;
}

QHash<QByteArray, QByteArray> QHttpRequest::headers() const
{
    return d->headers;
}

QByteArray QHttpRequest::header(const QByteArray& name) const
{
    // Stored names are lower case, so lookups ignore case: header("Content-Type") finds
    // "content-type".
    return d->headers.value(name.toLower());
}

QByteArray QHttpRequest::body() const
{
    return d->body;
}

QHostAddress QHttpRequest::remoteAddress() const
{
    return d->remoteAddress;
}
