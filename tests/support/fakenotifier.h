#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

class CloudStandIn;
class FakeNotifierPrivate;

// The tray notifier as the connector meets it: listens on the local socket "Orxbell", answers
// "/cloud/request_token" with a "/cloud/login" message to "Orxlink" that carries a refresh
// token the stand-in issued, and reports the connector's state reports.
class FakeNotifier : public QObject
{
    Q_OBJECT
public:
    explicit FakeNotifier(CloudStandIn* standIn, QObject* parent = nullptr);
    ~FakeNotifier() override;

    // Starts listening; false when another process holds the name.
    bool start();
    // The base of every message ("orx://" and the host).
    static QString deepLinkBase();
    // What one received message asks for: "state" (with the JSON texts of its "response" items),
    // "request_token", or empty for anything else. Pure, for any bytes.
    struct Message
    {
        QString kind;
        QStringList responses;
    };
    static Message readMessage(const QByteArray& data);
    // The login message for a refresh token, as the notifier writes it.
    static QByteArray loginMessage(const QString& refreshToken);

signals:
    void stateReported(const QString& response);
    // After a token request was answered; sent: whether the login reached "Orxlink".
    void tokenSent(bool sent);

private:
    std::unique_ptr<FakeNotifierPrivate> const d;
};
