#pragma once

#include <QList>
#include <QString>

#include "ssdpserviceentry.h"
#include "ssdpsocket.h"

class SsdpClientSocketPrivate;

// Searches for one search target and keeps a cache of the services that answer or announce
// themselves, newest first. The cache holds at most maxCacheEntries; the oldest entry goes first.
class SsdpClientSocket : public SsdpSocket
{
    Q_OBJECT
public:
    static constexpr int maxCacheEntries = 256;

    // port: where answers to searches arrive (0: any free port).
    SsdpClientSocket(QObject* parent, int mx, const QString& searchTarget, int port);
    ~SsdpClientSocket() override;

    void start() override;
    void stop() override;
    void handleMessage(const SsdpMessage& message) override;

    // Sends one search on every interface.
    void search();
    QList<SsdpServiceEntry> serviceCache() const;

signals:
    void ssdpServiceCacheChanged();

private:
    Q_DECLARE_PRIVATE(SsdpClientSocket)
    Q_DISABLE_COPY(SsdpClientSocket)
};
