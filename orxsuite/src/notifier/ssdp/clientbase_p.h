/*
 * State of a ClientBase: the socket it owns while started, the search settings it was built with,
 * and the records that update() keeps in step with that socket's cache, one per USN.
 */
#pragma once

#include <QList>
#include <QObject>
#include <QString>

class ClientBase;
class SsdpClientSocket;

class ClientBasePrivate : public QObject
{
    Q_OBJECT
public:
    struct Record
    {
        QString name;
        QString usn;
        QString address;
    };

    ClientBasePrivate(ClientBase* client, const QString& searchTarget, int port);

    // Brings the records in line with the client socket's cache.
    void update();

    SsdpClientSocket* socket = nullptr;
    int port = 0;
    QString searchTarget;
    // Records in the order they were first seen; the addresses sent by servicesChanged come from
    // this list.
    QList<Record> services;
    ClientBase* const q;

signals:
    void servicesChanged(QList<QString> services);
};
