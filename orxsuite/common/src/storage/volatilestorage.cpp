/*
 * Keeps one TimeBasedCache per key, made on the first write to it and owned by the storage.
 * write() adds to it, and read() answers from it at once. The clock set here is kept for caches
 * yet to come and pushed into those that exist.
 */
#include "storage/volatilestorage.h"

#include "storage/volatilestorage_p.h"

namespace {
const bool registered =
    (StorageProvider::registerType(&VolatileStorage::staticMetaObject, &VolatileStorage::type), true);
} // namespace

VolatileStoragePrivate::VolatileStoragePrivate(const QString& name)
    : StorageProviderPrivate(name)
{}

VolatileStorage::VolatileStorage(const QString& name, QObject* parent)
    : VolatileStorage(*new VolatileStoragePrivate(name), parent)
{}

VolatileStorage::VolatileStorage(VolatileStoragePrivate& dd, QObject* parent)
    : StorageProvider(dd, parent)
{}

VolatileStorage::~VolatileStorage() = default;

int VolatileStorage::type()
{
    return 1;
}

void VolatileStorage::setClock(TimeBasedCache::Clock clock)
{
    Q_D(VolatileStorage);
    d->clock = std::move(clock);
    for (TimeBasedCache* cache : qAsConst(d->caches))
        cache->setClock(d->clock);
}

void VolatileStorage::start()
{
    // Emitted inside start(), so only connections made before the call see it.
    emit initialized();
}

void VolatileStorage::write(const QString& key, const QVariant& value, QObject* context,
                            ResultCallback onResult)
{
    // Writes cannot fail here, so onResult is never called.
    Q_UNUSED(context)
    Q_UNUSED(onResult)
    Q_D(VolatileStorage);
    // A new key gets a null slot from operator[], filled here.
    TimeBasedCache*& cache = d->caches[key];
    if (!cache) {
        cache = new TimeBasedCache(this);
        cache->setClock(d->clock);
    }
    cache->insert(value);
}

void VolatileStorage::read(const QString& key, QObject* context, ValueCallback onValue,
                           ResultCallback onError, const QVariant& option)
{
    Q_UNUSED(context)
    Q_D(VolatileStorage);
    const TimeBasedCache* cache = d->caches.value(key, nullptr);
    if (!cache) {
        // A key never written reports -1.
        if (onError)
            onError(-1);
        return;
    }
    if (!onValue)
        return;
    const QDateTime from = option.isValid() && option.canConvert<QDateTime>() && option.toDateTime().isValid()
                               ? option.toDateTime()
                               : cache->now();
    onValue(QVariant(cache->since(from)));
}

QVariant VolatileStorage::readBlocking(const QString& key, ResultCallback onError, const QVariant& option)
{
    QVariant result;
    // read() calls back before it returns, so result is set; an unknown key leaves it invalid.
    read(
        key, nullptr, [&result](const QVariant& value) { result = value; }, std::move(onError), option);
    return result;
}
