#pragma once

#include <QHostAddress>
#include <QPair>
#include <QString>
#include <QStringList>

#include "helpers/networkinterfacedescriptor.h"

// Discovery on loopback: interfaces injected into a peer that lie on lo, and datagrams to
// 127.255.255.255 instead of the real broadcast address.
namespace LoopbackDiscovery {
QHostAddress broadcastAddress();
// An up, running, broadcast-capable interface on lo with the given addresses (/8).
NetworkInterfaceDescriptor interface(const QString& name = QStringLiteral("test0"),
                                     const QString& hardwareAddress = QStringLiteral("02:00:00:00:00:01"),
                                     const QStringList& addresses = {QStringLiteral("127.0.0.1")});
// Two UDP ports that are free on every address: the request and the response port.
QPair<quint16, quint16> freePorts();
} // namespace LoopbackDiscovery
