#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QDateTime>
#include <QString>
#include <QVector>
#include <QVariantList>
#include <QVariantMap>

#include "device/types.h"
#include "modbus/transactionconfirmation.h"
#include "modbus/updateschedule.h"

class MorvathModbusTcpMaster;
class PropertyReaderWorker;
class QTimer;

class PropertyReaderWorkerPrivate
{
public:
    PropertyReaderWorkerPrivate(PropertyReaderWorker* q, const QVariantList& properties,
                                std::shared_ptr<std::atomic<bool>> stopFlag, UpdateSchedule::Clock clock);

    // Whether a walk, pause or pass must give up: the owner stops, or the connection failed.
    bool cancelled() const;
    bool stopping() const { return stopFlag && stopFlag->load(); }

    void setState(Types::DeviceConnectionState newState);
    void onConnected();
    void initializeProperties();
    void initIPUserNameProperty();
    void scheduleAllPropertiesForUpdate();
    void updateProperties();
    // Starts the update timer for the next due read (or stops it when none is due).
    void scheduleNextPass();
    // The intervals and alarm-group membership of the listed properties, after a change of the
    // list or the config.
    void refreshIntervals();
    bool identifyPeer();
    bool fastReconnect();
    bool fetchProperties();
    bool fetchPropertyNumbers(QVariantList& list, const std::function<bool(ushort)>& predicate);
    bool readPropertyDescriptions();
    QVariantMap findProperty(const QString& name) const;
    bool hasProperty(const QString& name) const;
    int updateInterval(const QString& name) const;
    QVariant propertyConfigValue(const QString& name, const QString& key) const;
    // The typed read; error reports a transport failure, image the registers' number.
    QVariant readPropertyValue(const QVariantMap& record, bool* error, quint32* image, bool* hasImage);
    QVariantMap transactionValues(const QVariantMap& tree, const QString& state) const;

    PropertyReaderWorker* const q;
    std::shared_ptr<std::atomic<bool>> const stopFlag;
    MorvathModbusTcpMaster* const master;
    QTimer* const updateTimer;
    Types::DeviceConnectionState state = Types::Connecting;
    QVariantList propertyList;
    QVariantMap config;
    QString serialNumber;
    std::function<bool(const QVariant&)> serialValidator;
    std::unique_ptr<TransactionConfirmation> confirmation;
    bool flushPending = false;
    // By index into propertyList; the intervals and alarm-group membership are recomputed when
    // intervalsKnown is false.
    UpdateSchedule schedule;
    QVector<bool> inAlarmGroup;
    bool intervalsKnown = false;
    // Set by stop: the socket is closed and nothing is read or written until the next initialize.
    bool stopped = false;
};
