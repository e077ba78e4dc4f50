#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>

class QHttpConnection;

// The answer to one request. Writes are gathered and sent with end(), with the status, the
// headers (names in lower case) and a Content-Length; done() follows. The handler may end the
// response later, from its own thread's event loop.
// Lifetime: the request and its response are deleted together, after end() or when the connection
// goes away, whichever comes first. A handler that answers later must reach them only through a
// context that tells: use the request as the context object of its callbacks, or a QPointer.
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
