#pragma once

#include <memory>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include "enets/enetsinformation.h"
#include "helpers/networkinterfacedescriptor.h"
#include "helpers/stringtypes.h"

class EnetsPeerPrivate;

// The connector's side of the discovery protocol. Every call returns at once and runs on the
// worker thread "Enets"; results arrive only through the signals.
class EnetsPeer : public QObject
{
    Q_OBJECT
public:
    explicit EnetsPeer(QObject* parent = nullptr);
    ~EnetsPeer() override;

signals:
    void deviceDiscovered(const EnetsInformation& information);
    void getResponseReceived(const EnetsInformation& information);
    void connectionFailed();
    void connected();

public slots:
    void start(ushort requestPort, ushort responsePort);
    void start(ushort requestPort);
    void start();
    void stop();
    void discover();
    void get(const QString& hardwareAddress);
    void put(const QString& hardwareAddress, const QString& key, const QString& value);
    void put(const QString& hardwareAddress, const StringMap& properties);
    void apply(const QString& hardwareAddress, const QString& key, const QString& value);
    void apply(const QString& hardwareAddress, const StringMap& properties);
    void setNetworkAddressState(const QString& address, bool enable);
    void setInterfaceFilter(const StringFilter& interfaceSettings);

    // Seams for tests; left alone, the peer uses the system's interfaces and 255.255.255.255.
    void setInterfaceList(const QList<NetworkInterfaceDescriptor>& interfaces);
    void setBroadcastAddress(const QHostAddress& address);
    void checkInterfaces();

private:
    std::unique_ptr<EnetsPeerPrivate> const d;
};
