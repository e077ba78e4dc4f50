#pragma once

#include <QList>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QString>

// What interface selection looks at, taken from a QNetworkInterface or written by a test.
struct NetworkInterfaceDescriptor
{
    QString name;
    int index = 0;
    bool valid = true;
    QNetworkInterface::InterfaceFlags flags;
    QString hardwareAddress;
    QList<QNetworkAddressEntry> addressEntries;

    static NetworkInterfaceDescriptor fromInterface(const QNetworkInterface& networkInterface);
};
