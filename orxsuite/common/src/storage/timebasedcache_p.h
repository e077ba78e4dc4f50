#pragma once

#include <QMap>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include "storage/timebasedcache.h"

class TimeBasedCachePrivate : public QObject
{
    Q_OBJECT
public:
    explicit TimeBasedCachePrivate(TimeBasedCache* q);

    TimeBasedCache* const q_ptr;
    QMap<qint64, QVariant> entries; // milliseconds since the epoch (UTC), oldest first
    qint64 maxAge = 1200000;
    QTimer pruneTimer;
    TimeBasedCache::Clock clock;
};
