#pragma once

#include <memory>

#include <QList>
#include <QObject>
#include <QString>

class ClientBasePrivate;

// The network addresses of every service of one search target on the local network, kept current
// from search answers and announcements once started.
class ClientBase : public QObject
{
    Q_OBJECT
public:
    // port: where answers to searches arrive (0: any free port).
    ClientBase(const QString& searchTarget, int port, QObject* parent = nullptr);
    ~ClientBase() override;

    QString searchTarget() const;
    int port() const;

    // Opens the sockets and searches once; a client already started stays as it is.
    void start();
    void stop();

signals:
    void servicesChanged(QList<QString> services);

private:
    std::unique_ptr<ClientBasePrivate> const d;
};
