/*
 * Adds one unicast socket for search answers and a cache of matching services to the multicast
 * sockets of SsdpSocket. start() binds the unicast socket and then the multicast ones. search()
 * sends an M-SEARCH that names the unicast port. Every valid message from any socket ends in
 * handleMessage(), which inserts, refreshes or removes one entry by USN and emits
 * ssdpServiceCacheChanged() only when the cache changed. The cache is kept across stop() and
 * start().
 */
#include "ssdpclientsocket.h"

#include <algorithm>

#include <QHostAddress>
#include <QUdpSocket>

#include "ssdpclientsocket_p.h"
#include "ssdpmessage.h"

namespace {
// Lets several sockets, in this process or in other programs, bind the same port.
constexpr QAbstractSocket::BindMode shared =
    QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// Compares every field except usn and server; the usn is already known to be equal at the only
// call.
bool sameService(const SsdpServiceEntry& a, const SsdpServiceEntry& b)
{
    return a.cacheControl == b.cacheControl && a.type == b.type && a.location == b.location &&
           a.senderAddress == b.senderAddress && a.timeReceived == b.timeReceived;
}
} // namespace

// Out-of-range values are clamped or dropped: mx 300 gives 255, and port 70000 or -1 gives 0,
// which means any free port.
SsdpClientSocketPrivate::SsdpClientSocketPrivate(int mx, const QString& searchTarget, int port)
    : mx(quint8(qBound(0, mx, 255)))
    , searchTarget(searchTarget)
    , clientPort(port >= 0 && port <= 65535 ? quint16(port) : 0)
{}

// timeReceived is the local time of arrival, not a value taken from the message; typeHeader picks
// ST for answers or NT for announcements.
SsdpServiceEntry SsdpClientSocketPrivate::entryOf(const SsdpMessage& message, const QString& typeHeader)
{
    return SsdpServiceEntry{message.header(QStringLiteral("CACHE-CONTROL")),
                            message.header(QStringLiteral("USN")),
                            message.header(typeHeader),
                            message.header(QStringLiteral("LOCATION")),
                            message.host(),
                            message.header(QStringLiteral("SERVER")),
                            QDateTime::currentDateTime()};
}

bool SsdpClientSocketPrivate::insertOrUpdate(const SsdpServiceEntry& entry)
{
    // A known USN is updated in place, so it keeps its position. Because timeReceived is always
    // new, the same service received again later counts as a change.
    for (SsdpServiceEntry& known : serviceCache) {
        if (known.usn != entry.usn)
            continue;
        if (sameService(known, entry))
            return false;
        known = entry;
        return true;
    }
    // New entries go to the front of the cache.
    serviceCache.prepend(entry);
    // Entries never expire: anyone on the link could grow an unbounded cache with new USNs.
    if (serviceCache.size() > SsdpClientSocket::maxCacheEntries) {
        // Scans from the back for the earliest timeReceived; on a tie, the entry nearer the back
        // is removed. The newcomer, stamped with the current time, is therefore never the earliest
        // unless the clock went back.
        int oldest = serviceCache.size() - 1;
        for (int i = oldest - 1; i >= 0; --i) {
            if (serviceCache.at(i).timeReceived < serviceCache.at(oldest).timeReceived)
                oldest = i;
        }
        serviceCache.removeAt(oldest);
    }
    return true;
}

// Removes every entry with that USN; returns true only when at least one existed.
bool SsdpClientSocketPrivate::remove(const QString& usn)
{
    const int before = serviceCache.size();
    serviceCache.erase(std::remove_if(serviceCache.begin(), serviceCache.end(),
                                      [&usn](const SsdpServiceEntry& entry) { return entry.usn == usn; }),
                       serviceCache.end());
    return serviceCache.size() != before;
}

SsdpClientSocket::SsdpClientSocket(QObject* parent, int mx, const QString& searchTarget, int port)
    : SsdpSocket(*new SsdpClientSocketPrivate(mx, searchTarget, port), parent)
{}

SsdpClientSocket::~SsdpClientSocket() = default;

void SsdpClientSocket::start()
{
    Q_D(SsdpClientSocket);
    // The unicast socket is created once, but SsdpSocket::start() runs on every call.
    if (!d->unicastSocket) {
        auto* socket = new QUdpSocket(d);
        // Port 0 lets the system choose a port; search() then reads the chosen port back.
        socket->bind(QHostAddress::AnyIPv4, d->clientPort, shared);
        // Unicast answers to searches go through the same parse path as multicast datagrams.
        connect(socket, &QUdpSocket::readyRead, d, [d, socket] { d->processDatagrams(socket); });
        d->unicastSocket = socket;
    }
    SsdpSocket::start();
}

void SsdpClientSocket::stop()
{
    Q_D(SsdpClientSocket);
    // Detached before closing so that no late readyRead reaches the cache. deleteLater is used
    // because stop() may be called while one of this socket's datagrams is still being processed.
    if (d->unicastSocket) {
        d->unicastSocket->disconnect(d);
        d->unicastSocket->close();
        d->unicastSocket->deleteLater();
        d->unicastSocket = nullptr;
    }
    SsdpSocket::stop();
}

void SsdpClientSocket::search()
{
    Q_D(SsdpClientSocket);
    // Uses the bound port, which differs from clientPort when that was 0; before start() it falls
    // back to clientPort.
    const quint16 searchPort = d->unicastSocket ? d->unicastSocket->localPort() : d->clientPort;
    const QString text = QStringLiteral("M-SEARCH * HTTP/1.1\r\n"
                                        "HOST: %1:%2\r\n"
                                        "MAN: \"ssdp:discover\"\r\n"
                                        "MX: %3\r\n"
                                        "ST: %4\r\n"
                                        "SEARCHPORT.UPNP.ORG:%5\r\n")
                             .arg(d->groupAddress, QString::number(d->port), QString::number(d->mx),
                                  d->searchTarget, QString::number(searchPort));
    // Only the sending sockets that start() connected receive this, so before start() or after
    // stop() the search goes nowhere.
    emit d->sendMulticastMessage(text.toLatin1());
}

QList<SsdpServiceEntry> SsdpClientSocket::serviceCache() const
{
    Q_D(const SsdpClientSocket);
    return d->serviceCache;
}

void SsdpClientSocket::handleMessage(const SsdpMessage& message)
{
    Q_D(SsdpClientSocket);
    bool changed = false;
    // Only answers for this search target count; M-SEARCH requests from other hosts and messages
    // for other targets are ignored.
    if (message.type() == SsdpMessage::SearchResponse &&
        message.header(QStringLiteral("ST")) == d->searchTarget) {
        changed = d->insertOrUpdate(SsdpClientSocketPrivate::entryOf(message, QStringLiteral("ST")));
    } else if (message.type() == SsdpMessage::Notify &&
               message.header(QStringLiteral("NT")) == d->searchTarget) {
        // Any other NTS value, such as ssdp:update, leaves the cache unchanged.
        const QString subtype = message.header(QStringLiteral("NTS"));
        if (subtype == QLatin1String("ssdp:alive"))
            changed = d->insertOrUpdate(SsdpClientSocketPrivate::entryOf(message, QStringLiteral("NT")));
        else if (subtype == QLatin1String("ssdp:byebye"))
            changed = d->remove(message.header(QStringLiteral("USN")));
    }
    if (changed)
        emit ssdpServiceCacheChanged();
}
