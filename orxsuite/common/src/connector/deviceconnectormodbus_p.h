#pragma once

#include <functional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "connector/deviceconnectormodbus.h"
#include "device/abstractdeviceconnector_p.h"

class ConnectorParameterWriter;
class DeviceConnectorStateMachine;
class MapperQueue;
class MorvathModbusPropertyReader;

class DeviceConnectorModbusPrivate : public AbstractDeviceConnectorPrivate
{
    Q_DECLARE_PUBLIC(DeviceConnectorModbus)
public:
    explicit DeviceConnectorModbusPrivate(DeviceConnectorModbus* q);
    ~DeviceConnectorModbusPrivate() override;

    void setupParameterWriter();
    void setupReader(const QVariantList& storedProperties);
    void shutdown();
    void reconnectStep();
    void handleConnectionState(Types::DeviceConnectionState state);
    void checkAlarmLevel(const QVariantMap& values);
    void propertiesMapped(const QVariantMap& values);

    void initCompleted(const QVariantMap& metaMap, const QVariantMap& valueMap);
    void mappingCompleted(const QVariantMap& valueMap, bool flush);

    void continueTransaction(const QVariantMap& tree);
    void performTransaction(const QVariantMap& tree);
    void readTransaction(const QVariantMap& tree);
    void storeWriteResults(const QVariantMap& report);
    void updateTransactionState(const QVariantMap& states);
    void checkMessage(const QVariantMap& tree, const QVariantMap& message);
    // Hands the pending property transactions of tree that are not with the reader yet; only
    // the named ones when names is given.
    void handToReader(const QVariantMap& tree, const QStringList& names = {});
    // Stores states on the named properties' transactions; a name listed in ids changes its
    // transaction only while that still holds the id. Once stored, each name leaves pending
    // (when it still holds the same id there).
    void applyTransactionStates(const QVariantMap& states, const QHash<QString, QVariant>& ids,
                                QHash<QString, QVariant>* pending);
    // Writes the transaction maps that differ between before and after, and nothing else.
    void writeChangedTransactions(const QVariantMap& before, const QVariantMap& after,
                                  const std::function<void()>& done);
    void takeUpPending();
    QString readerName() const;

    static QVariantList collectStoredProperties(const QVariantMap& meta, const QVariantMap& values);

    // Parent of everything below and context of every callback: deleting it drops them all.
    QObject* context = nullptr;
    MorvathModbusPropertyReader* reader = nullptr;
    DeviceConnectorStateMachine* stateMachine = nullptr;
    ConnectorParameterWriter* writer = nullptr;
    MapperQueue* mapperQueue = nullptr;
    // Context of the stored-property reads at initialisation; lives on workerThread.
    QObject* worker = nullptr;
    QThread* workerThread = nullptr;
    QTimer* reconnectTimer = nullptr;
    int reconnectAttempts = 0;
    // Per property handed to the reader: the id of the transaction handed over, until its write
    // report (writing) or read-back report (reading) is stored.
    QHash<QString, QVariant> writing;
    QHash<QString, QVariant> reading;
    // Properties that the handler rules of the read-back with the reader add to it: a failure
    // of one of them fails the transaction.
    QSet<QString> readingForHandlers;
    // The device's properties by name, and those of storage class "handler", from the last
    // initial read.
    QStringList propertyNames;
    QStringList handlerNames;
};
