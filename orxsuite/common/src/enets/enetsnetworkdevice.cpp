/*
 * Wraps one interface's pair of UDP sockets: requests go out from one socket, and answers are read
 * from the other and passed on one datagram at a time through the response signal. Both sockets
 * are bound to the entry's IP with shared, reusable addresses, so several devices and processes
 * can hold the same ports. rebind closes both sockets and binds them again to a new address. Sends
 * name the interface index when one is set.
 */
#include "enets/enetsnetworkdevice.h"
#include "enets/enetsnetworkdevice_p.h"

#include <QNetworkDatagram>

#include "enets/enetslogging.h"

EnetsNetworkDevicePrivate::EnetsNetworkDevicePrivate(EnetsNetworkDevice* q, const QNetworkAddressEntry& entry,
                                                     int interfaceIndex)
    : q(q)
    , entry(entry)
    , interfaceIndex(interfaceIndex)
    , requestSocket(new QUdpSocket(q))
    , responseSocket(new QUdpSocket(q))
{}

// On failure the socket is closed and false is returned; the two texts only shape the log lines.
bool EnetsNetworkDevicePrivate::bindSocket(QUdpSocket* socket, quint16 port, const char* boundText,
                                           const char* failedText)
{
    const QHostAddress address = entry.ip();
    if (!socket->bind(address, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        qCCritical(lcEnets).noquote() << failedText << address.toString() << "to port" << port;
        socket->close();
        return false;
    }
    // Logs the port the socket actually got, which differs from the one asked for when that was 0.
    qCInfo(lcEnets).noquote() << boundText << address.toString() << "to port" << socket->localPort();
    return true;
}

void EnetsNetworkDevicePrivate::processResponse()
{
    // Drains every queued datagram on each readyRead and stops at the first one that cannot be
    // read; empty payloads are not passed on.
    while (responseSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram =
            responseSocket->receiveDatagram(responseSocket->pendingDatagramSize());
        if (!datagram.isValid())
            break;
        if (!datagram.data().isEmpty())
            emit q->response(datagram.data(), datagram.senderAddress(), datagram.destinationAddress());
    }
}

EnetsNetworkDevice::EnetsNetworkDevice(const QNetworkAddressEntry& entry, int interfaceIndex, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<EnetsNetworkDevicePrivate>(this, entry, interfaceIndex))
{
    // Only datagrams arriving at the response socket are read and reported.
    connect(d->responseSocket, &QUdpSocket::readyRead, this, [this] { d->processResponse(); });
}

EnetsNetworkDevice::~EnetsNetworkDevice() = default;

bool EnetsNetworkDevice::bind(quint16 requestPort, quint16 responsePort)
{
    // Both binds are tried even when the first fails, so both failures are logged; the result is
    // true only when both succeed.
    const bool request =
        d->bindSocket(d->requestSocket, requestPort, "Bound request socket", "Failed binding request socket");
    const bool response = d->bindSocket(d->responseSocket, responsePort, "Bound response socket",
                                        "Failed binding response socket");
    return request && response;
}

bool EnetsNetworkDevice::rebind(const QNetworkAddressEntry& entry, quint16 requestPort, quint16 responsePort)
{
    // The entry is replaced before binding, so bindSocket uses the new IP; closing both sockets
    // first drops the old bindings.
    d->entry = entry;
    d->requestSocket->close();
    d->responseSocket->close();
    return bind(requestPort, responsePort);
}

void EnetsNetworkDevice::send(const QByteArray& datagram, const QHostAddress& destination)
{
    // Linux sends a broadcast from an unbound address by the default route only: name the
    // interface so the request leaves where it is meant to, with or without a default route.
    QNetworkDatagram out(datagram, destination, d->requestSocket->localPort());
    if (d->interfaceIndex > 0)
        out.setInterfaceIndex(uint(d->interfaceIndex));
    // writeDatagram returns -1 on error, so a failed or short write is logged with the interface's
    // broadcast address.
    if (d->requestSocket->writeDatagram(out) != datagram.size())
        qCCritical(lcEnets).noquote()
            << "Failed sending request on device" << d->entry.broadcast().toString();
}

QNetworkAddressEntry EnetsNetworkDevice::addressEntry() const
{
    return d->entry;
}

int EnetsNetworkDevice::interfaceIndex() const
{
    return d->interfaceIndex;
}

void EnetsNetworkDevice::setInterfaceIndex(int interfaceIndex)
{
    d->interfaceIndex = interfaceIndex;
}
