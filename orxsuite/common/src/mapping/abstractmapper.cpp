/*
 * Gives mappers a pass-through default for read-back trees; every other step must be overridden.
 */
#include "mapping/abstractmapper.h"

AbstractMapper::AbstractMapper(QObject* parent)
    : QObject(parent)
{}

AbstractMapper::~AbstractMapper() = default;

QVariantMap AbstractMapper::mapTransactionRead(const QVariantMap& data)
{
    return data;
}
