#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>

class QHttpConnection;
class QHttpResponsePrivate;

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
    // Made by the connection that answers the request; end() hands the response to it.
    explicit QHttpResponse(QHttpConnection* connection);
    ~QHttpResponse() override;

    void setStatusCode(int code);
    void addHeader(const QByteArray& name, const QByteArray& value);
    void write(const QByteArray& data);
    void end(const QByteArray& data = QByteArray());
    bool isFinished() const;

    int statusCode() const;
    // Names in lower case, in the order added.
    QList<QPair<QByteArray, QByteArray>> headers() const;
    QByteArray body() const;

signals:
    void done();

private:
    std::unique_ptr<QHttpResponsePrivate> const d;
};
