#pragma once

#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class FakeConnectorPrivate;
class QLocalSocket;

// The connector as the notifier meets it: listens on the local socket "Orxlink" in TMPDIR, keeps
// every message (one per connection) and counts the connections that carried nothing (probes),
// reads messages as the connector does, and reports a state or asks for a token on demand.
class FakeConnector : public QObject
{
    Q_OBJECT
public:
    explicit FakeConnector(QObject* parent = nullptr);
    ~FakeConnector() override;

    bool start();
    void stop();

    // What the connector makes of a message: "login" (with the first "refresh_token" value),
    // "state", "signout", or empty. Pure, for any bytes.
    struct Request
    {
        QString kind;
        QString refreshToken;
    };
    static Request read(const QByteArray& message);

    QList<QByteArray> messages() const;
    // The messages the connector would act on as kind, in order.
    QList<Request> requests(const QString& kind) const;
    int probeCount() const;
    void clear();

    // Written to "Orxbell" as the connector writes them; true once written.
    static QByteArray stateMessage(bool isAuth, bool isConnected);
    bool reportState(bool isAuth, bool isConnected);
    bool requestToken();

signals:
    void received(const QByteArray& message);

private:
    void finish(QLocalSocket* socket, const QByteArray& data);

    std::unique_ptr<FakeConnectorPrivate> const d;
};
