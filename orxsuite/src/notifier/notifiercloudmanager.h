#pragma once

#include <QString>

#include "cloud/cloudmanager.h"

class NotifierCloudManagerPrivate;
class StorageProvider;

// The notifier's cloud connection: keeps the state word of every thing of the signed-in
// organisation, folds them into one status word for the tray (the most severe wins) and pings the
// websocket APIs on a fixed interval.
class NotifierCloudManager : public CloudManager
{
    Q_OBJECT
public:
    NotifierCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage,
                         int pingInterval);
    ~NotifierCloudManager() override;

    // The folded status word ("none" while nothing is known).
    QString status() const;

public slots:
    void connected() override;
    void disconnected() override;

signals:
    // msg is always empty.
    void statusChanged(QString status, QString msg);

private:
    Q_DECLARE_PRIVATE(NotifierCloudManager)
    Q_DISABLE_COPY(NotifierCloudManager)
};
