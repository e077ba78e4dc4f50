/*
 * Fits discovery tests onto loopback: a fixed broadcast address, interface descriptors pointing at
 * lo, and a pair of free UDP ports.
 */
#include "loopbackdiscovery.h"

#include <QNetworkInterface>
#include <QUdpSocket>

namespace LoopbackDiscovery {
QHostAddress broadcastAddress()
{
    return QHostAddress(QStringLiteral("127.255.255.255"));
}

NetworkInterfaceDescriptor interface(const QString& name, const QString& hardwareAddress,
                                     const QStringList& addresses)
{
    NetworkInterfaceDescriptor d;
    d.name = name;
    // The index of the real lo, whatever name the descriptor carries.
    d.index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    d.flags = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;
    d.hardwareAddress = hardwareAddress;
    for (const QString& address : addresses) {
        QNetworkAddressEntry e;
        e.setIp(QHostAddress(address));
        // /8 so the whole 127 network shares the one broadcast address.
        e.setPrefixLength(8);
        e.setBroadcast(broadcastAddress());
        d.addressEntries.append(e);
    }
    return d;
}

QPair<quint16, quint16> freePorts()
{
    QUdpSocket a;
    QUdpSocket b;
    a.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    b.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    // Both sockets are bound together, so the two ports differ. Both close on return, so the ports
    // are free but not reserved.
    return {a.localPort(), b.localPort()};
}
} // namespace LoopbackDiscovery
