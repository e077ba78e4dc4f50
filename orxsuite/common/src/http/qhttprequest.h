#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QUrl>

class QHttpConnection;

// One complete HTTP request: method, URL, headers (names in lower case) and body. It is deleted
// with its response (see QHttpResponse), so it serves as the context of asynchronous answers.
class QHttpRequest : public QObject
{
    Q_OBJECT
public:
    QString method() const { return m_method; }
    QUrl url() const { return m_url; }
    QHash<QByteArray, QByteArray> headers() const { return m_headers; }
    QByteArray header(const QByteArray& name) const { return m_headers.value(name.toLower()); }
    QByteArray body() const { return m_body; }
    QHostAddress remoteAddress() const { return m_remoteAddress; }

private:
    friend class QHttpConnection;
    explicit QHttpRequest(QObject* parent);

    QString m_method;
    QUrl m_url;
    QHash<QByteArray, QByteArray> m_headers;
    QByteArray m_body;
    QHostAddress m_remoteAddress;
};
