#pragma once

#include <QNetworkAddressEntry>
#include <QObject>
#include <QUdpSocket>

class EnetsNetworkDevice;

class EnetsNetworkDevicePrivate : public QObject
{
    Q_OBJECT
public:
    EnetsNetworkDevicePrivate(EnetsNetworkDevice* q, const QNetworkAddressEntry& entry, int interfaceIndex);

    bool bindSocket(QUdpSocket* socket, quint16 port, const char* boundText, const char* failedText);

    EnetsNetworkDevice* const q;
    QNetworkAddressEntry entry;
    int interfaceIndex = 0;
    QUdpSocket* requestSocket = nullptr;
    QUdpSocket* responseSocket = nullptr;

public slots:
    void processResponse();
};
