/*
 * Collects one reply in memory: status, checked headers and body accumulate until end() marks the
 * response finished and hands it to the connection's sendResponse(). After end() every setter is
 * ignored, so the sent reply cannot change. Headers are checked here because the connection writes
 * them verbatim.
 */
#include "http/qhttpresponse.h"

#include <cstring>

#include <QLoggingCategory>

#include "http/qhttpconnection.h"
#include "http/qhttpserver_p.h"

namespace {
// Accepts only letters, digits and the listed symbols, the characters HTTP allows in a field name;
// an empty name fails.
bool isToken(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !std::strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    return true;
}

// CR, LF or NUL would end the header line early and could split the reply.
bool isFieldValue(const QByteArray& value)
{
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}
} // namespace

class QHttpResponsePrivate
{
public:
    explicit QHttpResponsePrivate(QHttpConnection* connection)
        : connection(connection)
    {}

    QHttpConnection* const connection;
    int statusCode = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool finished = false;
};

QHttpResponse::QHttpResponse(QHttpConnection* connection)
    : QObject(connection)
    , d(std::make_unique<QHttpResponsePrivate>(connection))
{}

QHttpResponse::~QHttpResponse() = default;

void QHttpResponse::setStatusCode(int code)
{
    if (d->finished)
        return;
    // Codes outside 100..599 become 500 so the status line keeps three digits.
    if (code < 100 || code > 599) {
        qCWarning(lcQHttpServer) << "invalid status code" << code << "replaced by 500";
        code = 500;
    }
    d->statusCode = code;
}

void QHttpResponse::addHeader(const QByteArray& name, const QByteArray& value)
{
    if (d->finished)
        return;
    // Lower-casing first makes the checks below case-insensitive, e.g. "Content-Length" is dropped
    // too.
    const QByteArray lower = name.toLower();
    if (!isToken(lower) || !isFieldValue(value)) {
        qCWarning(lcQHttpServer) << "dropping invalid response header";
        return;
    }
    // The connection writes these itself.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
        return;
    d->headers.append(qMakePair(lower, value));
}

void QHttpResponse::write(const QByteArray& data)
{
    if (!d->finished)
        d->body += data;
}

void QHttpResponse::end(const QByteArray& data)
{
    // A second end() returns here, so the connection sees each response at most once.
    if (d->finished)
        return;
    d->body += data;
    d->finished = true;
    if (d->connection)
        d->connection->sendResponse(this);
}

bool QHttpResponse::isFinished() const
{
    return d->finished;
}

int QHttpResponse::statusCode() const
{
    return d->statusCode;
}

QList<QPair<QByteArray, QByteArray>> QHttpResponse::headers() const
{
    return d->headers;
}

QByteArray QHttpResponse::body() const
{
    return d->body;
}
