#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "device/abstractdeviceconnector.h"
#include "enets/deviceenetssettings.h"

class DeviceConnectorEnetsPrivate;

// The discovery connector: sends the network and syslog settings that are pending in a device's
// settings transactions to the device over the discovery protocol (through the manager that the
// signal reaches), and marks the transactions of the values sent "Confirmed" or
// "ConfirmationFailed" when the manager reports the outcome.
class DeviceConnectorEnets : public AbstractDeviceConnector
{
    Q_OBJECT
public:
    // What one settings tree makes go out: the settings (all eight keys) and the node paths of the
    // transactions whose values are among them.
    struct Outgoing
    {
        DeviceEnetsSettings settings;
        QStringList paths;
    };

    Q_INVOKABLE explicit DeviceConnectorEnets(QObject* parent = nullptr);
    ~DeviceConnectorEnets() override;

    void connectDevice() override;
    void disconnectDevice() override;

    // tree: the transaction tree of the node "settings".
    static Outgoing gatherSettings(const QVariantMap& tree, const QString& mac);
    // The pending value at keyPath (default: settings, children, group, children, key,
    // transaction), else empty text.
    static QString pendingTransactionValue(const QVariantMap& tree, const QString& group, const QString& key,
                                           const QStringList& keyPath = {});
    // The network group's pending value, else the one of its wifi group.
    static QString pendingNetworkValue(const QVariantMap& tree, const QString& key);
    // The states to write into the whole transaction tree: state at every path whose transaction
    // is still "Pending", nothing while the root's transaction id is another than transactionId.
    static QVariantMap transactionStates(const QVariantMap& tree, const QStringList& paths,
                                         const QString& transactionId, const QString& state);

signals:
    void enetsConfigurationChanged(DeviceEnetsSettings settings);

public slots:
    void confirmTransaction(const QObject* identifier);
    void failTransaction(const QObject* identifier);

private:
    void performTransaction(const QVariantMap& tree);
    void markTransactions(const QObject* identifier, const QString& state);

    Q_DECLARE_PRIVATE(DeviceConnectorEnets)
};
