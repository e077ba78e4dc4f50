#pragma once

#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "cloud/cloudmanager_p.h"

class NotifierCloudManager;

class NotifierCloudManagerPrivate : public CloudManagerPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(NotifierCloudManager)
public:
    NotifierCloudManagerPrivate(StorageProvider* storage, const QString& clientId, int pingInterval);

    // 1 "none", 2 "gray", 3 "green", 4 "yellow", 5 "red"; 0 for any other word.
    static int severity(const QString& word);
    // The most severe word of the things' words (in key order, only a strictly higher one
    // replaces), "none" when none ranks above it.
    static QString fold(const QVariantMap& things);

    void subscribeThingUpdates();
    void handleRootOrgReply(int status, const QVariantMap& data);
    void handleThingUpdate(const QVariantMap& payload);
    void clearThings();
    void updateStatus();
    void setStatus(const QString& status);

    QTimer pingTimer;
    QString status = QStringLiteral("none");
    QVariantMap things; // thing id -> state word in lower case
};
