/*
 * Client-side state of SsdpClientSocket on top of the shared multicast state: the search settings
 * as they go on the wire, the unicast answer socket, and the service cache that insertOrUpdate()
 * and remove() edit.
 */
#pragma once

#include <QList>
#include <QString>

#include "ssdpserviceentry.h"
#include "ssdpsocket_p.h"

class SsdpClientSocket;
class QUdpSocket;

class SsdpClientSocketPrivate : public SsdpSocketPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(SsdpClientSocket)
public:
    SsdpClientSocketPrivate(int mx, const QString& searchTarget, int port);

    // True when the cache changed.
    bool insertOrUpdate(const SsdpServiceEntry& entry);
    // True when at least one entry was removed.
    bool remove(const QString& usn);
    static SsdpServiceEntry entryOf(const SsdpMessage& message, const QString& typeHeader);

    QList<SsdpServiceEntry> serviceCache;
    // Kept in 0..255 by the constructor's clamp.
    quint8 mx = 0;
    QString searchTarget;
    quint16 clientPort = 0;
    // Has this object as its QObject parent; null before start() and after stop().
    QUdpSocket* unicastSocket = nullptr;
};
