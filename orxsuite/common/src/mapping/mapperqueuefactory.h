#pragma once

#include <memory>

#include <QObject>

class MapperQueue;
class MapperQueueFactoryPrivate;

// Builds a mapper queue from mapper kinds. The mappers it creates are children of their queue.
class MapperQueueFactory : public QObject
{
    Q_OBJECT
public:
    enum MapperType
    {
        Alarm = 0,
        ParameterConfig = 1,
        Queue = 2
    };
    Q_ENUM(MapperType)

    explicit MapperQueueFactory(QObject* parent = nullptr);
    // Deletes the queue under construction unless it was handed out.
    ~MapperQueueFactory() override;

    // Hands over the queue under construction (the caller owns it) and starts a new one.
    MapperQueue* build();

public slots:
    // Appends a new mapper of the kind to the queue under construction; an unknown kind does nothing.
    void addMapper(MapperQueueFactory::MapperType type);
    // Deletes the queue under construction and starts a new one.
    void reset();

private:
    std::unique_ptr<MapperQueueFactoryPrivate> const d;
};
