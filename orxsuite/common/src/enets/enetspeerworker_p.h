#pragma once

#include <optional>

#include <QElapsedTimer>
#include <QHash>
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
    // The "G" requests sent, so that only answers asked for are taken.
    void recordGet(const QString& hardwareAddress);
    bool wasAsked(const QString& hardwareAddress) const;
    void noteDiscover();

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

    // Lower-case hardware address -> when it was last asked (clock ms).
    QHash<QString, qint64> asked;
    QElapsedTimer clock;
    qint64 lastDiscover = -1;
    qint64 lastPurge = 0;
    // Twice the longest pause between discover requests seen, so that an answer to the last
    // round's "G" still counts; at least minAnswerWindowMs.
    qint64 answerWindowMs = minAnswerWindowMs;

    static constexpr int interfaceCheckIntervalMs = 30000;
    static constexpr qint64 minAnswerWindowMs = 60000;
    // Addresses asked within the window; beyond it a new address is asked without a record.
    static constexpr int maxAskedAddresses = 4096;
};
