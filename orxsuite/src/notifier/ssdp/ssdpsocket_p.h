/*
 * Shared state behind SsdpSocket and its subclasses: the multicast group, port and TTL that every
 * socket uses, and the open sockets, which are its QObject children. It also declares the signal
 * through which one emit reaches every sending socket.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QUdpSocket;
class SsdpSocket;

class SsdpSocketPrivate : public QObject
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(SsdpSocket)
public:
    SsdpSocketPrivate() = default;
    ~SsdpSocketPrivate() override;

    // Called by the public constructor; it sets q_ptr, which processDatagrams() uses to reach
    // handleMessage().
    void init(SsdpSocket* socket);
    // Hands every valid datagram pending on socket to the public object.
    void processDatagrams(QUdpSocket* socket);
    void closeSockets();

    quint8 multicastTtl = 1;
    QString groupAddress = QStringLiteral("239.255.255.250");
    quint16 port = 1900;
    QList<QUdpSocket*> receivingSockets;
    QList<QUdpSocket*> sendingSockets;
    SsdpSocket* q_ptr = nullptr;

signals:
    void sendMulticastMessage(QByteArray datagram);
};
