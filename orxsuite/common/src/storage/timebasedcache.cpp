/*
 * Keeps timestamped values in a map ordered by milliseconds since the epoch and trims it against
 * its newest key, not against the clock. insert() stamps each value with now(), moves past taken
 * times and prunes; the prune timer, restarted by setMaxAge(), repeats the pruning every max age.
 * since() reads the map without changing it.
 */
#include "storage/timebasedcache.h"

#include <limits>

#include "storage/storageprovider_p.h"
#include "storage/timebasedcache_p.h"

TimeBasedCachePrivate::TimeBasedCachePrivate(TimeBasedCache* q)
    : pruneTimer(new QTimer(q))
{}

TimeBasedCache::TimeBasedCache(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<TimeBasedCachePrivate>(this))
{
    // The timer is a child of the cache, so the direct connection runs prune() on the cache's
    // thread.
    connect(d->pruneTimer, &QTimer::timeout, this, &TimeBasedCache::prune, Qt::DirectConnection);
    d->pruneTimer->setInterval(int(d->maxAge));
    d->pruneTimer->start();
}

TimeBasedCache::~TimeBasedCache() = default;

QDateTime TimeBasedCache::now() const
{
    return d->clock ? d->clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void TimeBasedCache::setClock(Clock clock)
{
    d->clock = std::move(clock);
}

void TimeBasedCache::insert(const QVariant& value)
{
    qint64 time = now().toMSecsSinceEpoch();
    // After the clock was set back past the window, its entries lie ahead of every new value and
    // would prune each one at once: they go instead.
    if (!d->entries.isEmpty() && d->entries.lastKey() - time > d->maxAge)
        d->entries.clear();
    // Two inserts in the same millisecond, say at 1000, are kept as 1000 and 1001.
    while (d->entries.contains(time))
        ++time;
    d->entries.insert(time, value);
    prune();
}

QVariantList TimeBasedCache::since(const QDateTime& from) const
{
    QVariantList result;
    const qint64 start = from.toMSecsSinceEpoch();
    for (auto it = d->entries.lowerBound(start); it != d->entries.cend(); ++it)
        result.append(QVariantMap{{QString::number(it.key()), it.value()}});
    return result;
}

void TimeBasedCache::prune()
{
    // With a max age of 1200000 and keys 0, 600000 and 1500000, key 0 goes (1500000 apart) and the
    // loop stops at 600000 (900000 apart).
    while (d->entries.size() > 1) {
        const auto oldest = d->entries.begin();
        if (d->entries.lastKey() - oldest.key() <= d->maxAge)
            return;
        d->entries.erase(oldest);
    }
}

qint64 TimeBasedCache::maxAge() const
{
    return d->maxAge;
}

void TimeBasedCache::setMaxAge(qint64 milliseconds)
{
    if (milliseconds == d->maxAge)
        return;
    // The prune timer takes an int interval.
    if (milliseconds <= 0 || milliseconds > std::numeric_limits<int>::max()) {
        qCWarning(lcStorage) << "Refused the max age" << milliseconds << "ms of a time window; it stays"
                             << d->maxAge << "ms";
        return;
    }
    d->maxAge = milliseconds;
    d->pruneTimer->start(int(milliseconds));
    d->entries.clear();
}
