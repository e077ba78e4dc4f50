#pragma once

#include <QList>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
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

    // A transaction report, kept until a 200 answers it.
    struct PendingUpdate
    {
        QString cloudid;
        QString transactionId;
        QString state;
        QString tsmod;
        quint64 sequence = 0;
    };
    using TransactionKey = QPair<QString, QString>; // cloud id, transaction id

    // The value items of a node: item name -> {"value", "tsmodvalue"}; leaves without a
    // "ts-mod-value" are skipped with a warning.
    static QMap<QString, QVariantMap> collectValueItems(const QString& name, const QVariantMap& node);

    void subscribeDeleteThing();
    void writeValueSegment(const DeviceRead& read, const QString& mutation, const QString& segment,
                           const QMap<QString, QVariantMap>& items);
    void writeMessages(const DeviceRead& read, const QVariantMap& node);
    void writeSegment(const DeviceRead& read, const QString& mutation, const QString& segment,
                      const QString& type, const QString& variable, const QVariantList& list);
    // bodySize: the bytes of the request sent (needed for a 413 only).
    void onWriteResponse(int status, const QVariantMap& reply, const QString& deviceId,
                         const QString& segment, const QString& mutation, qint64 bodySize = 0);
    void onConfigReply(int status, const QVariantMap& reply, const QString& cloudid, const QString& field,
                       const QString& context);
    void checkIntervals(const QString& cloudid, const QVariantMap& config);
    void onConfigurationChange(const QString& cloudid, const QVariantMap& message);
    void sendTransactionUpdate(const PendingUpdate& update);
    void onTransactionUpdateReply(int status, const QVariantMap& reply, const PendingUpdate& update);
    void queueTransactionUpdate(const PendingUpdate& update);
    void sendMeta(const QString& cloudid, const QVariantMap& meta, quint64 sequence);
    void onMetaReply(int status, const QVariantMap& reply, const QString& cloudid, const QVariantMap& meta,
                     quint64 sequence);
    // Sends the reports and metas kept for a retry.
    void sendPending();
    void retryLater();
    // The thing is gone: its subscription, reports and meta are given up.
    void forgetThing(const QString& cloudid);
    // The things are of another organisation now.
    void forgetOrganisation();

    // Reports kept at most; the oldest goes first.
    static constexpr int maxPendingUpdates = 1000;

    int collectInterval;
    QTimer collectTimer;
    // Forced collects within its interval (2 s) make one, at its end.
    QTimer forcedCollectTimer;
    // Reports waiting for the connection or a retry, the latest per transaction, oldest first.
    QList<PendingUpdate> pendingUpdates;
    // The newest report per transaction, queued or sent; an older one that fails is not kept.
    QHash<TransactionKey, quint64> newestUpdates;
    // Metas waiting, per cloud id: (sequence, meta); the newest meta per cloud id.
    QMap<QString, QPair<quint64, QVariantMap>> pendingMetas;
    QHash<QString, quint64> newestMetas;
    quint64 sequence = 0;
    QTimer retryTimer;
    int retryFailures = 0; // since the last 200
    // Things whose configuration changes are subscribed.
    QSet<QString> watchedThings;

private slots:
    void collect();
    void forcedCollect();
};
