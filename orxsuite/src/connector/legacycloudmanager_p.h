#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include "cloud/cloudmanager_p.h"
#include "device/deviceread.h"

class LegacyCloudManager;

class LegacyCloudManagerPrivate : public CloudManagerPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(LegacyCloudManager)
public:
    LegacyCloudManagerPrivate(StorageProvider* storage, const QString& clientId, int collectInterval);

    // A transaction report that waits for the connection.
    struct PendingUpdate
    {
        QString cloudid;
        QString transactionId;
        QString state;
        QString tsmod;
    };

    // The value items of a node: item name -> {"value", "tsmodvalue"}; leaves without a
    // "ts-mod-value" are skipped with a warning.
    static QMap<QString, QVariantMap> collectValueItems(const QString& name, const QVariantMap& node);

    void subscribeDeleteThing();
    void writeValueSegment(const DeviceRead& read, const QString& mutation, const QString& segment,
                           const QMap<QString, QVariantMap>& items);
    void writeMessages(const DeviceRead& read, const QVariantMap& node);
    void writeSegment(const DeviceRead& read, const QString& mutation, const QString& segment,
                      const QString& type, const QString& variable, const QVariantList& list);
    void onWriteResponse(int status, const QVariantMap& reply, const QString& deviceId,
                         const QString& segment, const QString& mutation);
    void onConfigReply(int status, const QVariantMap& reply, const QString& cloudid, const QString& field,
                       const QString& context);
    void checkIntervals(const QString& cloudid, const QVariantMap& config);
    void onConfigurationChange(const QString& cloudid, const QVariantMap& message);
    void sendTransactionUpdate(const PendingUpdate& update);
    void sendPendingUpdates();

    int collectInterval;
    QTimer collectTimer;
    // Forced collects within its interval (2 s) make one, at its end.
    QTimer forcedCollectTimer;
    // Reports made while not connected, the latest per cloud id and transaction, oldest first.
    QList<PendingUpdate> pendingUpdates;

private slots:
    void collect();
    void forcedCollect();
};
