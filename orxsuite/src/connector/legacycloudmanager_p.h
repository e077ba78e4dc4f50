#pragma once

#include <QTimer>

#include "cloud/cloudmanager_p.h"

class LegacyCloudManager;

class LegacyCloudManagerPrivate : public CloudManagerPrivate
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(LegacyCloudManager)
public:
    LegacyCloudManagerPrivate(StorageProvider* storage, const QString& clientId, int collectInterval);

    int collectInterval;
    QTimer collectTimer;

private slots:
    void collect();
};
