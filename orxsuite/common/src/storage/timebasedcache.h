#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QObject>
#include <QVariant>
#include <QVariantList>

class TimeBasedCachePrivate;

// The values of one key written during a recent window, measured from the newest value:
// older values leave only when newer ones arrive, and the newest always stays.
class TimeBasedCache : public QObject
{
    Q_OBJECT
public:
    // The time source; an empty clock means the system clock in UTC.
    using Clock = std::function<QDateTime()>;

    explicit TimeBasedCache(QObject* parent = nullptr);
    ~TimeBasedCache() override;

    // Adds value under the current time (one millisecond later while that time is taken), then
    // prunes. Entries more than the max age ahead of the clock (it was set back) are dropped first.
    void insert(const QVariant& value);
    // One {milliseconds since the epoch: value} map per entry not before from, oldest first.
    QVariantList since(const QDateTime& from) const;
    void prune();

    qint64 maxAge() const;
    // A new max age also restarts the prune timer and empties the window.
    void setMaxAge(qint64 milliseconds);

    void setClock(Clock clock);
    QDateTime now() const;

private:
    std::unique_ptr<TimeBasedCachePrivate> const d;
};
