/*
 * Opens and closes the per-interface SSDP sockets and passes their datagrams to the subclass.
 * start() gives each interface that can multicast a receiving socket on the group port and a
 * sending socket wired to the private sendMulticastMessage signal. processDatagrams() turns each
 * valid datagram into an SsdpMessage for handleMessage(). closeSockets() undoes both, called from
 * stop() or from the private destructor.
 */
#include "ssdpsocket.h"

#include <algorithm>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QUdpSocket>

#include "ssdpmessage.h"
#include "ssdpsocket_p.h"

namespace {
// Shared binding lets the receiving sockets of all interfaces use the group port together.
constexpr QAbstractSocket::BindMode shared =
    QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

bool canMulticast(const QNetworkInterface& networkInterface)
{
    const QNetworkInterface::InterfaceFlags flags = networkInterface.flags();
    // An interface qualifies only when it is up, can multicast, has a hardware address and has at
    // least one IPv4 address, since every socket here is IPv4.
    if (!networkInterface.isValid() || !flags.testFlag(QNetworkInterface::IsUp) ||
        !flags.testFlag(QNetworkInterface::CanMulticast) || networkInterface.hardwareAddress().isEmpty()) {
        return false;
    }
    const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
    return std::any_of(entries.cbegin(), entries.cend(), [](const QNetworkAddressEntry& entry) {
        return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
    });
}
} // namespace

SsdpSocketPrivate::~SsdpSocketPrivate()
{
    closeSockets();
}

void SsdpSocketPrivate::init(SsdpSocket* socket)
{
    q_ptr = socket;
    setParent(socket);
}

void SsdpSocketPrivate::processDatagrams(QUdpSocket* socket)
{
    // A message handler may stop the sockets: read no further from a socket that went.
    const QPointer<QUdpSocket> guard(socket);
    // The loop also ends when the socket is no longer bound, for example after stop() was called
    // within a handler.
    while (guard && guard->state() == QAbstractSocket::BoundState && guard->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = guard->receiveDatagram(guard->pendingDatagramSize());
        // An invalid datagram ends this round of reading.
        if (!datagram.isValid())
            break;
        if (datagram.data().isEmpty())
            continue;
        // Decoded as UTF-8 and built with no parent; the message lives only for this iteration.
        const SsdpMessage message(nullptr, QString::fromUtf8(datagram.data()),
                                  datagram.senderAddress().toString());
        if (message.isValid())
            q_ptr->handleMessage(message);
    }
}

void SsdpSocketPrivate::closeSockets()
{
    const QHostAddress group(groupAddress);
    for (QUdpSocket* socket : qAsConst(sendingSockets)) {
        // Disconnected first, so a later search() cannot write to a socket that is waiting to be
        // deleted.
        disconnect(this, &SsdpSocketPrivate::sendMulticastMessage, socket, nullptr);
        socket->close();
        socket->deleteLater();
    }
    for (QUdpSocket* socket : qAsConst(receivingSockets)) {
        socket->disconnect(this);
        // Only a socket whose bind worked has joined the group.
        if (socket->state() == QAbstractSocket::BoundState) {
            socket->leaveMulticastGroup(group);
            socket->disconnectFromHost();
        }
        socket->close();
        socket->deleteLater();
    }
    // With the lists emptied, a second call, or the destructor after stop(), does nothing.
    sendingSockets.clear();
    receivingSockets.clear();
}

SsdpSocket::SsdpSocket(QObject* parent)
    : SsdpSocket(*new SsdpSocketPrivate, parent)
{}

SsdpSocket::SsdpSocket(SsdpSocketPrivate& dd, QObject* parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    // Gives the private object its back pointer and makes it a QObject child of the public object,
    // so it is deleted with the public object, and its destructor closes the sockets.
    d_ptr->init(this);
}

SsdpSocket::~SsdpSocket() = default;

void SsdpSocket::start()
{
    Q_D(SsdpSocket);
    // Each call adds a new pair of sockets per interface; sockets left from an earlier start() are
    // not checked.
    const QHostAddress group(d->groupAddress);
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        if (!canMulticast(networkInterface))
            continue;

        auto* receiving = new QUdpSocket(d);
        // All receiving sockets share the group port; the group is joined on this interface only
        // when the bind worked.
        if (receiving->bind(QHostAddress::AnyIPv4, d->port, shared))
            receiving->joinMulticastGroup(group, networkInterface);
        connect(receiving, &QUdpSocket::readyRead, d, [d, receiving] { d->processDatagrams(receiving); });
        d->receivingSockets.append(receiving);

        auto* sending = new QUdpSocket(d);
        // Sending sockets use a port the system chooses.
        sending->bind(QHostAddress::AnyIPv4, 0, shared);
        // A TTL of 1 keeps datagrams on the local link; loopback lets services on this host hear
        // them.
        sending->setSocketOption(QAbstractSocket::MulticastTtlOption, d->multicastTtl);
        sending->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 1);
        sending->setMulticastInterface(networkInterface);
        const quint16 port = d->port;
        // group and port are captured by value, so later changes to the private fields do not
        // affect existing senders.
        connect(d, &SsdpSocketPrivate::sendMulticastMessage, sending,
                [sending, group, port](const QByteArray& datagram) {
                    sending->writeDatagram(datagram, group, port);
                });
        d->sendingSockets.append(sending);
    }
}

void SsdpSocket::stop()
{
    Q_D(SsdpSocket);
    d->closeSockets();
}
