#pragma once

#include <QMap>
#include <QTimer>
#include <QVariant>

#include "storage/timebasedcache.h"

class TimeBasedCachePrivate
{
public:
    explicit TimeBasedCachePrivate(TimeBasedCache* q);

    QMap<qint64, QVariant> entries; // milliseconds since the epoch (UTC), oldest first
    qint64 maxAge = 1200000;
    QTimer* const pruneTimer; // a child of the cache, so it follows the cache's thread
    TimeBasedCache::Clock clock;
};
