#pragma once

#include <QNetworkAddressEntry>
#include <QString>

// One IPv4 address of a usable interface, with that interface's hardware address and index.
struct InterfaceAddressEntry
{
    QNetworkAddressEntry entry;
    QString hardwareAddress;
    int interfaceIndex = 0;
};
