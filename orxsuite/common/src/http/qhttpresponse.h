#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>

class QHttpConnection;

// The answer to one request. Status and headers are sent with the first write or with end();
// end() completes the response (a response never ended is answered 500 when its handler returns).
class QHttpResponse : public QObject
{
    Q_OBJECT
public:
    void setStatusCode(int code);
    void addHeader(const QByteArray& name, const QByteArray& value);
    void write(const QByteArray& data);
    void end(const QByteArray& data = QByteArray());
    bool isFinished() const { return m_finished; }

signals:
    void done();

private:
    friend class QHttpConnection;
    explicit QHttpResponse(QHttpConnection* connection);

    QHttpConnection* m_connection;
    int m_statusCode = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    bool m_finished = false;
};
