#pragma once

#include "storage/storageprovider.h"
#include "storage/timebasedcache.h"

class VolatileStoragePrivate;

// Storage type 1: per key, the values of a recent time window, in memory. No thread: it is used
// from the thread it lives in, and every callback runs inside the call that issued it.
class VolatileStorage : public StorageProvider
{
    Q_OBJECT
public:
    Q_INVOKABLE explicit VolatileStorage(const QString& name, QObject* parent = nullptr);
    ~VolatileStorage() override;

    static int type();

    // The time source of every window, present and future; empty means the system clock.
    void setClock(TimeBasedCache::Clock clock);

    void start() override;
    void write(const QString& key, const QVariant& value, QObject* context = nullptr,
               ResultCallback onResult = {}) override;
    // option: the time from which entries are delivered; the current time when it is not a time.
    void read(const QString& key, QObject* context, ValueCallback onValue, ResultCallback onError = {},
              const QVariant& option = {}) override;
    QVariant readBlocking(const QString& key, ResultCallback onError = {},
                          const QVariant& option = {}) override;

protected:
    VolatileStorage(VolatileStoragePrivate& dd, QObject* parent);

private:
    Q_DECLARE_PRIVATE(VolatileStorage)
};
