/*
 * The per-key windows of a VolatileStorage and the clock it hands to each window it creates.
 */
#pragma once

#include <QMap>

#include "storage/storageprovider_p.h"
#include "storage/timebasedcache.h"

class VolatileStoragePrivate : public StorageProviderPrivate
{
    Q_OBJECT
public:
    explicit VolatileStoragePrivate(const QString& name);

    QMap<QString, TimeBasedCache*> caches; // children of the storage, never removed
    TimeBasedCache::Clock clock;
};
