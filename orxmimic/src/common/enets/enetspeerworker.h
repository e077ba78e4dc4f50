#pragma once

#include <optional>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkAddressEntry>
#include <QObject>
#include <QString>
#include <QStringList>

#include "enets/enetsinformation.h"
#include "enets/enetspeer.h"
#include "helpers/interfaceaddressentry.h"

class QNetworkDatagram;
class QTimer;
class QUdpSocket;

// The pairs of a put or apply request; crosses to the worker by this registered name.
using StringMap = QMap<QString, QString>;

// The device side of the discovery protocol; lives on the thread "Enets". One pair of sockets
// on the unspecified address (the only one that receives broadcasts) and one per further usable
// interface; every answer carries the hardware address and address of the interface the request
// came in on and leaves through that interface. As a client it sends requests from every request
// socket and reports the discover and get replies that reach its response sockets.
class EnetsPeerWorker : public QObject
{
    Q_OBJECT
public:
    struct Adapter
    {
        QString ipAddress;
        QString hardwareAddress;
        QUdpSocket* requestSocket = nullptr;
        QUdpSocket* responseSocket = nullptr;
        QNetworkAddressEntry entry;
    };

    struct Value
    {
        QString name;
        QString value;
    };

    // What an answer reports about the interface a request came in on.
    struct ReplyInterface
    {
        QString hardwareAddress;
        QNetworkAddressEntry entry;
        int interfaceIndex = 0;
    };

    static constexpr quint16 defaultRequestPort = 45123;
    static constexpr quint16 defaultResponsePort = 45124;
    static constexpr int interfaceCheckMs = 30000;

    EnetsPeerWorker();
    ~EnetsPeerWorker() override;

    // The hardware address a get request asks for: of its first 19 characters, the last 17.
    static QString requestedHardwareAddress(const QByteArray& datagram);
    static QByteArray discoverReply(const QString& hardwareAddress, const QString& ipAddress,
                                    const QString& name, const QString& description);
    // "addr1" and "mask1" are reported as the address and netmask of the receiving interface.
    static QByteArray getReply(const ReplyInterface& receiver, const QList<Value>& values);
    // "P hw key=value" or "A hw key=value"; with a map its pairs in ascending key order, one per line.
    static QByteArray settingsRequest(char kind, const QString& hardwareAddress, const QString& key,
                                      const QString& value);
    static QByteArray settingsRequest(char kind, const QString& hardwareAddress, const StringMap& properties);
    // What a reply tells, or nothing for a reply to drop; what is wrong with one is logged.
    static std::optional<EnetsInformation> discoverResponse(const QByteArray& datagram);
    static std::optional<EnetsInformation> getResponse(const QByteArray& datagram);

    Q_INVOKABLE QString value(const QString& name) const;

public slots:
    void start(ushort requestPort, ushort responsePort);
    void stop();
    void discover();
    void echo(const QString& hardwareAddress);
    void get(const QString& hardwareAddress);
    void put(const QString& hardwareAddress, const QString& key, const QString& value);
    void put(const QString& hardwareAddress, const StringMap& properties);
    void apply(const QString& hardwareAddress, const QString& key, const QString& value);
    void apply(const QString& hardwareAddress, const StringMap& properties);
    void setEnetsName(const QString& name);
    void setEnetsDescription(const QString& description);
    void setHostEnabled(bool enabled);
    void setValue(const QString& name, const QString& value);
    void setNetworkAddressState(const QString& address, bool enable);

    // Seams for tests; left alone, the system's interfaces and 255.255.255.255 are used. The
    // address is where replies and requests are sent.
    void setAddressEntries(const QList<InterfaceAddressEntry>& entries);
    void setReplyAddress(const QHostAddress& address);
    void checkForInterfaces();

signals:
    void deviceDiscovered(const EnetsInformation& information);
    void getResponseReceived(const EnetsInformation& information);
    void error(EnetsPeer::EnetsError error);

private slots:
    void processRequest();
    void processResponse();

private:
    QList<InterfaceAddressEntry> filteredAddressEntries() const;
    bool startOnHostAddress(const QNetworkAddressEntry& entry, const QString& hardwareAddress,
                            ushort requestPort, ushort responsePort);
    // Makes the any-address adapter when usable pairs exist and it does not.
    void ensureAnyAddressAdapter(ushort requestPort, ushort responsePort);
    void removeAdapter(int index);
    bool isAnyAddressAdapter(const Adapter& adapter) const;
    bool replyInterfaceFor(const Adapter& adapter, const QNetworkDatagram& datagram,
                           ReplyInterface* receiver) const;
    void sendReply(const Adapter& adapter, const QByteArray& reply, int interfaceIndex);
    // The bytes written, -1 when the adapter's request socket is not bound.
    qint64 sendRequest(const Adapter& adapter, const QByteArray& request);
    void sendRequests(const QByteArray& request);
    void processDiscoverResponse(const QByteArray& datagram);
    void processGetResponse(const QByteArray& datagram);

    QHash<QString, bool> addressStates;
    QTimer* interfaceTimer = nullptr;
    QString enetsName;
    QString enetsDescription;
    bool hostEnabled = false;
    QList<Adapter> adapters;
    QList<Value> values;
    QStringList knownHardwareAddresses;
    quint16 requestPort = defaultRequestPort;
    quint16 responsePort = defaultResponsePort;
    // The usable pairs of the last interface check.
    QList<InterfaceAddressEntry> usablePairs;
    std::optional<QList<InterfaceAddressEntry>> injectedEntries;
    QHostAddress replyAddress{QHostAddress::Broadcast};
};
