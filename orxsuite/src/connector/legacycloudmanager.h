#pragma once

#include <functional>

#include <QList>
#include <QString>
#include <QVariantMap>

#include "cloud/cloudmanager.h"
#include "device/devicedatamodset.h"
#include "device/deviceread.h"

class LegacyCloudManagerPrivate;
class StorageProvider;

// The connector's cloud manager: paces the collection of device data and syncs the devices with
// their things in the cloud (registration, segment writes, meta, configuration, transactions).
// Lives on the connector's main thread.
class LegacyCloudManager : public CloudManager
{
    Q_OBJECT
public:
    LegacyCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage, int collectIntervalMs);
    ~LegacyCloudManager() override;

    // completion runs after registered(); failure when the registration failed or its answer
    // came for an organisation that is no longer the connected one.
    void registerThing(const QString& uuid, const QString& serialnum, const QString& ref,
                       const QString& refName, std::function<void()> completion = {},
                       std::function<void()> failure = {});
    void writeThings(const QList<DeviceRead>& reads);
    void getConfig(const QString& cloudid);
    // Stopped and forgotten when the thing is deleted or the organisation changes.
    void subscribeConfigurationChange(const QString& cloudid);
    // Kept until a 200 answers it: sent again after a delay or at the next connection.
    void transactionUpdate(const QString& cloudid, const QString& transactionId, const QString& state);

public slots:
    void connected() override;
    void disconnected() override;
    // A collect at the end of a short window; further calls within it add nothing.
    void forceCollect();
    // Kept until a 200 answers it, as a transaction report.
    void onMetaChanged(const QString& cloudid, const QVariantMap& meta);

signals:
    void collect();
    void configChanged(QString cloudid, QVariantMap config);
    void registered(QString uuid, QString cloudId, DeviceDataModSet timestamps);
    void written(QString cloudId, QString segment, qlonglong updateTime);
    void newTransaction(QString cloudid, QVariantMap data);
    void deleteDevice(QString cloudid);

private:
    Q_DECLARE_PRIVATE(LegacyCloudManager)
    Q_DISABLE_COPY(LegacyCloudManager)
};
