#pragma once

#include <memory>

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include "enets/enetsinformation.h"
#include "helpers/networkinterfacedescriptor.h"
#include "helpers/stringtypes.h"

class EnetsPeerWorkerPrivate;

// The socket side of the discovery peer; lives on the thread "Enets".
class EnetsPeerWorker : public QObject
{
    Q_OBJECT
public:
    EnetsPeerWorker();
    ~EnetsPeerWorker() override;

    bool isRunning() const;

signals:
    void deviceDiscovered(const EnetsInformation& information);
    void getResponseReceived(const EnetsInformation& information);
    void connected();
    void connectionFailed();

public slots:
    void start(ushort requestPort, ushort responsePort);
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
    // Runs the interface check now when the worker is running.
    void checkInterfaces();

private:
    std::unique_ptr<EnetsPeerWorkerPrivate> const d;
};
