#pragma once

#include <optional>

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QTimer>

#include "helpers/interfaceaddressentry.h"
#include "helpers/networkinterfacedescriptor.h"
#include "helpers/stringtypes.h"

class EnetsNetworkDevice;
class EnetsPeerWorker;
class QNetworkAddressEntry;

class EnetsPeerWorkerPrivate
{
public:
    explicit EnetsPeerWorkerPrivate(EnetsPeerWorker* q);
    ~EnetsPeerWorkerPrivate();

    void sendRequest(const QByteArray& datagram);
    bool acceptRequest(const QString& hardwareAddress, const StringMap& properties = StringMap());
    bool bindNetworkDevice(const InterfaceAddressEntry& entry, const QString& key, quint16 requestPort,
                           quint16 responsePort);
    void removeNetworkDevice(const QString& key);
    void parseDiscoverResponse(const QByteArray& datagram);
    void parseGetResponse(const QByteArray& datagram);
    void processResponse(const QByteArray& response, const QHostAddress& sender,
                         const QHostAddress& destination);
    void checkForInterfaces();

    EnetsPeerWorker* const q;
    StringFilter addressStates;
    StringFilter interfaceFilter;
    QTimer* interfaceTimer = nullptr;
    QMap<QString, EnetsNetworkDevice*> networkDevices;
    quint16 requestPort = 45123;
    quint16 responsePort = 45124;

    QHostAddress broadcastAddress{QHostAddress::Broadcast};
    std::optional<QList<NetworkInterfaceDescriptor>> injectedInterfaces;
    // What the last interface check saw, for checking where answers come from.
    QList<InterfaceAddressEntry> usableEntries;
    QList<QHostAddress> localAddresses;

    static constexpr int interfaceCheckIntervalMs = 30000;
};
