#pragma once

#include <QNetworkAddressEntry>
#include <QUdpSocket>

class EnetsNetworkDevice;

class EnetsNetworkDevicePrivate
{
public:
    EnetsNetworkDevicePrivate(EnetsNetworkDevice* q, const QNetworkAddressEntry& entry, int interfaceIndex);

    bool bindSocket(QUdpSocket* socket, quint16 port, const char* boundText, const char* failedText);
    void processResponse();

    EnetsNetworkDevice* const q;
    QNetworkAddressEntry entry;
    int interfaceIndex = 0;
    // Children of the public object, so that they move with it.
    QUdpSocket* const requestSocket;
    QUdpSocket* const responseSocket;
};
