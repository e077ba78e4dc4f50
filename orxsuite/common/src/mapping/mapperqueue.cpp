/*
 * Chains mappers. Each call passes the tree through every listed mapper in turn, feeds each
 * mapper's output to the next, and returns the last result. Mappers are held through QPointer, so
 * one that was deleted elsewhere reads as null and is skipped rather than called.
 */
#include "mapping/mapperqueue.h"

#include <QList>
#include <QPointer>

class MapperQueuePrivate
{
public:
    using Slot = QVariantMap (AbstractMapper::*)(const QVariantMap&);

    QVariantMap run(const QVariantMap& data, Slot slot, bool reverse) const
    {
        // The list as it was when the call began.
        const QList<QPointer<AbstractMapper>> current = mappers;
        QVariantMap result = data;
        for (int i = 0; i < current.size(); ++i) {
            // With reverse set, step i uses index size-1-i, so three mappers run in the order 2,
            // 1, 0.
            AbstractMapper* mapper = current.at(reverse ? current.size() - 1 - i : i);
            // A null entry is a mapper destroyed after it was appended. The tree passes it by
            // unchanged.
            if (mapper)
                result = (mapper->*slot)(result);
        }
        return result;
    }

    // Entries follow the order of append and may repeat. Null entries are never removed.
    QList<QPointer<AbstractMapper>> mappers;
};

MapperQueue::MapperQueue(QObject* parent)
    : AbstractMapper(parent)
    , d(std::make_unique<MapperQueuePrivate>())
{}

MapperQueue::~MapperQueue() = default;

int MapperQueue::count() const
{
    // The count includes entries whose mapper has been destroyed, because their null pointers stay
    // in the list.
    return d->mappers.size();
}

QVariantMap MapperQueue::mapMeta(const QVariantMap& data)
{
    return d->run(data, &AbstractMapper::mapMeta, false);
}

QVariantMap MapperQueue::mapValue(const QVariantMap& data)
{
    return d->run(data, &AbstractMapper::mapValue, false);
}

QVariantMap MapperQueue::mapTransaction(const QVariantMap& data)
{
    return d->run(data, &AbstractMapper::mapTransaction, true);
}

QVariantMap MapperQueue::mapTransactionState(const QVariantMap& data)
{
    return d->run(data, &AbstractMapper::mapTransactionState, false);
}

QVariantMap MapperQueue::mapTransactionRead(const QVariantMap& data)
{
    return d->run(data, &AbstractMapper::mapTransactionRead, false);
}

void MapperQueue::append(AbstractMapper* mapper)
{
    if (mapper)
        d->mappers.append(mapper);
}
