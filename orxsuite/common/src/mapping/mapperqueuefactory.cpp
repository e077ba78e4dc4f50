/*
 * Assembles a MapperQueue step by step. addMapper looks up the kind in a fixed table of creators,
 * creates the mapper with the queue under construction as its parent, and appends it. build hands
 * that queue out and starts an empty one, while reset discards it. Because each mapper is a child
 * of its queue, deleting a queue also deletes its mappers.
 */
#include "mapping/mapperqueuefactory.h"

#include <functional>

#include <QHash>

#include "mapping/alarmmapper.h"
#include "mapping/mapperqueue.h"
#include "mapping/parameterconfigmapper.h"

namespace {

using Creator = std::function<AbstractMapper*(QObject* parent)>;

// Shared by every factory; a function-local static is filled once, also with concurrent callers.
const QHash<int, Creator>& creators()
{
    // The keys are MapperType values stored as int. The Queue kind adds an empty nested
    // MapperQueue.
    static const QHash<int, Creator> table{{MapperQueueFactory::Alarm,
                                            [](QObject* parent) {
                                                return new AlarmMapper(parent);
                                            }},
                                           {MapperQueueFactory::ParameterConfig,
                                            [](QObject* parent) {
                                                return new ParameterConfigMapper(parent);
                                            }},
                                           {MapperQueueFactory::Queue, [](QObject* parent) {
                                                return new MapperQueue(parent);
                                            }}};
    return table;
}

} // namespace

class MapperQueueFactoryPrivate
{
public:
    // A queue is always present, because build and reset create a new one as soon as they give up
    // or drop the old one.
    std::unique_ptr<MapperQueue> queue = std::make_unique<MapperQueue>();
};

MapperQueueFactory::MapperQueueFactory(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<MapperQueueFactoryPrivate>())
{}

MapperQueueFactory::~MapperQueueFactory() = default;

void MapperQueueFactory::addMapper(MapperQueueFactory::MapperType type)
{
    const auto it = creators().constFind(type);
    // A kind missing from the table, such as a MapperType cast from 7, adds nothing.
    if (it == creators().cend())
        return;
    // The mapper is created with the queue as its parent before it is appended. So the queue owns
    // it, even though the queue's list holds only guarded pointers.
    d->queue->append(it.value()(d->queue.get()));
}

void MapperQueueFactory::reset()
{
    // Replacing the unique_ptr deletes the old queue and, with it, every mapper parented to it.
    d->queue = std::make_unique<MapperQueue>();
}

MapperQueue* MapperQueueFactory::build()
{
    // release gives up ownership without deleting. The caller now owns the queue and its mappers.
    MapperQueue* queue = d->queue.release();
    d->queue = std::make_unique<MapperQueue>();
    return queue;
}
