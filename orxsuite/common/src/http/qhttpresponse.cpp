#include "http/qhttpresponse.h"

#include <cstring>

#include <QLoggingCategory>

#include "http/qhttpconnection.h"
#include "http/qhttpserver_p.h"

namespace {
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

bool isFieldValue(const QByteArray& value)
{
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}
} // namespace

QHttpResponse::QHttpResponse(QHttpConnection* connection)
    : QObject(connection)
    , m_connection(connection)
{}

void QHttpResponse::setStatusCode(int code)
{
    if (m_finished)
        return;
    if (code < 100 || code > 599) {
        qCWarning(lcQHttpServer) << "invalid status code" << code << "replaced by 500";
        code = 500;
    }
    m_statusCode = code;
}

void QHttpResponse::addHeader(const QByteArray& name, const QByteArray& value)
{
    if (m_finished)
        return;
    const QByteArray lower = name.toLower();
    if (!isToken(lower) || !isFieldValue(value)) {
        qCWarning(lcQHttpServer) << "dropping invalid response header";
        return;
    }
    // The connection writes these itself.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
        return;
    m_headers.append(qMakePair(lower, value));
}

void QHttpResponse::write(const QByteArray& data)
{
    if (!m_finished)
        m_body += data;
}

void QHttpResponse::end(const QByteArray& data)
{
    if (m_finished)
        return;
    m_body += data;
    m_finished = true;
    if (m_connection)
        m_connection->sendResponse(this);
}
