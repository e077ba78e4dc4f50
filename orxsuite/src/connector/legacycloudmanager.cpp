#include "legacycloudmanager.h"

#include <QLoggingCategory>

#include "legacycloudmanager_p.h"

Q_LOGGING_CATEGORY(lcLegacyCloudManager, "orx.LegacyCloudManager")

LegacyCloudManagerPrivate::LegacyCloudManagerPrivate(StorageProvider* storage, const QString& clientId,
                                                     int collectInterval)
    : CloudManagerPrivate(storage, clientId, nullptr, nullptr)
    , collectInterval(collectInterval)
    , collectTimer(this)
{
    collectTimer.setInterval(collectInterval);
    connect(&collectTimer, &QTimer::timeout, this, &LegacyCloudManagerPrivate::collect);
}

void LegacyCloudManagerPrivate::collect()
{
    Q_Q(LegacyCloudManager);
    emit q->collect();
}

LegacyCloudManager::LegacyCloudManager(QObject* parent, const QString& clientId, StorageProvider* storage,
                                       int collectIntervalMs)
    : CloudManager(*new LegacyCloudManagerPrivate(storage, clientId, collectIntervalMs), parent)
{
}

LegacyCloudManager::~LegacyCloudManager() = default;

void LegacyCloudManager::connected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Connected from cloud.";
    emit collect();
    if (!d->collectTimer.isActive())
        d->collectTimer.start();
}

void LegacyCloudManager::disconnected()
{
    Q_D(LegacyCloudManager);
    qCInfo(lcLegacyCloudManager) << "Disconnected from cloud.";
    d->collectTimer.stop();
}

void LegacyCloudManager::forceCollect()
{
    Q_D(LegacyCloudManager);
    d->collectTimer.stop();
    emit collect();
    d->collectTimer.start();
}

// The cloud operations below are filled in with the device sync.
void LegacyCloudManager::registerThing(const QString&, const QString&, const QString&, const QString&,
                                       std::function<void()>)
{
}

void LegacyCloudManager::writeThings(const QList<DeviceRead>&) {}

void LegacyCloudManager::getConfig(const QString&) {}

void LegacyCloudManager::subscribeConfigurationChange(const QString&) {}

void LegacyCloudManager::transactionUpdate(const QString&, const QString&, const QString&) {}

void LegacyCloudManager::onMetaChanged(const QString&, const QVariantMap&) {}
