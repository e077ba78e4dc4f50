#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "mapping/parametermapping.h"

// One slot of a mapping recipe: maps a tree for one table entry. Behaviours keep no state; the
// property selection is recorded in the recipe's mapping.
class ParameterMappingBehavior : public QObject
{
    Q_OBJECT
public:
    explicit ParameterMappingBehavior(QObject* parent = nullptr);
    ~ParameterMappingBehavior() override;

    virtual QVariantMap map(ParameterMapping& mapping, const QVariantMap& data) = 0;
    // The first of the entry's properties that data holds, or empty text.
    virtual QString findProperty(const ParameterMapping& mapping, const QVariantMap& data);
    // findProperty, recorded in the mapping when found; an earlier record stays otherwise.
    virtual QString selectProperty(ParameterMapping& mapping, const QVariantMap& data);
};
